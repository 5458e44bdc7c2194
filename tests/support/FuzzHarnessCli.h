// The checks behind the fuzz targets for what the command line reads (fuzz/fuzz_*.cpp) and their
// regression test: as in FuzzHarness.h, each feeds one input through the program's own code and
// returns an empty string, or a description of the property that the input broke.
//
//   checkJob          the input is a job file. Job::read refuses it with a message naming the file
//                     and leaves the job it was given as it was, or the job names a chip slot
//                     (0..3), a read voltage, a fill, an image and a SHA-256 of 64 lower-case hex
//                     digits, its serial settings are valid, and its toJson reads back as the same job.
//   checkJournalLine  the input is one journal line. What JournalEntry::fromJson accepts survives
//                     toJson and fromJson unchanged, written as one line of valid UTF-8; what it
//                     refuses leaves the entry as it was. The journal's table of the entry carries
//                     no character that steers a terminal (control characters, bidirectional
//                     controls, bytes that are not UTF-8).
//   checkJournalChain byte 0 chooses the shape, the rest makes journal entries: a few lines written
//                     before the chain (no prev_sha256), then lines chained with chainedLine.
//                     checkChain finds that journal Whole, starting at the first chained line; a
//                     byte of a chained line (not the last) changed, the chain breaks at that line
//                     or the next. The input itself, taken as a journal, is checked without fault:
//                     the lines counted, a break inside them.
//   checkSerialSettings   the input is "ADDR:LEN:START[:STEP][:FORMAT]", then after a line break bytes
//                     as read from a chip. What SerialSettings::parse accepts reads back from its
//                     text() as the same settings, fits the chip, and holds its first number; bytes()
//                     and decode() agree both ways; what it refuses has a message.
//   checkCounter      byte 0 chooses the serial settings and the operation (take, peek, give back),
//                     the rest is the counter file. Nothing throws; an operation refused leaves the
//                     file byte for byte as it was, as does a peek; a number taken fits the serial.
#pragma once
#include "cli/Job.h"
#include "cli/JournalTable.h"
#include "cli/Serial.h"
#include "core/Utf8.h"
#include "ops/Journal.h"
#include "support/Files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::fuzz {

// The scratch folder of this process, removed at exit.
inline test::ScratchDir& scratchDir()
{
    static test::ScratchDir dir("kestro-fuzz");
    return dir;
}

inline std::string scratchFile(const char* name) { return (scratchDir() / name).string(); }

// Takes pieces off the front of an input.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t byte()
    {
        if (!n_)
            return 0;
        --n_;
        return *p_++;
    }
    // A length byte (below `most`), then that many bytes (fewer at the end).
    std::string text(unsigned most = 32)
    {
        size_t len = byte() % most;
        if (len > n_)
            len = n_;
        std::string s(reinterpret_cast<const char*>(p_), len);
        p_ += len, n_ -= len;
        return s;
    }
    std::string rest()
    {
        std::string s(reinterpret_cast<const char*>(p_), n_);
        p_ += n_, n_ = 0;
        return s;
    }

private:
    const uint8_t* p_;
    size_t n_;
};

// ---- Job files ----

inline std::string checkJob(const uint8_t* data, size_t size)
{
    const std::string path = scratchFile("job.kjob");
    if (!test::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size)))
        return "harness: cannot write the scratch file " + path;

    Job untouched;
    untouched.image = "untouched";
    untouched.slot = 3;
    Job job = untouched;
    std::string error;
    if (!Job::read(path, job, error)) {
        if (error.find(path) == std::string::npos)
            return "a refused job's message does not name the file: " + error;
        if (job.toJson() != untouched.toJson())
            return "a refused job changed the job given";
        return {};
    }
    if (!error.empty())
        return "an accepted job with a message: " + error;
    if (job.slot < 0 || job.slot > 3)
        return "slot " + std::to_string(job.slot);
    if (job.voltage != 0 && job.voltage != 1)
        return "voltage " + std::to_string(job.voltage);
    if (job.fill != 0 && job.fill != 1)
        return "fill " + std::to_string(job.fill);
    if (job.image.empty())
        return "no image";
    if (job.sha256.size() != 64 || job.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
        return "digest \"" + job.sha256 + "\"";
    if (!job.serial.empty()) {
        SerialSettings s;
        if (!SerialSettings::parse(job.serial, s, error))
            return "serial settings refused: " + error;
    }
    // Written again, the job reads back the same.
    const std::string text = job.toJson();
    if (!test::writeFile(path, text))
        return "harness: cannot write the scratch file " + path;
    Job again;
    if (!Job::read(path, again, error))
        return "a job written by toJson is refused: " + error + "\n" + text;
    if (again.toJson() != text)
        return "a job written by toJson reads back otherwise:\n" + text + again.toJson();
    return {};
}

