// What the chip operations need of a programmer, whatever carries their commands: discovery, the
// supply, the stream of pages after a chip-read command, and page programming. The sector mailbox
// is the one implementation that talks to hardware; tests may put their own in its place.
#pragma once
#include <cstdint>
#include <string>

namespace kestro {

// One answer of the page stream.
struct PageAnswer {
    int status = -1;               // status byte of a valid answer, -1: none came
    int page = -1;                 // the page number it carries
    const uint8_t* data = nullptr; // its 256 bytes, valid until the next call
};

class Programmer {
public:
    virtual ~Programmer() = default;

    // Start-up: the link as it is before its first command.
    virtual void reset() = 0;

    // Discovery over drives 1..7: the first that answers is kept; its number, or -1 with none kept.
    virtual int search() = 0;
    // A read-only look at drive n: the status of its answer, or -1 when no programmer answers.
    virtual int look(int n) = 0;
    // How drive n is named to the operator.
    virtual std::string driveName(int n) const = 0;
    // The configuration byte of the last valid answer.
    virtual uint8_t configByte() const = 0;

    // The supply: 1 on at 2.7 V, 2 on at 3.6 V, anything else off. The status of a valid answer,
    // or -1 when the command could not be sent or no valid answer came.
    virtual int Power(int v) = 0;
    // Asks for the chip's pages 0..383, one a nextPage(). false: the command did not go out, and no
    // stream follows.
    virtual bool startChipRead() = 0;
    virtual PageAnswer nextPage() = 0;
    // Programs one page with 256 bytes (the programmer sets their 1 bits), by the ordinary command
    // (accepted with status 3) or the internal one (accepted with status 1). The status, or -1.
    virtual int programPage(int page, const uint8_t* data, bool internal) = 0;
};

} // namespace kestro
