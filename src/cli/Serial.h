// Serial numbers written into each chip's image before programming: where, how long, from which
// number, in which form; and the counter of the next number kept beside the job (or the image),
// taken under a lock so that parallel stations never write one number twice.
#pragma once
#include "image/Image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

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
// ".serial"), changed only under the lock on `path` + ".lock" and replaced whole. Numbers given
// back (their chips were never written to) are kept on a second line, "free" and the numbers, and
// taken again before new ones.
class SerialCounter {
public:
    explicit SerialCounter(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Takes the next number (a free one first; the first time: settings.start). Refused, with `error`
    // naming the file and the reason, when the file cannot be read or written or when the number
    // does not fit the serial's length: then nothing is kept.
    bool take(const SerialSettings& settings, uint64_t& number, std::string& error) const;
    // The number take would give, without taking it.
    bool peek(const SerialSettings& settings, uint64_t& number, std::string& error) const;
    // A number taken for a chip that was never written to is free again. false with `error` when
    // the file could not be changed (the number then stays unused).
    bool giveBack(const SerialSettings& settings, uint64_t number, std::string& error) const;

private:
    struct State {
        uint64_t next = 0;
        std::vector<uint64_t> free; // ascending
    };
    bool read(const SerialSettings& settings, State& state, std::string& error) const;
    bool write(const State& state, std::string& error) const;
    bool exhausted(const SerialSettings& settings, uint64_t n, std::string& error) const;
    std::string path_;
};

} // namespace kestro
