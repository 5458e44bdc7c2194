// Where a programming run's serial numbers come from: the counter file beside a job (a station on
// its own) or the floor's database. A number is taken before the chip is touched; once the run has
// ended it is given back (no page reached the chip) or its end is recorded (programmed, or failed
// with pages sent). Every call may come from several gang sites at once.
#pragma once
#include <cstdint>
#include <string>

namespace kestro {

class SerialSource {
public:
    virtual ~SerialSource() = default;
    // The file or database, for messages (never a password).
    virtual std::string where() const = 0;
    // Takes the next number; false with `error` (naming where() and the reason): nothing taken.
    virtual bool take(uint64_t& number, std::string& error) = 0;
    // The number take would give, without taking it (a dry run).
    virtual bool peek(uint64_t& number, std::string& error) = 0;
    // A number taken for a chip that no page reached is free again.
    virtual bool giveBack(uint64_t number, std::string& error) = 0;
    // The chip the number went into: programmed and passed, or pages sent and it failed.
    virtual bool finished(uint64_t number, bool passed, std::string& error) = 0;
};

} // namespace kestro
