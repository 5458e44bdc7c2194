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
    // `shared`: its folder is a station's, shared by its operators' group (files 0660, not 0600).
    explicit Outbox(std::string path, bool shared = false) : path_(std::move(path)), shared_(shared) {}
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
    bool shared_;
};

// A record as the outbox keeps it: checked field by field (false: not one).
bool validRecord(const std::string& line);

// The station's next sequence number, kept in `path` under its lock.
bool nextSequence(const std::string& path, bool shared, uint64_t& number, std::string& error);

// A folder of the station's: made when missing (0700, or 2770 in a `shared` one), never a link,
// never writable by everyone. false: `error` names it and the reason.
bool stationFolder(const std::string& path, bool shared, std::string& error);
// The folder holding `path` may be written by its group (a station's folder shared by operators).
bool sharedFolderOf(const std::string& path);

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
