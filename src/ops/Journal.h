// The journal of chip operations: what was done to which chip, with which image, by whom, and how
// it ended. One JSON object a line in $XDG_STATE_HOME/kestro/journal.jsonl (~/.local/state/... by
// default), appended whole, with one write under the file's lock, so that several programs and
// operators can share it. Every line is valid UTF-8: a name that is not (a file name in another
// code page) is kept readable with U+FFFD in its field and byte for byte, in hex, in a second
// field ("file" and "file_bytes").
//
// The lines form a chain: each carries in "prev_sha256" the SHA-256 of the line before it (its
// bytes without the line break), the first line of a file 64 zeros. A line edited, removed or
// inserted by hand breaks the chain at the next line (the last line is vouched for by none).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

struct JournalEntry {
    std::string time;      // UTC, ISO 8601, e.g. 2026-12-15T10:00:00Z
    std::string program;   // kestro, kestro-cli
    std::string operation; // read, verify, program, dry-run, blank-check
    std::string device;    // the programmer's disk, as discovery found it
    int slot = 1;          // chip number 1..4
    std::string voltage;   // read voltage (2.7, 3.6); programming: 2.7+3.6
    // The image file: for verify and programming the file last loaded or saved (empty: none),
    // for a read the file the chip's pages were saved to; "-" standard input or output.
    std::string file;
    bool edited = false;   // the bytes used are not that file's: typed, filled, read over since
    // SHA-256 of the slot's 98,304 bytes as the operation used them: for verify and programming as
    // its last pass compared them, for a read the pages as read.
    std::string sha256;
    bool imageChanged = false; // the slot changed while the operation ran
    std::string result;    // success, problem, stopped, link-failed, not-blank
    int differences = 0;   // verify: differing bytes; dry run: bytes to be programmed
    int blocked = 0;       // programming: bytes the chip holds 1 against the image's 0
    int notWritten = 0;    // programming: bytes still differing at the end
    std::string serial;    // programming: the serial number written into the chip (empty: none)
    int64_t durationMs = 0;
    std::string operatorName; // the login name that ran the program
    std::string station;      // the host name
    // SHA-256 of the journal's line before this one; set by Journal::append under the lock.
    // Empty in lines written before the chain.
    std::string prevSha256;

    std::string toJson() const; // one line of valid UTF-8, without its line break
    // A line written by toJson (fields in any order, unknown ones ignored); false for anything else.
    static bool fromJson(const std::string& line, JournalEntry& out);
};

// The prev_sha256 of a file's first line.
inline constexpr const char* ChainStart = "0000000000000000000000000000000000000000000000000000000000000000";

// The longest line a reader of the journal holds: far above any line this program writes (a few
// KiB at most, a name of thousands of bytes twice over). A longer line is no entry; readers
// count it as unreadable, and its digest is still taken, by streaming it, for the chain.
inline constexpr size_t JournalLineLimit = size_t(1) << 20;

// One line of a journal as its readers see it.
struct JournalLine {
    std::string_view text; // without its "\n"; empty when overLong
    uint64_t length = 0;   // its bytes
    bool overLong = false; // longer than JournalLineLimit: only its length and digest are kept
    std::string sha256;    // of an overLong line (lower-case hex); empty otherwise
};

class Journal {
public:
    // The default place: $XDG_STATE_HOME/kestro/journal.jsonl, or ~/.local/state/kestro/... (the
    // home folder from HOME, or from the user's entry in the password database when HOME is unset
    // or not absolute). Empty when there is no home folder to be found.
    static std::string defaultPath();
    // A station's journal for kestro-cli: `given` (--journal) when not empty, otherwise
    // KESTRO_JOURNAL when set and not empty, otherwise the default place.
    static std::string chosenPath(const std::string& given);
    explicit Journal(std::string path = defaultPath())
        : path_(std::move(path)), usersOwn_(path_ == defaultPath()) {}
    const std::string& path() const { return path_; }

    // Appends one line, chained to the file's last one, with one write under the file's lock
    // (flock, LockFileEx), flushed to the disk; a write that fails leaves the file as it was.
    // Missing folders are made (0700); a new file is made 0660 in a group-writable folder (a
    // station's journal shared by its operators; a setgid folder gives it its group), 0600
    // otherwise. False with `error` set (the path and the cause) when it was not written.
    bool append(const JournalEntry& e, std::string& error) const;

