/*
 * Shows the operations journal on a terminal, checks its chain and tallies it. Every cell passes
 * through displayText, so control and bidirectional characters cannot steer the terminal. Column
 * widths are measured with displayWidth in terminal columns, not bytes. readEntries walks the
 * journal line by line: it skips blank lines, counts unparsable ones and passes each entry to a
 * callback. showJournal reads the journal once for --json and twice for a table, first for widths
 * and then for rows. checkJournal feeds the raw lines to a chain check, and summarizeJournal
 * tallies program runs by image digest.
 */
#include "cli/JournalTable.h"
#include "cli/CommandLine.h"
#include "core/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <ostream>
#include <unordered_map>

namespace kestro {

// "-" and an empty name pass unchanged. On a filesystem error the name is returned as given rather
// than failing.
std::string journalFileName(const std::string& named)
{
    if (named == "-" || named.empty())
        return named;
    // Through UTF-8 both ways: on Windows a narrow name would be taken in the ANSI code page.
    std::error_code ec;
    const auto full = std::filesystem::absolute(std::filesystem::path(std::u8string(named.begin(), named.end())), ec);
    const std::u8string fullName = full.u8string();
    return ec ? named : std::string(fullName.begin(), fullName.end());
}

namespace {

// True for the code points displayText escapes: C0 controls (tab and newline included), DEL, C1,
// U+061C, the LRM and RLM marks, the line and paragraph separators, the embeddings and overrides
// U+202A-U+202E, and the isolates U+2066-U+2069.
bool steersText(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F
        || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Code points displayWidth counts as zero columns: combining-mark blocks, U+200B-U+200D, variation
// selectors and U+FEFF.
bool combining(char32_t cp)
{
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05BD)
        || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x200B && cp <= 0x200D)
        || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F)
        || cp == 0xFEFF;
}

// Code points displayWidth counts as two columns. Example: each ideograph in U+4E00-U+9FFF adds 2.
bool wide(char32_t cp)
{
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) || (cp >= 0x3041 && cp <= 0x33FF)
        || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF)
        || (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F)
        || (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F)
        || (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

} // namespace

std::string displayText(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    char32_t cp;
    char esc[16];
    // decode returns the byte length of the character at i, or 0 when no valid UTF-8 sequence
    // starts there.
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8::decode(s, i, cp);
        if (!n) {
            // A bad byte is escaped on its own and the scan resumes at the next byte, so one
            // broken sequence does not swallow the valid text after it. Example: byte 0xFF becomes
            // the four characters \xff.
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += esc;
            ++i;
            continue;
        }
        if (!steersText(cp)) {
            out.append(s.substr(i, n));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else {
            std::snprintf(esc, sizeof esc, cp < 0x80 ? "\\x%02x" : "\\u%04x", unsigned(cp));
            out += esc;
        }
        i += n;
    }
    return out;
}

size_t displayWidth(std::string_view s)
{
    size_t width = 0;
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8::decode(s, i, cp);
        if (!n) {
            ++width, ++i; // shown as one replacement character, if at all
            continue;
        }
        // Example: "e" followed by U+0301 counts 1; two CJK ideographs count 4.
        width += combining(cp) ? 0 : wide(cp) ? 2 : 1;
        i += n;
    }
    return width;
}

std::string localTimeText(const std::string& utc)
{
    std::tm tm{};
    char z = 0;
    int consumed = 0;
    // The string must be exactly 20 characters, with seven conversions, and %n must reach 20, so
    // nothing may follow the Z. Any other shape, including a missing Z, comes back unchanged.
    if (utc.size() != 20
        || std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                       &tm.tm_min, &tm.tm_sec, &z, &consumed) != 7
        || z != 'Z' || consumed != 20)
        return utc;
    // std::tm counts years from 1900 and months from 0.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
