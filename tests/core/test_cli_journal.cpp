// The journal as kestro-cli keeps and shows it: what it records for each operation and file
// (standard input and output as "-"), the `journal` table (escaped, aligned by characters, local
// time, nothing cut), how the journal file is opened (regular files only), and a journal that
// cannot be written. (The lines themselves: test_journal.cpp.)
#include "support/Portable.h"
#include "support/CliFixture.h"
#include "support/Files.h"
#include "cli/CommandLine.h"
#include "cli/JournalTable.h"
#include "core/Utf8.h"
#include "image/Image.h"
#include "ops/Journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// kestro-cli in-process on an emulated programmer (sim=), with a journal of its own.
struct JournalTest : CliFixture {
    std::string journalPath() const { return Journal().path(); }

    // The command with `input` as its standard input.
    CliRun runWithInput(const std::vector<std::string>& args, const std::string& input)
    {
        const std::string in = path("stdin.bin");
        writeText(in, input);
        const int saved = ::dup(0);
        const int fd = ::open(in.c_str(), O_RDONLY);
        ::dup2(fd, 0);
        ::close(fd);
        CliRun r = run(args);
        ::dup2(saved, 0);
        ::close(saved);
        return r;
    }
    std::vector<JournalEntry> entries()
    {
        const CliRun json = run({"journal", "--json"});
        EXPECT_EQ(json.status, ExitOk);
        EXPECT_EQ(json.err, "");
        std::vector<JournalEntry> out;
        for (const std::string& line : json.lines()) {
            JournalEntry e;
            EXPECT_TRUE(JournalEntry::fromJson(line, e)) << line;
            out.push_back(e);
        }
        return out;
    }
};

std::string sha(const Bytes& b) { return sha256Hex(b.data(), b.size()); }

} // namespace

// ---- What kestro-cli records ----

TEST_F(JournalTest, TheJournalRecordsEveryOperation)
{
    Bytes image(BlkSize, 0x00);
    image[0x100] = 0x42;
    const std::string f = imageFile("fw.bin", image, 1);
    ASSERT_EQ(run({"program", "--slot", "2", f}).status, ExitOk);
    image[0x200] = 0x01;
    const std::string g = imageFile("other.bin", image, 1);
    ASSERT_EQ(run({"verify", "--slot", "2", g}).status, ExitProblem);
    ASSERT_EQ(run({"read", "-o", path("back.bin")}).status, ExitOk);

    const auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].operation, "program");
    EXPECT_EQ(e[0].program, "kestro-cli");
    EXPECT_EQ(e[0].device, "sim=" + chip);
    EXPECT_EQ(e[0].slot, 2);
    EXPECT_EQ(e[0].voltage, "2.7+3.6");
    EXPECT_EQ(e[0].file, f);
    EXPECT_FALSE(e[0].edited);
    EXPECT_FALSE(e[0].imageChanged);
    EXPECT_EQ(e[0].result, "success");
    EXPECT_EQ(e[0].operatorName, operatorName());
    EXPECT_EQ(e[0].station, stationName());
    Bytes slot = image; // the file holds chip 2's bytes after 0x18000 zeros
    slot[0x200] = 0x00;
    EXPECT_EQ(e[0].sha256, sha(slot)) << "the digest of what was programmed";
    EXPECT_EQ(e[1].operation, "verify");
    EXPECT_EQ(e[1].voltage, "2.7");
    EXPECT_EQ(e[1].result, "problem");
    EXPECT_EQ(e[1].differences, 1);
    EXPECT_EQ(e[1].sha256, sha(image)) << "the digest of what the chip was compared with";
    EXPECT_EQ(e[2].operation, "read");
    EXPECT_EQ(e[2].slot, 1);
    EXPECT_EQ(e[2].file, path("back.bin"));
    EXPECT_EQ(e[2].sha256, sha(slot)) << "the digest of the chip read";

    const CliRun table = run({"journal"});
    EXPECT_EQ(table.lines().size(), 4u);
    EXPECT_NE(table.out.find(e[0].sha256.substr(0, 12)), std::string::npos);
}

// A journal folder in any script (a Windows profile such as C:\Users\Иван): written and shown.
TEST_F(JournalTest, AJournalUnderACyrillicFolder)
{
    ::setenv("XDG_STATE_HOME", path("Иван").c_str(), 1);
    ASSERT_EQ(run({"read", "-o", path("o.bin")}).status, ExitOk);
    const CliRun r = run({"journal"});
    EXPECT_EQ(r.status, ExitOk);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.lines().size(), 2u) << r.out;
    EXPECT_NE(r.lines()[1].find(path("o.bin")), std::string::npos);
}

