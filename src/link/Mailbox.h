// The sector mailbox: one command sector written to byte 3584 of the programmer's disk, one
// response sector read back from the same place. Nothing here logs, waits or retries.
#pragma once
#include "link/Programmer.h"
#include "link/Protocol.h"
#include "link/RawDisk.h"
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestro {

class Mailbox final : public Programmer {
public:
    explicit Mailbox(DriveCatalog& catalog) : catalog_(catalog) { reset(); }

    // Start-up: the signature into the command sector, the rest cleared, the counter at 0.
    void reset() override;

    // Discovery's search over drives 1..7: the first drive whose mailbox answers with the
    // signature stays open; returns its number, or -1 with no disk open. Candidates are opened
    // for reading only; the one that answered is opened again for reading and writing, and kept
    // only when that is the same device and it answers again.
    int search() override;
    bool diskOpen() const { return hDevice_ != nullptr; }
    // A read-only look at drive n (its configuration byte then in configByte()); the disk is
    // closed again. `identity`: which device answered.
    int look(int n) override { return look(n, nullptr); }
    int look(int n, uint64_t* identity);
    std::string driveName(int n) const override { return catalog_.name(n); }
    uint8_t configByte() const override { return BufRd[field::Config]; }

    int Power(int v) override;
    bool startChipRead() override { return SendCmd(CmdRdChip, 0); }
    PageAnswer nextPage() override;
    int programPage(int page, const uint8_t* data, bool internal) override;

private:
    int WrSector(); // 1 when the command sector went out whole, -1 otherwise
    int RdSector(); // status byte 0..255 of a valid response, -1 otherwise
    // Sends the next command; false when its sector could not be written. A command that did not
    // go out has no answer: whatever the next read brings is the answer to something else.
    bool SendCmd(uint8_t cmd, int addr);
    // One command and its answer: the status of a valid response, -1 when the command could not
    // be written or no valid response came back.
    int exchange(uint8_t cmd, int addr);
    int readResponse(RawDisk& disk);

    std::array<uint8_t, SectorSize> BufWr{};
    std::array<uint8_t, SectorSize> BufRd{};
    uint16_t CmdNum = 0;

    DriveCatalog& catalog_;
    std::unique_ptr<RawDisk> hDevice_;
};

// The log lines for a status value that a caller rejected (all red), in order.
// An odd value without error bits (1, 3) has none.
std::vector<const char*> statusMessages(int status);

} // namespace kestro