#ifdef _WIN32
    // _mkgmtime takes the fields as UTC; mktime would take them as local time and shift the
    // result.
    const std::time_t t = ::_mkgmtime(&tm);
    std::tm local{};
    if (t == std::time_t(-1) || ::localtime_s(&local, &t) != 0)
        return utc;
#else
    // timegm takes the fields as UTC, the POSIX counterpart of the Windows branch.
    const std::time_t t = ::timegm(&tm);
    std::tm local{};
    if (t == std::time_t(-1) || !::localtime_r(&t, &local))
        return utc;
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

namespace {

using TableRow = std::vector<std::string>;

// The column widths of `rows`, as wide as their widest cell by display width.
void widenColumns(std::vector<size_t>& widths, const TableRow& row)
{
    // Widths grow to the longest row, so cells beyond the header's count get columns too. An
    // existing width only ever widens.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (size_t c = 0; c < row.size(); ++c)
        widths[c] = std::max(widths[c], displayWidth(row[c]));
}

// One row of an aligned table, with its line break. (A cell wider than its column, which only a
// journal changed between the passes of the table can give, is shown whole.)
std::string alignedRow(const TableRow& row, const std::vector<size_t>& widths, const std::vector<size_t>& right, bool toRight)
{
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
        const std::string& cell = row[c];
        // A cell with no width on record gets width 0 and so no padding.
        const size_t width = displayWidth(cell), column = c < widths.size() ? widths[c] : 0;
        const std::string pad(column > width ? column - width : 0, ' ');
        // When toRight is false, as for a header with headerRight false, every cell stands left
        // whatever `right` says.
        const bool right_ = toRight && std::find(right.begin(), right.end(), c) != right.end();
        if (c)
            line += ' ';
        line += right_ ? pad + cell : cell + pad;
    }
    // Trims the padding of the last cells, and an empty last cell with it.
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line + '\n';
}

const TableRow& journalHeader()
{
    // Nine columns, in journalRow's order. Index 4, "N", is the slot.
    static const TableRow header{"ВРЕМЯ", "ПРОГРАММА", "ОПЕРАЦИЯ", "УСТРОЙСТВО", "N", "SHA-256", "РЕЗУЛЬТАТ", "ОПЕРАТОР", "ФАЙЛ"};
    return header;
}
constexpr size_t SlotColumn = 4;

TableRow journalRow(const JournalEntry& e)
{
    std::string who = e.operatorName;
    if (!e.station.empty())
        who += "@" + e.station;
    // The time is shown in local time, and the digest is cut to its first 12 characters. Marks are
    // appended to the result and the file, and the operator and station are joined with "@" when a
    // station is set.
    TableRow row{localTimeText(e.time), e.program, e.operation, e.device, std::to_string(e.slot),
            e.sha256.substr(0, 12), e.result + (e.imageChanged ? " (образ менялся)" : ""), who,
            e.file + (e.edited ? " (изменён)" : "")};
    // Escaping comes after the text is composed, so nothing read from the journal file can put
    // control sequences on the screen.
    for (std::string& cell : row)
        cell = displayText(cell);
    return row;
}

} // namespace

std::string alignedTable(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& right,
                         bool headerRight)
{
    std::vector<size_t> widths;
    for (const auto& row : rows)
        widenColumns(widths, row);
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r)
        out += alignedRow(rows[r], widths, right, r > 0 || headerRight);
    return out;
}

std::string journalTable(const std::vector<JournalEntry>& entries)
{
    std::vector<TableRow> rows;
    rows.push_back(journalHeader());
    for (const JournalEntry& e : entries)
        rows.push_back(journalRow(e));
    return alignedTable(rows, {SlotColumn}, true);
}