// Standard input and output are "-", never a path in the current folder; a refused file starts
// nothing and records nothing.
TEST_F(JournalTest, StandardInputAndOutputAreADash)
{
    Bytes image(BlkSize, 0x00);
    image[7] = 0x81;
    const std::string bytes(image.begin(), image.end());
    ASSERT_EQ(runWithInput({"program", "--format", "raw", "-"}, bytes).status, ExitOk);
    ASSERT_EQ(runWithInput({"verify", "--format", "raw", "-"}, bytes).status, ExitOk);
    const CliRun read = run({"read", "-o", "-"});
    ASSERT_EQ(read.status, ExitOk);
    ASSERT_EQ(read.out.size(), MSize);
    ASSERT_EQ(runWithInput({"verify", "-"}, ":0400000001020304F3\n").status, ExitUsage); // checksum error
    const auto e = entries();
    ASSERT_EQ(e.size(), 3u);
    for (const auto& x : e) {
        EXPECT_EQ(x.file, "-") << x.operation;
        EXPECT_EQ(x.sha256, sha(image)) << x.operation;
        EXPECT_FALSE(x.edited) << x.operation;
    }
}

TEST_F(JournalTest, AJournalThatCannotBeWrittenIsAWarningOnly)
{
    // The journal's place is a link (never followed) or under a file (no folder can be made).
    writeText(path("plain"), "");
#ifdef _WIN32
    for (const std::string& state : {path("plain")}) {
#else
    fs::create_directories(path("state/kestro"));
    fs::create_symlink(path("elsewhere"), path("state/kestro/journal.jsonl"));
    for (const std::string& state : {path("state"), path("plain")}) {
#endif
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        const CliRun r = run({"read", "-o", path("o.bin")});
        EXPECT_EQ(r.status, ExitOk) << state;
        const Lines l = r.lines();
        const auto warning = std::find_if(l.begin(), l.end(), [](auto& x) { return x.rfind("Журнал операций не записан: ", 0) == 0; });
        ASSERT_NE(warning, l.end()) << r.out;
#ifdef _WIN32
        // The cause in Windows' own words for Windows' own code: a file stands where a folder must be.
        EXPECT_EQ(*warning, "Журнал операций не записан: " + state + ": " + windowsErrorText(ERROR_ALREADY_EXISTS))
            << "not an errno given to FormatMessage";
#endif
    }
    EXPECT_FALSE(fs::exists(path("elsewhere")));
}

// ---- The table ----

TEST(JournalTable, TextIsShownSafelyAndMeasuredInCharacters)
{
    struct Case {
        std::string in, shown;
        size_t width;
    } cases[] = {
        {"plain.bin", "plain.bin", 9},
        {"ВРЕМЯ", "ВРЕМЯ", 5},
        {"a\nb\rc\td", "a\\nb\\rc\\td", 10},
        {"\x1b[2J\x07", "\\x1b[2J\\x07", 11},
        {"\x7f", "\\x7f", 4},
        {"\xc2\x9b" "31m", "\\u009b31m", 9}, // C1 control sequence introducer
        {"abc\xe2\x80\xae" "exe.txt", "abc\\u202eexe.txt", 16}, // right-to-left override
        {"\xcf\xf0\xe8", "\\xcf\\xf0\\xe8", 12},
        {"日本語", "日本語", 6},
        {"e\xcc\x81", "e\xcc\x81", 1},
        {"C:\\Users\\Иван", "C:\\Users\\Иван", 13},
    };
    for (const auto& c : cases) {
        const std::string shown = displayText(c.in);
        EXPECT_EQ(shown, c.shown) << c.in;
        EXPECT_EQ(displayWidth(shown), c.width) << c.in;
        EXPECT_TRUE(utf8::valid(shown)) << c.in;
    }
}

#ifndef _WIN32
TEST(JournalTable, TimesAreShownInLocalTime)
{
    const char* tz = std::getenv("TZ");
    const std::optional<std::string> saved = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "MSK-3", 1);
    ::tzset();
    EXPECT_EQ(localTimeText("2026-12-15T22:30:05Z"), "2026-12-16 01:30:05");
    for (const char* odd : {"", "2026-12-15 22:30:05", "2026-12-15T22:30:05", "yesterday", "2026-12-15T22:30:05Z+"})
        EXPECT_EQ(localTimeText(odd), odd);
    saved ? void(::setenv("TZ", saved->c_str(), 1)) : void(::unsetenv("TZ"));
    ::tzset();
}
#endif

