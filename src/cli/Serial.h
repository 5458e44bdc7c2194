// Serial numbers written into each chip's image before programming: where, how long, from which
// number, in which form; and the counter of the next number kept beside the job (or the image),
// taken under a lock so that parallel stations never write one number twice.
#pragma once
#include "cli/SerialSource.h"
#include "image/Image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

class FileLock;

enum class SerialFormat {
    Le,  // binary, least significant byte first
    Be,  // binary, most significant byte first
    Bcd, // two decimal digits a byte, most significant first
    Dec, // ASCII decimal digits, zero-padded, most significant first
    Hex, // ASCII upper-case hexadecimal digits, zero-padded
};

struct SerialSettings {
    uint32_t address = 0; // in the chip, 0 to 0x17FFF
    unsigned length = 0;  // bytes
    uint64_t start = 0;   // the first number
    uint64_t step = 1;
    SerialFormat format = SerialFormat::Le;

    // ADDR:LEN:START[:STEP][:FORMAT]: ADDR hexadecimal (0x allowed), LEN, START and STEP decimal,
    // FORMAT le, be, bcd, dec or hex. false: `error` says what is wrong.
    static bool parse(const std::string& text, SerialSettings& out, std::string& error);
    std::string text() const; // the same form, every part written out
    // The number takes no more than `length` bytes in this form.
    bool fits(uint64_t number) const;
    // The largest number that fits.
    uint64_t largest() const;
    std::vector<uint8_t> bytes(uint64_t number) const; // fits(number) is required
    // The number these bytes (read from a chip) hold; false when they hold none in this form.
    bool decode(const std::vector<uint8_t>& bytes, uint64_t& number) const;
    // The serial's place in `slot` of the image holds only blank bytes (0x00, as a blank chip
    // reads); false: `error` says where it does not.
    bool placeBlank(const ImageBytes& image, int slot, std::string& error) const;
    void write(ImageBytes& image, int slot, uint64_t number) const;
};

const char* serialFormatName(SerialFormat f);

// The next number, kept as decimal text in the file `path` (for a job: the job's name and
// ".serial", made by job create), changed only under the lock on `path` + ".lock" and replaced
// whole. The first line is the next number (past the range's largest once the last one was
// taken); then, when there are any, a line "free" and the numbers given back (their chips were
// never written to), taken again before new ones, and a line "taken" and the numbers taken whose
// chips have not ended yet: written before the chip is touched, gone once the chip is programmed,
// failed or the number given back. A number still there after every run has ended went to a run
// that never ended (the process was killed, the machine lost its power): which chip holds it, if
// any, is unknown. The file keeps only these, so that it does not grow with the chips.
class SerialCounter {
public:
    // The longest wait for another program's lock.
    static constexpr int LockWaitMs = 10000;
    // `mustExist`: a missing file is refused (a job's, made by job create) instead of starting
    // from the first number.
    explicit SerialCounter(std::string path, bool mustExist = false)
        : path_(std::move(path)), mustExist_(mustExist)
    {
    }
    const std::string& path() const { return path_; }
    // Waits for the lock at most `ms` milliseconds instead of LockWaitMs.
    void setLockWait(int ms) { lockWaitMs_ = ms; }

    // Takes the next number (a free one first; the first time: settings.start) and records it as
    // taken. Refused, with `error` naming the file and the reason, when the file cannot be read or
    // written, when the lock is not had within the wait or a stop was asked for meanwhile, or when
    // the range is exhausted: then nothing is kept.
    bool take(const SerialSettings& settings, uint64_t& number, std::string& error) const;
    // The number take would give, without taking it.
    bool peek(const SerialSettings& settings, uint64_t& number, std::string& error) const;
    // A number taken for a chip that was never written to is free again. false with `error` when
    // the file could not be changed (the number then stays recorded as taken).
    bool giveBack(const SerialSettings& settings, uint64_t number, std::string& error) const;
    // The chip the number went into ended (programmed, or failed with pages sent): no longer
    // recorded as taken.
    bool finished(const SerialSettings& settings, uint64_t number, std::string& error) const;

    struct Status {
        uint64_t next = 0;
        bool exhausted = false;      // every number of the range was taken
        std::vector<uint64_t> free;  // given back, ascending
        std::vector<uint64_t> taken; // taken, their chips not ended, ascending
    };
    // What the file holds now.
    bool status(const SerialSettings& settings, Status& out, std::string& error) const;
    // job create: the file made, holding settings.start, unless it is there already (a job made
    // again under the same name keeps its numbers): `made` says which, `out` what it holds.
    bool create(const SerialSettings& settings, bool& made, Status& out, std::string& error) const;

private:
    using Wide = unsigned __int128; // the next number may lie past 2^64 - 1
    struct State {
        Wide next = 0;
        std::vector<uint64_t> free;  // ascending
        std::vector<uint64_t> taken; // ascending
    };
    bool lock(FileLock& lock, std::string& error) const;
    bool read(const SerialSettings& settings, State& state, std::string& error, bool* missing = nullptr) const;
    bool write(const State& state, std::string& error) const;
    bool exhausted(const SerialSettings& settings, Wide n, std::string& error) const;
    Status statusOf(const SerialSettings& settings, const State& state) const;
    std::string path_;
    bool mustExist_ = false;
    int lockWaitMs_ = LockWaitMs;
};

// The counter file as a source of numbers: a station on its own, or a gang's sites sharing it.
class CounterSerialSource final : public SerialSource {
public:
    CounterSerialSource(SerialCounter counter, const SerialSettings& settings)
        : counter_(std::move(counter)), settings_(settings)
    {
    }
    std::string where() const override { return counter_.path(); }
    bool take(uint64_t& number, std::string& error) override { return counter_.take(settings_, number, error); }
    bool peek(uint64_t& number, std::string& error) override { return counter_.peek(settings_, number, error); }
    bool giveBack(uint64_t number, std::string& error) override
    {
        return counter_.giveBack(settings_, number, error);
    }
    bool finished(uint64_t number, bool, std::string& error) override
    {
        return counter_.finished(settings_, number, error);
    }

private:
    const SerialCounter counter_;
    const SerialSettings settings_;
};

} // namespace kestro