namespace {

// The journal's entries one at a time, in memory bounded by its longest line whatever its size:
// `each` gets every line that is not empty (without a "\r" before its break) and its entry, or
// nullptr for a line that is none (counted in `unreadable`; a line longer than any entry is
// counted only); `each` returns false to stop (a reader of the output gone). Missing: no journal
// yet; Failed: said on `err`.
Journal::ReadStatus readEntries(const Journal& journal, const std::function<bool(std::string_view, const JournalEntry*)>& each,
                                size_t& unreadable, std::ostream& err, uint64_t limit = UINT64_MAX,
                                uint64_t* read = nullptr)
{
    std::string error;
    const Journal::ReadStatus status = journal.readLines(
        [&](const JournalLine& l) {
            // An over-long line is counted as unreadable and never reaches `each`, so --json does
            // not echo it either.
            if (l.overLong) {
                ++unreadable;
                return true;
            }
            std::string_view line = l.text;
            // One "\r" is stripped so journals with CRLF line ends parse and print like LF ones.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
                return true;
            JournalEntry e;
            const bool ok = JournalEntry::fromJson(std::string(line), e);
            if (!ok)
                ++unreadable;
            // `each` sees unparsable lines too, with a null entry. Its false return stops the
            // read.
            return each(line, ok ? &e : nullptr);
        },
        error, limit, read);
    if (status == Journal::ReadStatus::Failed)
        err << "kestro-cli: журнал операций не прочитан: " << error << std::endl;
    return status;
}

int readExit(Journal::ReadStatus status)
{
    // Missing maps to ExitOk: a journal not yet created shows nothing and is no error.
    return status == Journal::ReadStatus::Failed ? ExitUsage : ExitOk;
}

void sayUnreadable(const Journal& journal, size_t unreadable, std::ostream& err)
{
    if (unreadable)
        err << "kestro-cli: строк журнала " << journal.path() << ", которые не удалось прочитать: " << unreadable
            << std::endl;
}

} // namespace

int showJournal(const std::string& path, bool json, std::ostream& out, std::ostream& err)
{
    const Journal journal(path);
    size_t unreadable = 0;
    if (json) {
        // The lines as they are, as they come.
        const auto status = readEntries(journal, [&](std::string_view line, const JournalEntry*) {
            out << line << '\n';
            return bool(out);
        }, unreadable, err);
        if (status != Journal::ReadStatus::Ok)
            return readExit(status);
        sayUnreadable(journal, unreadable, err);
        out << std::flush;
        return ExitOk;
    }
    // The table in two passes over the same bytes: the columns' widths, then the rows.
    std::vector<size_t> widths;
    // The header is measured first so every column is at least as wide as its title.
    widenColumns(widths, journalHeader());
    // `bytes` records how far the first pass read. The second pass stops there, so lines appended
    // in between are not printed under widths that never counted them.
    uint64_t bytes = 0;
    auto status = readEntries(journal, [&](std::string_view, const JournalEntry* e) {
        if (e)
            widenColumns(widths, journalRow(*e));
        return true;
    }, unreadable, err, UINT64_MAX, &bytes);
    if (status != Journal::ReadStatus::Ok)
        return readExit(status);
    // The unreadable count is reported once, from the first pass. The second pass counts into
    // `again`, which is dropped.
    sayUnreadable(journal, unreadable, err);
    out << alignedRow(journalHeader(), widths, {SlotColumn}, true);
    size_t again = 0;
    status = readEntries(journal, [&](std::string_view, const JournalEntry* e) {
        if (e)
            out << alignedRow(journalRow(*e), widths, {SlotColumn}, true);
        return bool(out);
    }, again, err, bytes);
    out << std::flush;
    return readExit(status);
}