// Hostile names in the journal: one row an entry whatever they hold, nothing reaches the terminal
// as a control, nothing is cut, and every column starts at the same character in every row.
TEST_F(JournalTest, HostileNamesKeepOneRowAnEntryAndTheColumnsAligned)
{
    const std::string longName = "/data/" + std::string(600, 'z') + ".hex";
    const std::string names[] = {
        "/data/forged.hex\n2026-01-01 00:00:00 kestro program sim=x 1 000000000000 success",
        "/data/\x1b[2J\x1b]0;owned\x07.hex",
        longName,
        "/data/\xcf\xf0\xee\xf8\xe8\xe2\xea\xe0.hex",
        "/data/образ.hex",
    };
    const Journal journal;
    for (const std::string& name : names) {
        JournalEntry e;
        e.time = "2026-12-15T10:00:00Z";
        e.program = "kestro";
        e.operation = "program";
        e.device = name == longName ? "/dev/sdb" : "/dev/диск";
        e.file = name;
        e.sha256 = std::string(64, 'a');
        e.result = "success";
        e.operatorName = "иван";
        e.station = "цех-2";
        std::string error;
        ASSERT_TRUE(journal.append(e, error)) << error;
    }
    {
        std::ofstream(journal.path(), std::ios::app) << "not json\n\n{\"time\":\"t\"}\n";
    }
    const CliRun r = run({"journal"});
    EXPECT_EQ(r.status, ExitOk);
    const Lines rows = r.lines();
    ASSERT_EQ(rows.size(), 1 + std::size(names)) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    EXPECT_TRUE(utf8::valid(r.out));
    EXPECT_NE(rows[1].find("forged.hex\\n2026-01-01"), std::string::npos) << rows[1];
    EXPECT_NE(rows[3].find(longName), std::string::npos) << "the 600-byte name whole";
    EXPECT_NE(rows[4].find("/data/\\xcf\\xf0\\xee\\xf8\\xe8\\xe2\\xea\\xe0.hex"), std::string::npos) << rows[4];
    EXPECT_NE(rows[5].find("/data/образ.hex"), std::string::npos);
    // Columns by characters: the header's SHA-256, РЕЗУЛЬТАТ and ОПЕРАТОР start where each row's do.
    auto column = [](const std::string& row, const std::string& text) {
        const size_t at = row.find(text);
        return at == std::string::npos ? std::string::npos : displayWidth(row.substr(0, at));
    };
    for (size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(column(rows[i], "aaaaaaaaaaaa"), column(rows[0], "SHA-256")) << rows[i];
        EXPECT_EQ(column(rows[i], "success"), column(rows[0], "РЕЗУЛЬТАТ")) << rows[i];
        EXPECT_EQ(column(rows[i], "иван@цех-2"), column(rows[0], "ОПЕРАТОР")) << rows[i];
        EXPECT_EQ(column(rows[i], "/data/"), column(rows[0], "ФАЙЛ")) << rows[i];
    }
    EXPECT_NE(r.err.find("которые не удалось прочитать: 2"), std::string::npos) << r.err;

    // --json: the lines as they are, the unreadable ones counted.
    const CliRun json = run({"journal", "--json"});
    EXPECT_EQ(json.lines().size(), std::size(names) + 2);
    EXPECT_NE(json.err.find("которые не удалось прочитать: 2"), std::string::npos);
}

TEST_F(JournalTest, MarksSayWhenTheImageWasNotTheFileOrChanged)
{
    const Journal journal;
    JournalEntry e;
    e.time = "2026-12-15T10:00:00Z";
    e.operation = "program";
    e.result = "success";
    e.file = "/data/a.hex";
    e.edited = true;
    e.imageChanged = true;
    std::string error;
    ASSERT_TRUE(journal.append(e, error)) << error;
    const Lines rows = run({"journal"}).lines();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].find("success (образ менялся)"), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("/data/a.hex (изменён)"), std::string::npos) << rows[1];
}

#ifndef _WIN32
// The journal is read only from a regular file: a FIFO put in its place is refused at once (no
// writer is waited for), a link is not followed; the message names the file and the reason.
TEST_F(JournalTest, OnlyARegularFileIsReadAsTheJournal)
{
    const std::string journal = journalPath();
    fs::create_directories(fs::path(journal).parent_path());
    struct Case {
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {[&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }, "именованный канал (FIFO)"},
        {[&] { writeText(path("real.jsonl"), "");
               fs::create_symlink(path("real.jsonl"), journal); }, "символическая ссылка"},
        {[&] { fs::create_directory(journal); }, "папка"},
    };
    for (const auto& c : cases) {
        fs::remove_all(journal);
        c.make();
        for (auto args : {std::vector<std::string>{"journal"}, std::vector<std::string>{"journal", "--json"}}) {
            const CliRun r = run(args);
            EXPECT_EQ(r.status, ExitUsage) << c.reason;
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(journal + ": " + c.reason), std::string::npos) << r.err;
        }
    }
}
#endif

// Rows of any length come out whole, the last line even without its line break.
TEST_F(JournalTest, LongRowsAreNeverCut)
{
    const Journal journal;
    std::string lines;
    for (int i = 0; i < 3; ++i) {
        JournalEntry e;
        e.time = "2026-12-15T10:00:0" + std::to_string(i) + "Z";
        e.operation = "verify";
        e.result = "problem";
        e.file = "/" + std::string(5000 + i, char('a' + i));
        lines += e.toJson() + (i < 2 ? "\n" : "");
    }
    fs::create_directories(fs::path(journal.path()).parent_path());
    writeText(journal.path(), lines);
    const CliRun r = run({"journal"});
    EXPECT_EQ(r.err, "");
    const Lines rows = r.lines();
    ASSERT_EQ(rows.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(rows[size_t(i) + 1].find("/" + std::string(5000 + i, char('a' + i))), std::string::npos);
    EXPECT_EQ(run({"journal", "--json"}).out, lines + "\n");
}
