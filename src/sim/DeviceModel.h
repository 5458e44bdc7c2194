// A model of the USB chip programmer behind the sector mailbox: a chip of 384 pages x 256 bytes
// whose bits only go from 0 to 1, the supply, the page stream after a chip-read command, and
// switchable faults. Used in-process by tests and the `sim=PATH` drive, and by kestro-sim.
#pragma once
#include "link/Protocol.h"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestro::sim {

constexpr int ChipSize = int(BlkSize);
constexpr int ChipPages = int(PageCount);
struct Faults {
    std::map<int, int> statusFor;        // command code -> status byte to answer instead
    std::map<int, int> statusForPage;    // programmed page -> status byte to answer instead
    std::map<int, std::deque<int>> statusQueue; // command code -> statuses for its next commands
                                                // (-1 in the queue: answer normally that time)
    int strayBitAt = -1;                 // programming that chip byte's page also sets its bit 7
    int wrongPageAt = -1;                // stream: page k is announced as k+1
    int shortReadAt = -1;                // stream: the read carrying page k delivers 511 bytes
    int badSignatureAt = -1;             // stream: the read carrying page k has a broken signature
    int unplugAtPage = -1;               // stream: the device disappears before delivering page k
    int failWrites = 0;                  // this many next command writes fail
    int ignorePrograms = 0;              // this many next page programs answer well but set nothing
    uint8_t config = 0;                  // configuration byte (bits 1..3 set: unsupported)
    bool badSignature = false;           // every response carries a broken signature
    int latencyMicros = 0;               // added to every exchange (read)
};

class DeviceModel {
public:
    // chipFile empty: the chip lives in memory only. Otherwise the chip is kept in that file
    // (98,304 bytes, page 0 first); a missing file is a blank chip and is created (0600). The
    // file must be a regular file and its name not a symbolic link.
    explicit DeviceModel(const std::string& chipFile = {});
    ~DeviceModel();
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // False when the chip file could not be opened, created or locked. The chip file is locked
    // for the model's whole life: a second model of the same chip, in this process or another,
    // is refused as busy (a programmer in use by another program).
    bool ok() const { return ok_; }
    const std::string& problem() const { return problem_; } // why not ok(), in English
    int error() const { return error_; } // why not ok(), as an errno value (EWOULDBLOCK: busy)
    bool busy() const { return busy_; }

    // One mailbox transfer each; return the bytes transferred or -1 (device gone, write fault).
    int writeSector(const uint8_t* sector);
    int readSector(uint8_t* sector);

    // Physical presence: an unplugged device answers nothing. Safe from any thread.
    void unplug() { plugged_ = false; }
    void plug() { plugged_ = true; }
    bool plugged() const { return plugged_; }

    Faults faults;

    // Introspection for tests and the server.
    std::array<uint8_t, ChipSize> chip() const;
    void setChip(const std::array<uint8_t, ChipSize>& c); // test set-up: replaces the chip as is
    void orChip(int index, uint8_t bits);                   // bits already set in the chip
    int supplyLevel() const { return supply_; }            // 0 off, 1 or 2
    int readsServed() const { return reads_; }
    struct Command { uint16_t seq; uint8_t code; uint16_t page; std::array<uint8_t, PageSize> data; };
    // The commands received, oldest first: the last CommandHistory of them (more than a whole
    // programming cycle sends), so that a model that runs for long stays small.
    static constexpr size_t CommandHistory = 16384;
    const std::deque<Command>& commands() const { return commands_; }
    void clearCommands() { commands_.clear(); }
    bool recordCommands = true;

    // Test hooks, run with the model's lock held: keep them to posting events or setting flags.
    std::function<void(int page)> onStreamRead;       // a page of a chip read is being delivered
    std::function<void(const Command&)> onCommand;    // a command was received

private:
    void program(int page, const uint8_t* data);
    void persistPage(int page);

    mutable std::mutex m_;
    std::array<uint8_t, ChipSize> chip_{};
    int fd_ = -1;
    bool ok_ = true;
    bool busy_ = false;
    int error_ = 0;
    std::string problem_;
    std::atomic<bool> plugged_{true};
    int supply_ = 0;
    uint8_t status_ = 0;
    int streamPage_ = -1; // next page of a chip read, -1: no stream
    int reads_ = 0;
    std::deque<Command> commands_;
};

} // namespace kestro::sim