int checkJournal(const std::string& path, std::ostream& out, std::ostream& err)
{
    const Journal journal(path);
    std::string error;
    JournalChainCheck check;
    // Every line goes to the chain check, over-long and unparsable ones included, unlike
    // readEntries.
    switch (journal.readLines([&](const JournalLine& line) { check.add(line); return true; }, error)) {
    // Here a missing journal is an error (ExitUsage), unlike in showJournal and summarizeJournal.
    case Journal::ReadStatus::Missing:
        err << "kestro-cli: журнала операций " << displayText(path) << " нет" << std::endl;
        return ExitUsage;
    case Journal::ReadStatus::Failed:
        err << "kestro-cli: журнал операций не прочитан: " << error << std::endl;
        return ExitUsage;
    case Journal::ReadStatus::Ok: break;
    }
    const JournalChain c = check.result();
    const std::string name = displayText(path);
    switch (c.state) {
    case JournalChain::State::Empty: out << name << ": журнал пуст" << std::endl; return ExitOk;
    case JournalChain::State::Unchained:
        out << name << ": ни одна из " << c.lines << " строк не несёт цепочки (prev_sha256): журнал не проверить"
            << std::endl;
        return ExitProblem;
    case JournalChain::State::Broken:
        out << name << ": цепочка нарушена в строке " << c.broken << ": " << c.reason << std::endl;
        return ExitProblem;
    case JournalChain::State::Whole: break;
    }
    out << name << ": цепочка цела, строк: " << c.lines;
    if (c.start > 1)
        out << "; цепочка начинается со строки " << c.start << ", строки 1-" << c.start - 1
            << " записаны без неё и не проверены";
    out << std::endl;
    return ExitOk;
}

namespace {

// One entry counted into the tallies, found by digest in `index`.
void tallyEntry(std::vector<ImageTally>& tallies, std::unordered_map<std::string, size_t>& index, const JournalEntry& e)
{
    if (e.operation != "program")
        return;
    // `index` maps a digest to its place in `tallies`, which keeps them in first-seen order.
    // try_emplace stores the current size only for a new digest, which is then appended there.
    const auto [it, added] = index.try_emplace(e.sha256, tallies.size());
    if (added)
        tallies.push_back({e.sha256});
    ImageTally& t = tallies[it->second];
    // The order matters: the result text is tested first, the blocked count only for other
    // results, and anything left is a failure.
    if (e.result == "success")
        ++t.passed;
    else if (e.result == "not-blank")
        ++t.notBlank;
    else if (e.blocked > 0)
        ++t.blocked;
    else
        ++t.failed;
}

} // namespace

std::vector<ImageTally> tallyByImage(const std::vector<JournalEntry>& entries)
{
    std::vector<ImageTally> tallies;
    std::unordered_map<std::string, size_t> index;
    for (const JournalEntry& e : entries)
        tallyEntry(tallies, index, e);
    return tallies;
}

std::string summaryTable(const std::vector<ImageTally>& tallies)
{
    using TableRow = std::vector<std::string>;
    std::vector<TableRow> rows{{"SHA-256", "ЗАПИСАНО", "ОШИБКА", "ЗАБЛОКИРОВАНО", "НЕ ЧИСТАЯ", "ВСЕГО"}};
    // An empty digest shows as "-", so the first column is never blank.
    for (const ImageTally& t : tallies)
        rows.push_back({t.sha256.empty() ? "-" : displayText(t.sha256), std::to_string(t.passed),
                        std::to_string(t.failed), std::to_string(t.blocked), std::to_string(t.notBlank),
                        std::to_string(t.passed + t.failed + t.blocked + t.notBlank)});
    // The count columns 1-5 stand right in the rows; the header stays left.
    return alignedTable(rows, {1, 2, 3, 4, 5}, false);
}

int summarizeJournal(const std::string& path, std::ostream& out, std::ostream& err)
{
    const Journal journal(path);
    std::vector<ImageTally> tallies;
    std::unordered_map<std::string, size_t> index;
    size_t unreadable = 0;
    const auto status = readEntries(journal, [&](std::string_view, const JournalEntry* e) {
        if (e)
            tallyEntry(tallies, index, *e);
        return true;
    }, unreadable, err);
    // Only Failed is an error. A missing journal prints a table with just its header.
    if (status == Journal::ReadStatus::Failed)
        return ExitUsage;
    sayUnreadable(journal, unreadable, err);
    out << summaryTable(tallies) << std::flush;
    return ExitOk;
}

} // namespace kestro