// ---- Journal lines ----

inline std::string entryDifference(const JournalEntry& a, const JournalEntry& b)
{
    struct Field {
        const char* name;
        bool same;
    };
    const Field fields[] = {
        {"time", a.time == b.time},
        {"program", a.program == b.program},
        {"operation", a.operation == b.operation},
        {"device", a.device == b.device},
        {"slot", a.slot == b.slot},
        {"voltage", a.voltage == b.voltage},
        {"file", a.file == b.file},
        {"edited", a.edited == b.edited},
        {"sha256", a.sha256 == b.sha256},
        {"image_changed", a.imageChanged == b.imageChanged},
        {"result", a.result == b.result},
        {"differences", a.differences == b.differences},
        {"blocked", a.blocked == b.blocked},
        {"not_written", a.notWritten == b.notWritten},
        {"serial", a.serial == b.serial},
        {"duration_ms", a.durationMs == b.durationMs},
        {"operator", a.operatorName == b.operatorName},
        {"station", a.station == b.station},
        {"prev_sha256", a.prevSha256 == b.prevSha256},
    };
    for (const Field& f : fields)
        if (!f.same)
            return f.name;
    return {};
}

// The first character of `s` that would steer a terminal, or the empty string.
inline std::string steering(std::string_view s)
{
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8::decode(s, i, cp);
        if (!n)
            return "byte " + std::to_string(static_cast<unsigned char>(s[i])) + " that is not UTF-8";
        if ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F
            || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
            return "U+" + std::to_string(unsigned(cp)) + " (decimal)";
        i += n;
    }
    return {};
}

inline std::string checkJournalLine(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    JournalEntry untouched;
    untouched.time = "untouched";
    JournalEntry e = untouched;
    if (!JournalEntry::fromJson(line, e)) {
        if (!entryDifference(e, untouched).empty())
            return "a refused line changed the entry";
        return {};
    }
    const std::string json = e.toJson();
    if (!utf8::valid(json))
        return "toJson wrote text that is not UTF-8";
    if (json.find('\n') != std::string::npos)
        return "toJson wrote a line break";
    JournalEntry back;
    if (!JournalEntry::fromJson(json, back))
        return "fromJson refuses what toJson wrote: " + json;
    if (const std::string field = entryDifference(e, back); !field.empty())
        return "field " + field + " changed on its way through toJson and fromJson: " + json;
    if (back.toJson() != json)
        return "toJson of the entry read back differs: " + json;

    if (const std::string bad = steering(journalTable({e})); !bad.empty())
        return "the journal's table shows " + bad;
    return {};
}

// ---- The journal's chain (journal --check) ----

inline JournalEntry entryFrom(Bytes& in)
{
    JournalEntry e;
    e.time = in.text();
    e.program = in.text(8);
    e.operation = in.text(12);
    e.device = in.text();
    e.slot = int(int8_t(in.byte()));
    e.voltage = in.text(8);
    e.file = in.text(64);
    e.edited = in.byte() & 1;
    e.sha256 = in.text(72);
    e.result = in.text(12);
    e.differences = int(in.byte()) << 8 | in.byte();
    e.serial = in.text(24);
    e.durationMs = int64_t(in.byte()) << 24;
    e.operatorName = in.text(16);
    e.station = in.text(16);
    e.prevSha256 = in.text(72); // replaced by chainedLine; kept in lines before the chain only when empty
    return e;
}

