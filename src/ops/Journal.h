// The journal of chip operations: what was done to which chip, with which image, and how it
// ended. One JSON object a line in $XDG_STATE_HOME/kestro/journal.jsonl (~/.local/state/... by
// default), appended with one write so that several programs can share it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

struct JournalEntry {
    std::string time;      // UTC, ISO 8601, e.g. 2026-12-15T10:00:00Z
    std::string program;   // kestro, kestro-cli
    std::string operation; // read, verify, program, dry-run
    std::string device;    // the programmer's disk
    int slot = 1;          // chip number 1..4
    std::string voltage;   // read voltage (2.7, 3.6); programming: 2.7+3.6
    std::string file;      // the image file the operator named, if any
    std::string sha256;    // of the slot's 98,304 bytes: the image programmed or compared, the chip read
    std::string result;    // success, problem, stopped, link-failed
    int differences = 0;   // verify: differing bytes
    int blocked = 0;       // programming: bytes the chip holds 1 against the image's 0
    int notWritten = 0;    // programming: bytes still differing at the end
    int64_t durationMs = 0;

    std::string toJson() const; // one line, without its line break
    // A line written by toJson (fields in any order); false for anything else.
    static bool fromJson(const std::string& line, JournalEntry& out);
};

class Journal {
public:
    // The default place: $XDG_STATE_HOME/kestro/journal.jsonl, or ~/.local/state/kestro/...
    static std::string defaultPath();
    explicit Journal(std::string path = defaultPath()) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // Appends one line (the folder is made, 0700, when missing). False with `error` set (the
    // path and the cause) when it could not be written: a warning for the caller, no more.
    bool append(const JournalEntry& e, std::string& error) const;

private:
    std::string path_;
};

// SHA-256 of the bytes in lower-case hex; empty when the system's hash is not to be had.
std::string sha256Hex(const uint8_t* data, size_t size);
// The digest itself, from the system's own library (one implementation a system).
bool sha256Digest(const uint8_t* data, size_t size, uint8_t (&digest)[32]);
std::string utcNow();

} // namespace kestro
