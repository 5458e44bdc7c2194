#include "cli/JournalTable.h"
#include "cli/CommandLine.h"
#include "core/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>

namespace kestro {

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

bool steersText(char32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F
        || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

bool combining(char32_t cp)
{
    return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05BD)
        || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x200B && cp <= 0x200D)
        || (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F)
        || cp == 0xFEFF;
}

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
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8::decode(s, i, cp);
        if (!n) {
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
    if (utc.size() != 20
        || std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                       &tm.tm_min, &tm.tm_sec, &z, &consumed) != 7
        || z != 'Z' || consumed != 20)
        return utc;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
#ifdef _WIN32
    const std::time_t t = ::_mkgmtime(&tm);
    std::tm local{};
    if (t == std::time_t(-1) || ::localtime_s(&local, &t) != 0)
        return utc;
#else
    const std::time_t t = ::timegm(&tm);
    std::tm local{};
    if (t == std::time_t(-1) || !::localtime_r(&t, &local))
        return utc;
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

std::string alignedTable(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& right,
                         bool headerRight)
{
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], displayWidth(row[c]));
    }
    std::string out;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const std::string& cell = rows[r][c];
            const std::string pad(widths[c] - displayWidth(cell), ' ');
            const bool toRight = (r > 0 || headerRight) && std::find(right.begin(), right.end(), c) != right.end();
            if (c)
                line += ' ';
            line += toRight ? pad + cell : cell + pad;
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + '\n';
    }
    return out;
}

std::string journalTable(const std::vector<JournalEntry>& entries)
{
    using Row = std::vector<std::string>;
    std::vector<Row> rows;
    rows.push_back({"ВРЕМЯ", "ПРОГРАММА", "ОПЕРАЦИЯ", "УСТРОЙСТВО", "N", "SHA-256", "РЕЗУЛЬТАТ", "ОПЕРАТОР", "ФАЙЛ"});
    constexpr size_t SlotColumn = 4;
    for (const JournalEntry& e : entries) {
        std::string who = e.operatorName;
        if (!e.station.empty())
            who += "@" + e.station;
        rows.push_back({localTimeText(e.time), e.program, e.operation, e.device, std::to_string(e.slot),
                        e.sha256.substr(0, 12), e.result + (e.imageChanged ? " (образ менялся)" : ""), who,
                        e.file + (e.edited ? " (изменён)" : "")});
        for (std::string& cell : rows.back())
            cell = displayText(cell);
    }
    return alignedTable(rows, {SlotColumn}, true);
}

namespace {

// The journal's entries, or the exit status when it cannot be read (Missing: none, ExitOk).
bool readEntries(const std::string& path, std::vector<JournalEntry>& entries, std::string* jsonLines, int& status,
                 std::ostream& err)
{
    const Journal journal(path);
    std::string content, error;
    switch (journal.readAll(content, error)) {
    case Journal::ReadStatus::Missing: status = ExitOk; return false; // nothing recorded yet
    case Journal::ReadStatus::Failed:
        err << "kestro-cli: журнал операций не прочитан: " << error << std::endl;
        status = ExitUsage;
        return false;
    case Journal::ReadStatus::Ok: break;
    }
    size_t unreadable = 0;
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        JournalEntry e;
        if (JournalEntry::fromJson(line, e))
            entries.push_back(std::move(e));
        else
            ++unreadable;
        if (jsonLines)
            *jsonLines += line + '\n';
    }
    if (unreadable)
        err << "kestro-cli: строк журнала " << journal.path() << ", которые не удалось прочитать: " << unreadable
            << std::endl;
    return true;
}

} // namespace

int showJournal(const std::string& path, bool json, std::ostream& out, std::ostream& err)
{
    std::vector<JournalEntry> entries;
    std::string lines;
    int status = ExitOk;
    if (!readEntries(path, entries, json ? &lines : nullptr, status, err))
        return status;
    out << (json ? lines : journalTable(entries)) << std::flush;
    return ExitOk;
}

int checkJournal(const std::string& path, std::ostream& out, std::ostream& err)
{
    const Journal journal(path);
    std::string content, error;
    switch (journal.readAll(content, error)) {
    case Journal::ReadStatus::Missing:
        err << "kestro-cli: журнала операций " << displayText(path) << " нет" << std::endl;
        return ExitUsage;
    case Journal::ReadStatus::Failed:
        err << "kestro-cli: журнал операций не прочитан: " << error << std::endl;
        return ExitUsage;
    case Journal::ReadStatus::Ok: break;
    }
    const JournalChain c = checkChain(content);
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

std::vector<ImageTally> tallyByImage(const std::vector<JournalEntry>& entries)
{
    std::vector<ImageTally> tallies;
    for (const JournalEntry& e : entries) {
        if (e.operation != "program")
            continue;
        auto it = std::find_if(tallies.begin(), tallies.end(), [&](const ImageTally& t) { return t.sha256 == e.sha256; });
        if (it == tallies.end()) {
            tallies.push_back({e.sha256});
            it = tallies.end() - 1;
        }
        if (e.result == "success")
            ++it->passed;
        else if (e.result == "not-blank")
            ++it->notBlank;
        else if (e.blocked > 0)
            ++it->blocked;
        else
            ++it->failed;
    }
    return tallies;
}

std::string summaryTable(const std::vector<ImageTally>& tallies)
{
    using Row = std::vector<std::string>;
    std::vector<Row> rows{{"SHA-256", "ЗАПИСАНО", "ОШИБКА", "ЗАБЛОКИРОВАНО", "НЕ ЧИСТАЯ", "ВСЕГО"}};
    for (const ImageTally& t : tallies)
        rows.push_back({t.sha256.empty() ? "-" : displayText(t.sha256), std::to_string(t.passed),
                        std::to_string(t.failed), std::to_string(t.blocked), std::to_string(t.notBlank),
                        std::to_string(t.passed + t.failed + t.blocked + t.notBlank)});
    return alignedTable(rows, {1, 2, 3, 4, 5}, false);
}

int summarizeJournal(const std::string& path, std::ostream& out, std::ostream& err)
{
    std::vector<JournalEntry> entries;
    int status = ExitOk;
    if (!readEntries(path, entries, nullptr, status, err) && status != ExitOk)
        return status;
    out << summaryTable(tallyByImage(entries)) << std::flush;
    return ExitOk;
}

} // namespace kestro