inline const char* stateName(JournalChain::State s)
{
    switch (s) {
    case JournalChain::State::Whole: return "Whole";
    case JournalChain::State::Broken: return "Broken";
    case JournalChain::State::Unchained: return "Unchained";
    case JournalChain::State::Empty: return "Empty";
    }
    return "?";
}

inline std::string checkJournalChain(const uint8_t* data, size_t size)
{
    // The input as it is, as a journal: whatever it holds, the answer is consistent.
    {
        const std::string raw(reinterpret_cast<const char*>(data), size);
        const JournalChain c = checkChain(raw);
        size_t lines = 0;
        for (size_t at = 0; at < raw.size(); ++lines) {
            const size_t end = raw.find('\n', at);
            at = end == std::string::npos ? raw.size() : end + 1;
        }
        if (c.lines != lines)
            return "checkChain counted " + std::to_string(c.lines) + " lines in " + std::to_string(lines);
        if (c.state == JournalChain::State::Broken && (c.broken < 1 || c.broken > c.lines || c.reason.empty()))
            return "a break at line " + std::to_string(c.broken) + " of " + std::to_string(c.lines);
        if (c.state != JournalChain::State::Broken && c.broken != 0)
            return std::string(stateName(c.state)) + " with a break";
        if ((c.state == JournalChain::State::Empty) != (lines == 0))
            return std::string(stateName(c.state)) + " for " + std::to_string(lines) + " lines";
        if (c.start > c.lines || (c.state == JournalChain::State::Whole && c.start == 0))
            return std::string(stateName(c.state)) + " starting at line " + std::to_string(c.start);
    }

    Bytes in(data, size);
    const uint8_t shape = in.byte();
    const size_t before = shape & 3;                // lines written before the chain
    const size_t chained = 1 + ((shape >> 2) & 7);  // chained lines
    const bool unterminated = shape & 0x20;         // the last line without its break
    const bool tamper = shape & 0x40;

    std::vector<std::string> lines;
    for (size_t i = 0; i < before; ++i) {
        JournalEntry e = entryFrom(in);
        e.prevSha256.clear();
        lines.push_back(e.toJson());
    }
    for (size_t i = 0; i < chained; ++i) {
        const bool first = lines.empty();
        lines.push_back(chainedLine(entryFrom(in), first ? std::string() : lines.back(), first));
    }
    std::string journal;
    for (const std::string& l : lines)
        journal += l + "\n";
    if (unterminated)
        journal.pop_back();

    const JournalChain c = checkChain(journal);
    if (c.state != JournalChain::State::Whole || c.lines != lines.size() || c.start != before + 1)
        return std::string("an intact journal of ") + std::to_string(lines.size()) + " lines, chained from line "
            + std::to_string(before + 1) + ", found " + stateName(c.state) + " (" + std::to_string(c.lines)
            + " lines, chained from " + std::to_string(c.start) + ", broken at " + std::to_string(c.broken) + ": "
            + c.reason + ")\n" + journal;

    if (tamper && chained >= 2) {
        // One byte of a chained line other than the last, changed into another (not a line break).
        const size_t k = before + in.byte() % (chained - 1); // 0-based
        std::string& line = lines[k];
        const size_t at = (size_t(in.byte()) << 8 | in.byte()) % line.size();
        uint8_t x = in.byte();
        if (x == 0)
            x = 1;
        char changed = char(uint8_t(line[at]) ^ x);
        if (changed == '\n')
            changed = char(uint8_t('\n') ^ 0x20);
        line[at] = changed;
        std::string edited;
        for (const std::string& l : lines)
            edited += l + "\n";
        const JournalChain t = checkChain(edited);
        if (t.state != JournalChain::State::Broken || t.broken < k + 1 || t.broken > k + 2)
            return "line " + std::to_string(k + 1) + " changed at byte " + std::to_string(at) + ", found "
                + stateName(t.state) + " broken at " + std::to_string(t.broken) + "\n" + edited;
    }
    return {};
}

// ---- Serial numbers ----

