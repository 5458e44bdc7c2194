// What a station keeps beside its journal for the floor's database: the outbox of records waiting
// for the database, its own sequence of records, the local copies of released jobs and the lease
// of serial numbers for work without the database. All in `JOURNAL.floor/` and `JOURNAL.outbox`.
#pragma once
#include "floor/Pg.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestro::floor {

// Records waiting for the database, one JSON object a line, appended whole under the file's lock
// and flushed to the disk, as the journal is.
class Outbox {
public:
    explicit Outbox(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    // false: `error` names the file and the reason; the file keeps no piece of the line.
    bool append(const std::string& line, std::string& error) const;
    enum class Flush { Ok, Corrupt, Failed };
    // Every waiting line given to `send` (all at once, in order) under the lock; emptied when it
    // returns true. Corrupt: a line is not a record (`error` names the file and the line), and the
    // file is left as it is. `count`: the lines that were waiting.
    Flush flush(const std::function<bool(const std::vector<std::string>&, std::string&)>& send, size_t& count,
                std::string& error) const;

private:
    std::string path_;
};

// A record as the outbox keeps it: checked field by field (false: not one).
bool validRecord(const std::string& line);

// The station's next sequence number, kept in `path` under its lock.
bool nextSequence(const std::string& path, uint64_t& number, std::string& error);

// A version 4 UUID from the system's random source.
std::string newUuid();

// The numbers a station holds for work without the database, and until when (seconds since the
// epoch, by the server's clock when it was renewed).
struct Lease {
    std::vector<uint64_t> numbers; // ascending
    int64_t until = 0;
};
// Reads (missing: empty) and writes a lease file; false with `error`.
bool readLease(const std::string& path, Lease& lease, std::string& error);
bool writeLease(const std::string& path, const Lease& lease, std::string& error);

} // namespace kestro::floor
