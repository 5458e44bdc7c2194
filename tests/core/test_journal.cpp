// The journal of chip operations in the engine: its lines (valid UTF-8 JSON, names kept byte for
// byte), the record of each operation and outcome, its digest, its place, and the device it names.
// (What kestro-cli records, and its journal table: test_cli_journal.cpp; the window's entries:
// tests/qt/test_window_journal.cpp.)
#include "support/Portable.h"
#include "core/Utf8.h"
#include "ops/Journal.h"
#include "ops/OperationRecord.h"
#include "ops/Session.h"
#include "support/Files.h"
#include "support/TestRig.h"
#ifndef _WIN32
#include "support/ChildProcess.h"
#include "support/Nobody.h"
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#ifndef _WIN32
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace kestro;
using namespace kestro::test;

// The journal's digest is SHA-256 whichever library makes it (nettle on Linux, BCrypt on Windows).
TEST(JournalDigest, KnownAnswers)
{
    const std::string abc = "abc", million(1000000, 'a');
    EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(abc.data()), 0),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(abc.data()), abc.size()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(reinterpret_cast<const uint8_t*>(million.data()), million.size()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---- The lines ----

// Names from outside in any bytes: every line is valid UTF-8 JSON with no raw control character,
// and reads back to the same bytes.
TEST(JournalLine, NamesOfAnyBytesGoInValidAndComeBackWhole)
{
    const std::string names[] = {
        "/tmp/образ.hex",
        "/tmp/two\nlines\r.hex",
        "/tmp/\x1b[31mred\x1b]0;title\a.bin",
        "/tmp/" + std::string(600, 'x') + ".bin",
        "/tmp/\xcf\xf0\xee\xf8\xe8\xe2\xea\xe0.hex", // "Прошивка" in CP1251
        std::string("/tmp/nul\0byte", 13),
        "/tmp/\xc0\xaf overlong, \xed\xa0\x80 surrogate, \xf4\x90\x80\x80 beyond",
    };
    for (const std::string& name : names) {
        JournalEntry e;
        e.time = "2026-12-15T10:00:00Z";
        e.program = "kestro-cli";
        e.operation = "program";
        e.result = "success";
        e.file = name;
        e.device = name;
        e.operatorName = "оператор";
        e.station = "\xff";
        e.edited = true;
        e.imageChanged = true;
        e.durationMs = 1234567890123;
        const std::string line = e.toJson();
        SCOPED_TRACE(line);
        EXPECT_TRUE(utf8::valid(line));
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), 0);
        const auto j = nlohmann::json::parse(line); // any JSON reader takes it
        EXPECT_EQ(j.contains("file_bytes"), !utf8::valid(name));
        JournalEntry back;
        ASSERT_TRUE(JournalEntry::fromJson(line, back));
        EXPECT_EQ(back.file, name);
        EXPECT_EQ(back.device, name);
        EXPECT_EQ(back.operatorName, e.operatorName);
        EXPECT_EQ(back.station, e.station);
        EXPECT_TRUE(back.edited);
        EXPECT_TRUE(back.imageChanged);
        EXPECT_EQ(back.durationMs, e.durationMs);
        EXPECT_EQ(back.toJson(), line);
    }
}