inline std::string checkSerialSettings(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    const std::string text = input.substr(0, nl);
    const std::string chip = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    SerialSettings untouched;
    untouched.address = 0x1234;
    untouched.length = 7;
    SerialSettings s = untouched;
    std::string error;
    if (!SerialSettings::parse(text, s, error)) {
        if (error.empty())
            return "refused without a message";
        if (s.text() != untouched.text())
            return "refused settings changed the settings given";
        return {};
    }
    if (s.length < 1 || s.address + s.length > BlkSize)
        return "settings " + s.text() + " beyond the chip";
    if (s.step < 1)
        return "step 0";
    if (!s.fits(s.start))
        return "first number does not fit: " + s.text();

    SerialSettings again;
    if (!SerialSettings::parse(s.text(), again, error))
        return "text() of accepted settings is refused: " + s.text() + ": " + error;
    if (again.text() != s.text() || again.address != s.address || again.length != s.length || again.start != s.start
        || again.step != s.step || again.format != s.format)
        return "settings read back from their text differ: " + s.text() + " / " + again.text();

    const uint64_t largest = s.largest();
    if (!s.fits(largest) || (largest < UINT64_MAX && s.fits(largest + 1)))
        return "largest() " + std::to_string(largest) + " is not the largest number that fits " + s.text();
    uint64_t extra = 0;
    for (unsigned char c : chip.substr(0, 8))
        extra = extra << 8 | c;
    const uint64_t numbers[] = {s.start, s.start + s.step, largest, largest - s.step, 0, extra, extra % (largest / 2 + 1)};
    for (uint64_t n : numbers) {
        if (!s.fits(n))
            continue;
        const std::vector<uint8_t> b = s.bytes(n);
        if (b.size() != s.length)
            return std::to_string(n) + " written in " + std::to_string(b.size()) + " bytes by " + s.text();
        uint64_t back = 0;
        if (!s.decode(b, back) || back != n)
            return std::to_string(n) + " does not read back from its bytes in " + s.text();
    }
    // Bytes as a chip may hold them: what decodes is a number whose bytes they are.
    std::vector<uint8_t> bytes(chip.begin(), chip.end());
    bytes.resize(s.length);
    uint64_t n = 0;
    if (s.decode(bytes, n)) {
        if (!s.fits(n))
            return "decoded " + std::to_string(n) + ", which does not fit " + s.text();
        if (s.bytes(n) != bytes)
            return "decoded " + std::to_string(n) + " from bytes that are not its own in " + s.text();
    }
    return {};
}

// ---- The serial counter file ----

inline std::string checkCounter(const uint8_t* data, size_t size)
{
    static const char* const Settings[] = {
        "0:8:1:1:le", "0:3:5:2:dec", "10:1:1:7:bcd", "100:2:65000:1:be", "0:1:1:3:hex", "17FF0:16:0:1:hex",
        "0:20:18446744073709551600:5:dec", "0:10:9999999999999999990:3:bcd",
    };
    Bytes in(data, size);
    const uint8_t how = in.byte();
    SerialSettings s;
    std::string error;
    if (!SerialSettings::parse(Settings[(how >> 2) % 8], s, error))
        return "harness: " + error;
    const std::string content = in.rest();
    const std::string path = scratchFile("job.serial");
    if (!test::writeFile(path, content))
        return "harness: cannot write the scratch file " + path;

    const SerialCounter counter(path);
    uint64_t n = 0;
    bool ok = false;
    const char* op = "";
    switch (how & 3) {
    case 1: op = "peek", ok = counter.peek(s, n, error); break;
    case 2: {
        op = "give back";
        uint64_t back = 0;
        for (int i = 0; i < 8; ++i)
            back = back << 8 | uint8_t(how * 37 + i);
        ok = counter.giveBack(s, back % (s.largest() / 2 + 1), error);
        break;
    }
    default: op = "take", ok = counter.take(s, n, error); break;
    }
    if (!std::filesystem::is_regular_file(path))
        return std::string("the counter file is gone after ") + op;
    const std::string after = test::readFile(path);
    if (!ok || (how & 3) == 1) {
        if (!ok && error.empty())
            return std::string(op) + " refused without a message";
        if (after != content)
            return std::string(op) + (ok ? " changed the file" : " refused and changed the file");
    }
    if (ok && (how & 3) != 2 && !s.fits(n))
        return std::string(op) + " gave " + std::to_string(n) + ", which does not fit " + s.text();
    return {};
}

} // namespace kestro::fuzz
