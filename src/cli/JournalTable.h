// kestro-cli journal: the journal as a table for people (or its lines as they are, --json), and
// the names the command line gives files in it.
#pragma once
#include "ops/Journal.h"

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// The name a file goes into the journal by: "-" (standard input or output) as it is, any other
// as an absolute path.
std::string journalFileName(const std::string& named);

// Text as a terminal can show it without being steered by it: control characters (C0, DEL, C1),
// line and paragraph separators and bidirectional controls as escapes (\n, \t, \x1b, \u202e),
// bytes that are not UTF-8 as \xNN.
std::string displayText(std::string_view s);
// The columns a terminal gives UTF-8 text: combining marks none, wide East Asian characters two,
// any other character one.
size_t displayWidth(std::string_view s);
// "2026-12-15T10:00:00Z" (UTC) in local time, "2026-12-15 13:00:00"; anything else as it is.
std::string localTimeText(const std::string& utc);

// Rows of cells (the first the header) in columns as wide as their widest cell by display width,
// one blank between, nothing cut, no blanks at a line's end. The cells of the columns in `right`
// stand to the right, the header's too when headerRight; every other cell to the left.
std::string alignedTable(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& right,
                         bool headerRight);

// One row an entry under a header, columns aligned by display width, nothing cut.
std::string journalTable(const std::vector<JournalEntry>& entries);

// The command itself: the table (or the lines, json) of the journal at `path` on `out`; on `err`,
// why the journal cannot be read, or how many of its lines could not be.
int showJournal(const std::string& path, bool json, std::ostream& out, std::ostream& err);

// journal --check: whether the chain of the journal's lines is whole (ExitOk) or where it breaks
// (ExitProblem), said on `out`; a journal that cannot be read: ExitUsage.
int checkJournal(const std::string& path, std::ostream& out, std::ostream& err);

// Programming runs per image digest (program operations only; dry runs, reads and verifies are
// not counted).
struct ImageTally {
    std::string sha256;
    int passed = 0;   // programmed and verified
    int failed = 0;   // not written, differences at the end, stopped, the link failed
    int blocked = 0;  // refused: bytes the chip holds 1 against the image's 0
    int notBlank = 0; // refused: the chip was not blank (--blank-only)
};
std::vector<ImageTally> tallyByImage(const std::vector<JournalEntry>& entries);
std::string summaryTable(const std::vector<ImageTally>& tallies);

// journal --summary: the table of tallyByImage on `out`.
int summarizeJournal(const std::string& path, std::ostream& out, std::ostream& err);

} // namespace kestro
