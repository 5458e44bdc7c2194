// A job: what a production line programs, fixed once (job create) and used by every station
// (program --job, verify --job): the image file and the SHA-256 of its chip slot, the slot, the
// read voltage, the fill, the blank policy, the format and the serial settings. A small JSON file.
#pragma once
#include "cli/Commands.h"

#include <string>

namespace kestro {

constexpr int JobFormatVersion = 1;
constexpr size_t JobFileLimit = 64 * 1024;

struct Job {
    std::string image;  // the image file; a relative name is taken from the job's folder
    std::string sha256; // of the slot's 98,304 bytes, the image filled and loaded
    int slot = 0;       // 0..3
    int voltage = 0;    // read voltage index: 0 = 2.7 V, 1 = 3.6 V
    int fill = 1;       // fill selector item: 0 = "0xFF", 1 = "0x00"
    FileFormat format = FileFormat::ByName;
    bool blankOnly = false;
    std::string serial; // ADDR:LEN:START:STEP:FORMAT, or empty

    std::string toJson() const;
    // The job in `path`, read as a regular file of at most JobFileLimit bytes. false: `error` is
    // the whole message, naming the file and the reason (not JSON, an unknown or missing field,
    // a value of the wrong kind, a format version not known, an image that is not there).
    static bool read(const std::string& path, Job& out, std::string& error);
    // The request as the job makes it: its settings and its image in place of the command line's.
    void applyTo(Request& r) const;
};

} // namespace kestro