TEST(JournalLine, ReadsWhatJsonAllowsAndRefusesTheRest)
{
    struct Case {
        std::string line;
        bool ok;
        std::string file;
    } cases[] = {
        // Escapes above 0x7F are characters, surrogate pairs included.
        {R"({"time":"t","operation":"read","result":"success","file":"caf\u00e9 \u0418 \ud83d\ude00"})", true,
         "café И 😀"},
        {R"({ "result" : "success", "operation":"read", "time":"t", "unknown": [1, {"a":2}] })", true, ""},
        // A line written before names were kept whole: raw CP1251 bytes read as U+FFFD.
        {"{\"time\":\"t\",\"operation\":\"read\",\"result\":\"success\",\"file\":\"\xcf\xf0\"}", true,
         "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"({"time":"t","operation":"read","result":"success","file":"a"} trailing)", false, ""},
        {R"({"time":"t","operation":"read","result":"success","slot":"one"})", false, ""},
        {R"({"time":"t","operation":"read"})", false, ""},
        {R"(["time","t"])", false, ""},
        {R"({"time":"t","operation":"read","result":"success","file":"a)", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        JournalEntry e;
        EXPECT_EQ(JournalEntry::fromJson(c.line, e), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(e.file, c.file) << c.line;
        }
    }
}

// The record names the operation, its voltage and its result from enums, one switch each.
TEST(JournalLine, TheRecordOfEachOperationAndOutcome)
{
    struct Case {
        Operation op;
        int voltage;
        Outcome outcome;
        const char *name, *volts, *result;
    } cases[] = {
        {Operation::Read, 0, Outcome::Success, "read", "2.7", "success"},
        {Operation::Verify, 1, Outcome::Problem, "verify", "3.6", "problem"},
        {Operation::Program, 1, Outcome::Stopped, "program", "2.7+3.6", "stopped"},
        {Operation::DryRun, 0, Outcome::LinkFailed, "dry-run", "2.7+3.6", "link-failed"},
        {Operation::Read, 1, Outcome::None, "read", "3.6", "stopped"},
    };
    for (const auto& c : cases) {
        OperationRecord r;
        r.operation = c.op;
        r.voltageIndex = c.voltage;
        r.outcome = c.outcome;
        r.slotIndex = 3;
        const JournalEntry e = journalEntry(r, "kestro");
        EXPECT_EQ(e.operation, c.name);
        EXPECT_EQ(e.voltage, c.volts) << c.name;
        EXPECT_EQ(e.result, c.result) << c.name;
        EXPECT_EQ(e.slot, 4);
        EXPECT_EQ(e.operatorName, operatorName());
        EXPECT_FALSE(e.operatorName.empty());
        EXPECT_EQ(e.station, stationName());
    }
}

// ---- Its place and the device it names ----

#ifdef _WIN32
// On Windows the journal lives in the user's local application data, unless XDG_STATE_HOME says.
TEST(JournalPlace, OnWindows)
{
    const char* local = std::getenv("LOCALAPPDATA");
    const std::string saved = local ? local : "";
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::optional<std::string> savedState = state ? std::optional<std::string>(state) : std::nullopt;
    ::setenv("LOCALAPPDATA", "C:\\Users\\Оператор\\AppData\\Local", 1);
    ::unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(Journal::defaultPath(), "C:\\Users\\Оператор\\AppData\\Local\\kestro\\journal.jsonl");
    ::setenv("XDG_STATE_HOME", "D:\\state", 1);
    EXPECT_EQ(Journal::defaultPath(), "D:\\state\\kestro\\journal.jsonl");
    ::setenv("LOCALAPPDATA", saved.c_str(), 1);
    savedState ? void(::setenv("XDG_STATE_HOME", savedState->c_str(), 1)) : void(::unsetenv("XDG_STATE_HOME"));
}
#endif

// The device is named as discovery found it: disks listed again at the end could name another.
TEST(JournalSession, TheDeviceIsTheOneDiscoveryFound)
{
    struct Renaming : TestCatalog {
        std::string label = "/dev/sdb";
        std::string name(int) const override { return label; }
    } catalog;
    catalog.addProgrammer(1);
    RecordingHost host;
    Session session(host, catalog);
    const std::filesystem::path file = ::testing::TempDir() + "kestro-journal-device.jsonl";
    std::filesystem::remove(file);
    const Journal journal(file.string());
    session.journal = &journal;
    session.startUp(1);
    catalog.label = "/dev/sdc";
    session.ReadCmd();
    std::string content, error;
    ASSERT_EQ(journal.readAll(content, error), Journal::ReadStatus::Ok) << error;
    JournalEntry e;
    ASSERT_TRUE(JournalEntry::fromJson(content.substr(0, content.find('\n')), e)) << content;
    EXPECT_EQ(e.device, "/dev/sdb");
    EXPECT_EQ(e.file, "") << "a read names the file it was saved to, and this one was not";
    std::filesystem::remove(file);
}

// ---- The last line, found for the next one ----

namespace {

std::string shaOf(std::string_view bytes)
{
    return sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A file seen only through reads at offsets, with what was asked of it counted.
struct CountedFile {
    uint64_t size = 0;
    std::function<char(uint64_t)> byteAt;
    uint64_t bytesRead = 0, largestRead = 0, reads = 0;

    std::function<bool(uint64_t, char*, size_t)> reader()
    {
        return [this](uint64_t offset, char* to, size_t n) {
            if (offset + n > size)
                return false;
            for (size_t i = 0; i < n; ++i)
                to[i] = byteAt(offset + i);
            bytesRead += n, ++reads;
            largestRead = std::max<uint64_t>(largestRead, n);
            return true;
        };
    }
};

} // namespace

// Whatever the file holds, the last line and its digest are the ones the chain needs: read
// backwards in blocks of at most 64 KiB, each byte of the line read at most twice (once to find
// its start, once to hash it), nothing before the line's block read at all.
TEST(JournalTail, TheLastLineWhateverItsLengthWithReadsBoundedByIt)
{
    constexpr size_t Block = 64 * 1024;
    const std::string shortLine = "{\"time\":\"t\"}";
    struct Case {
        const char* what;
        std::string file;
        std::string lastLine;
        bool terminated;
    } const cases[] = {
        {"one line", shortLine + "\n", shortLine, true},
        {"unterminated", shortLine + "\n" + shortLine + "x", shortLine + "x", false},
        {"an empty last line", shortLine + "\n\n", "", true},
        {"only a break", "\n", "", true},
        {"no break at all", std::string(3 * Block + 5, 'n'), std::string(3 * Block + 5, 'n'), false},
        {"a line of exactly a block", "a\n" + std::string(Block - 1, 'b') + "\n", std::string(Block - 1, 'b'), true},
        {"a line one past a block", "a\n" + std::string(Block, 'b') + "\n", std::string(Block, 'b'), true},
        {"a line of many blocks", std::string(Block, 'a') + "\n" + std::string(5 * Block + 17, 'c') + "\n",
         std::string(5 * Block + 17, 'c'), true},
        {"the break on a block's edge", std::string(Block - 1, 'a') + "\n" + std::string(Block, 'd'),
         std::string(Block, 'd'), false},
    };
    for (const Case& c : cases) {
        CountedFile f;
        f.size = c.file.size();
        f.byteAt = [&](uint64_t at) { return c.file[at]; };
        JournalTail tail;
        ASSERT_TRUE(journalTail(f.size, f.reader(), tail)) << c.what;
        EXPECT_FALSE(tail.empty) << c.what;
        EXPECT_EQ(tail.terminated, c.terminated) << c.what;
        EXPECT_EQ(tail.lastSha256, shaOf(c.lastLine)) << c.what;
        EXPECT_LE(f.largestRead, Block) << c.what;
        EXPECT_LE(f.bytesRead, 2 * c.lastLine.size() + 2 * Block) << c.what;
    }
    JournalTail tail;
    ASSERT_TRUE(journalTail(0, [](uint64_t, char*, size_t) { return false; }, tail));
    EXPECT_TRUE(tail.empty);

    // A journal of 16 GiB of ordinary lines: one block read, whatever lies before it.
    constexpr uint64_t Huge = uint64_t(16) << 30, LineLength = 256; // 255 bytes and the break
    CountedFile big;
    big.size = Huge;
    big.byteAt = [](uint64_t at) { return at % LineLength == LineLength - 1 ? '\n' : char('a' + at / LineLength % 26); };
    ASSERT_TRUE(journalTail(big.size, big.reader(), tail));
    EXPECT_EQ(tail.lastSha256, shaOf(std::string(LineLength - 1, char('a' + (Huge / LineLength - 1) % 26))));
    EXPECT_EQ(big.reads, 1u);
    EXPECT_LE(big.bytesRead, Block);
}

// A last line longer than any limit the reader ever had (64 MiB once): the next line chains to it,
// and no line is refused for it.
TEST(JournalTail, ALastLineBeyondAnyLimitStillChains)
{
    test::ScratchDir dir("kestro-journal-tail");
    const std::string file = (dir / "journal.jsonl").string();
    JournalEntry e;
    e.time = "2026-12-15T10:00:00Z";
    e.operation = "read";
    e.result = "success";
    const Journal journal(file);
    std::string error;
    ASSERT_TRUE(journal.append(e, error)) << error;
    Sha256Stream garbage;
    {
        // 65 MiB, unterminated, as a writer that died mid-line leaves it.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        const std::string block(size_t(1) << 20, 'g');
        for (int i = 0; i < 65; ++i) {
            out << block;
            garbage.update(block.data(), block.size());
        }
    }
    ASSERT_TRUE(journal.append(e, error)) << error;
    std::ifstream in(file, std::ios::binary);
    in.seekg(-4096, std::ios::end);
    std::string tail(4096, '\0');
    in.read(tail.data(), std::streamsize(tail.size()));
    const size_t lastBreak = tail.rfind('\n', tail.size() - 2);
    JournalEntry last;
    ASSERT_TRUE(JournalEntry::fromJson(tail.substr(lastBreak + 1, tail.size() - lastBreak - 2), last));
    EXPECT_EQ(last.prevSha256, garbage.hex());
}

// Readers get the file line by line: an unterminated last piece is a line, a line longer than
// JournalLineLimit comes as its length and digest only, and the chain checked that way is the
// same as over the whole text.
TEST(JournalRead, LineByLineWithLongLinesAsTheirDigest)
{
    test::ScratchDir dir("kestro-journal-lines");
    const std::string file = (dir / "journal.jsonl").string();
    const std::string longLine(JournalLineLimit + 1, 'L'), limitLine(JournalLineLimit, 'l');
    const std::string content = "a\n\n" + limitLine + "\n" + longLine + "\nlast";
    test::writeFile(file, content);
    struct Seen {
        std::string text;
        uint64_t length;
        bool overLong;
        std::string sha256;
    };
    std::vector<Seen> seen;
    std::string error;
    uint64_t read = 0;
    ASSERT_EQ(Journal(file).readLines([&](const JournalLine& l) {
        seen.push_back({std::string(l.text), l.length, l.overLong, l.sha256});
        return true;
    }, error, UINT64_MAX, &read), Journal::ReadStatus::Ok) << error;
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].text, "a");
    EXPECT_EQ(seen[1].text, "");
    EXPECT_EQ(seen[2].text, limitLine);
    EXPECT_FALSE(seen[2].overLong);
    EXPECT_TRUE(seen[3].overLong);
    EXPECT_EQ(seen[3].text, "");
    EXPECT_EQ(seen[3].length, longLine.size());
    EXPECT_EQ(seen[3].sha256, shaOf(longLine));
    EXPECT_EQ(seen[4].text, "last");
    EXPECT_EQ(read, content.size());

    // Up to a limit: the lines of the first bytes only (a second pass over what the first saw).
    seen.clear();
    ASSERT_EQ(Journal(file).readLines([&](const JournalLine& l) {
        seen.push_back({std::string(l.text), l.length, l.overLong, l.sha256});
        return true;
    }, error, 5), Journal::ReadStatus::Ok);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].text, "");
    EXPECT_EQ(seen[2].text, "ll");

    // A journal whose chain starts after a line longer than the limit.
    JournalEntry e;
    e.time = "t";
    e.operation = "read";
    e.result = "success";
    test::writeFile(file, longLine + "\n");
    ASSERT_TRUE(Journal(file).append(e, error)) << error;
    JournalChainCheck check;
    ASSERT_EQ(Journal(file).readLines([&](const JournalLine& l) { check.add(l); return true; }, error),
              Journal::ReadStatus::Ok);
    const JournalChain streamed = check.result(), whole = checkChain(test::readFile(file));
    EXPECT_EQ(streamed.state, JournalChain::State::Whole) << streamed.reason;
    EXPECT_EQ(streamed.start, 2u);
    EXPECT_EQ(whole.state, streamed.state);
    EXPECT_EQ(whole.start, streamed.start);
}

