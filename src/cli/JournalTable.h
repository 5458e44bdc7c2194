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

// One row an entry under a header, columns aligned by display width, nothing cut.
std::string journalTable(const std::vector<JournalEntry>& entries);

// The command itself: the table (or the lines, json) on `out`; on `err`, why the journal cannot
// be read, or how many of its lines could not be.
int showJournal(bool json, std::ostream& out, std::ostream& err);

} // namespace kestro