    // Whether a line could be appended now: the file opened for appending (made if missing) and
    // locked, and room on its disk. False with `error` set (the path and the cause).
    bool checkWritable(std::string& error) const;

    // The whole file, opened only as a regular file (never through a link, never a FIFO or a
    // device, without waiting): Missing when there is none yet, Failed with `error` naming the
    // file and the reason.
    enum class ReadStatus { Ok, Missing, Failed };
    ReadStatus readAll(std::string& content, std::string& error) const;

    // The file opened as readAll opens it and handed over piece by piece (at most 64 KiB each,
    // never more than `limit` bytes in all); `piece` returns false to stop reading. The bytes
    // handed over are added to `*read` when given.
    ReadStatus readPieces(const std::function<bool(std::string_view)>& piece, std::string& error,
                          uint64_t limit = UINT64_MAX, uint64_t* read = nullptr) const;
    // The file line by line (split at "\n", an unterminated last piece a line too), in memory
    // bounded by JournalLineLimit whatever the file's size; `line` returns false to stop.
    ReadStatus readLines(const std::function<bool(const JournalLine&)>& line, std::string& error,
                         uint64_t limit = UINT64_MAX, uint64_t* read = nullptr) const;

    // Whether this is the user's own journal (the default place): that one is written and read
    // only when the file and its folder belong to the user and no one else can write the folder.
    bool isUsersOwn() const;

private:
    // The user's own journal's file and folder as they must be (isUsersOwn); false with `error`.
    bool ownedSafely(std::string& error) const;

    std::string path_;
    bool usersOwn_ = false;
};

// The journal's chain, checked line by line (lines split at "\n"; an unterminated last piece is a
// line too).
struct JournalChain {
    enum class State {
        Whole,     // every line from `start` on continues the one before it
        Broken,    // line `broken` does not: `reason` says how
        Unchained, // no line carries prev_sha256
        Empty,     // no line at all
    };
    State state = State::Empty;
    size_t lines = 0;  // lines in the file
    size_t start = 0;  // the first line that carries prev_sha256 (1-based), 0 none
    size_t broken = 0; // the first line where the chain breaks (1-based), 0 none
    std::string reason;
};
JournalChain checkChain(const std::string& content);

// The same check fed one line at a time (memory bounded by the longest line, not the file).
class JournalChainCheck {
public:
    void add(const JournalLine& line);
    void add(std::string_view line); // a line of at most JournalLineLimit bytes
    JournalChain result() const;

private:
    JournalChain c_;
    std::string before_;       // the line before, without its break
    std::string beforeSha256_; // its digest when it was overLong
    bool beforeOverLong_ = false;
};

// How a journal file ends, for the next line: whether its last byte is a line break, and the
// SHA-256 of its last line (the bytes after the last "\n" but one, or after the last one when the
// file ends unterminated). Found by reading backwards from the end in blocks of at most 64 KiB
// and hashing the line forwards by streaming: memory bounded, and work linear in the line's
// length whatever the file's size. `readAt` reads exactly `size` bytes at `offset`.
struct JournalTail {
    bool empty = true;
    bool terminated = true;
    std::string lastSha256; // empty for an empty file
};
bool journalTail(uint64_t fileSize, const std::function<bool(uint64_t offset, char* to, size_t size)>& readAt,
                 JournalTail& tail);
// The line to append after `previous` (the file's last line without its break; `first`: the file
// is empty), without its break.
std::string chainedLine(JournalEntry e, const std::string& previous, bool first);

// SHA-256 of the bytes in lower-case hex; empty when the system's hash is not to be had.
std::string sha256Hex(const uint8_t* data, size_t size);
// The digest itself, from the system's own library (one implementation a system).
bool sha256Digest(const uint8_t* data, size_t size, uint8_t (&digest)[32]);
// The same digest over bytes given in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(const void* data, size_t size);
    std::string hex(); // lower-case hex; empty when the system's hash is not to be had
private:
    struct State;
    std::unique_ptr<State> state_;
};
std::string utcNow();
// Who and where, for the journal: the login name running this program and the host's name.
std::string operatorName();
std::string stationName();

} // namespace kestro