#ifndef _WIN32
// A line past the process's file size limit: the kernel's SIGXFSZ neither ends the program (as its
// default action would, in the window) nor stays pending; the append fails with EFBIG and the
// journal is as it was.
TEST(JournalAppend, AWritePastTheFileSizeLimitIsAFailedWrite)
{
    test::ScratchDir dir("kestro-journal-xfsz");
    const std::string file = (dir / "journal.jsonl").string();
    test::writeFile(file, std::string(4096, 'x') + "\n");
    const int status = test::inChild([&] {
        std::signal(SIGXFSZ, SIG_DFL);
        struct rlimit tight {4096 + 100, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &tight) != 0)
            return 90;
        JournalEntry e;
        e.time = "t";
        e.operation = "read";
        e.result = "success";
        std::string error;
        if (Journal(file).append(e, error))
            return 91;
        if (error != file + ": " + std::strerror(EFBIG))
            return 92;
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGXFSZ) ? 93 : 0;
    });
    EXPECT_EQ(status, 0) << "153: ended by SIGXFSZ; 9x: see the child's steps";
    EXPECT_EQ(test::readFile(file), std::string(4096, 'x') + "\n");
}

// ---- The user's own journal ----

namespace {

// The environment variables a test changes, given back after it.
struct SavedEnvironment {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    explicit SavedEnvironment(std::initializer_list<const char*> names)
    {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    ~SavedEnvironment()
    {
        for (const auto& [name, value] : saved)
            value ? void(::setenv(name.c_str(), value->c_str(), 1)) : void(::unsetenv(name.c_str()));
    }
};

std::string passwordDatabaseHome()
{
    const CommandResult r = test::runCommand("getent passwd $(id -u) | cut -d: -f6");
    return r.out.substr(0, r.out.find('\n'));
}

} // namespace

// Without HOME (a service, `env -i`) or with one that is no absolute path, the user's journal is
// under the home folder of the user's entry in the password database, never under /tmp.
TEST(JournalPlace, WithoutHomeTheHomeFolderOfThePasswordDatabase)
{
    SavedEnvironment env{"HOME", "XDG_STATE_HOME"};
    ::unsetenv("XDG_STATE_HOME");
    const std::string home = passwordDatabaseHome();
    ASSERT_FALSE(home.empty());
    const std::string expected = (home == "/" ? "" : home) + "/.local/state/kestro/journal.jsonl";
    ::unsetenv("HOME");
    EXPECT_EQ(Journal::defaultPath(), expected);
    for (const char* odd : {"", "relative/home"}) {
        ::setenv("HOME", odd, 1);
        EXPECT_EQ(Journal::defaultPath(), expected) << odd;
    }
    ::setenv("HOME", "/home/elsewhere", 1);
    EXPECT_EQ(Journal::defaultPath(), "/home/elsewhere/.local/state/kestro/journal.jsonl");
    EXPECT_TRUE(Journal().isUsersOwn());
    EXPECT_FALSE(Journal("/srv/station/journal.jsonl").isUsersOwn());
}

// The user's journal is written and read only in a file of the user's, in a folder of the user's,
// with no folder on the way that others can write (a sticky one above, like /tmp, excepted); the
// message names the file or folder and why. A station's journal (--journal) keeps its folder's
// rules: shared with a group, owned by whoever set the station up.
TEST(JournalPlace, TheUsersJournalOnlyWhereNoOneElseCanWriteIt)
{
    SavedEnvironment env{"XDG_STATE_HOME"};
    const mode_t umaskBefore = ::umask(022);
    test::ScratchDir dir("kestro-journal-own");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0); // nobody may pass through
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const std::string& state)> prepare; // state: XDG_STATE_HOME, made 0700
        std::string refusedAt;                                   // relative to state; empty: accepted
        std::string reason;
        bool needsRoot = false;
    } const cases[] = {
        {"made here", [](const std::string&) {}, "", ""},
        {"a private folder", [](const std::string& s) { ::mkdir((s + "/kestro").c_str(), 0700); }, "", ""},
        {"readable by others", [](const std::string& s) { ::mkdir((s + "/kestro").c_str(), 0755); }, "", ""},
        {"its folder writable by all",
         [](const std::string& s) { ::mkdir((s + "/kestro").c_str(), 0); ::chmod((s + "/kestro").c_str(), 0777); },
         "/kestro", "в папку могут писать другие пользователи"},
        {"its folder writable by all, sticky",
         [](const std::string& s) { ::mkdir((s + "/kestro").c_str(), 0); ::chmod((s + "/kestro").c_str(), 01777); },
         "/kestro", "в папку могут писать другие пользователи"},
        {"a folder above writable by all", [](const std::string& s) { ::chmod(s.c_str(), 0777); }, "",
         "в папку могут писать другие пользователи"},
        {"a folder above sticky like /tmp", [](const std::string& s) { ::chmod(s.c_str(), 01777); }, "", ""},
        {"its folder another user's",
         [](const std::string& s) { ::mkdir((s + "/kestro").c_str(), 0755); ::chown((s + "/kestro").c_str(), NobodyUid, NobodyGid); },
         "/kestro", "папка принадлежит другому пользователю (uid 65534)", true},
        // (A developer's clone tested by root: the folders above are no one else's to write.)
        {"a folder above another user's, not writable by others",
         [](const std::string& s) { ::chown(s.c_str(), NobodyUid, NobodyGid); }, "", "", true},
        {"the file another user's",
         [](const std::string& s) {
             ::mkdir((s + "/kestro").c_str(), 0700);
             test::writeFile(s + "/kestro/journal.jsonl", "");
             ::chown((s + "/kestro/journal.jsonl").c_str(), NobodyUid, NobodyGid);
         },
         "/kestro/journal.jsonl", "файл принадлежит другому пользователю (uid 65534)", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !root)
            continue;
        const std::string state = (dir / ("state" + std::to_string(n++))).string();
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        c.prepare(state);
        ::setenv("XDG_STATE_HOME", state.c_str(), 1);
        const Journal journal;
        ASSERT_TRUE(journal.isUsersOwn());
        JournalEntry e;
        e.time = "t";
        e.operation = "read";
        e.result = "success";
        std::string appendError, checkError, readError, content;
        const bool appended = journal.append(e, appendError);
        const bool writable = journal.checkWritable(checkError);
        const Journal::ReadStatus read = journal.readAll(content, readError);
        const bool refused = !c.reason.empty();
        EXPECT_EQ(appended, !refused) << c.what << ": " << appendError;
        EXPECT_EQ(writable, !refused) << c.what << ": " << checkError;
        EXPECT_EQ(read, refused ? Journal::ReadStatus::Failed : Journal::ReadStatus::Ok) << c.what << ": " << readError;
        if (refused) {
            const std::string says = state + c.refusedAt + ": " + c.reason;
            for (const std::string* error : {&appendError, &checkError, &readError})
                EXPECT_EQ(error->rfind(says, 0), 0u) << c.what << ": " << *error;
            struct stat st {};
            if (c.refusedAt != "/kestro/journal.jsonl") {
                EXPECT_NE(::stat((state + "/kestro/journal.jsonl").c_str(), &st), 0) << c.what << ": no file made";
            }
        }
    }
    // A station's journal (--journal) in a folder shared with a group, or owned by another user
    // who set the station up: its folder's rules, not the user's.
    const std::string station = (dir / "station").string();
    ASSERT_EQ(::mkdir(station.c_str(), 0), 0);
    ASSERT_EQ(::chmod(station.c_str(), 02775), 0);
    if (root) {
        ASSERT_EQ(::chown(station.c_str(), NobodyUid, NobodyGid), 0);
    }
    const Journal shared(station + "/journal.jsonl");
    EXPECT_FALSE(shared.isUsersOwn());
    JournalEntry e;
    e.time = "t";
    e.operation = "read";
    e.result = "success";
    std::string error;
    EXPECT_TRUE(shared.append(e, error)) << error;
    ::umask(umaskBefore);
}
#endif
