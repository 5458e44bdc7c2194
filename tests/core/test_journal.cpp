// The journal of chip operations in the engine: its lines (valid UTF-8 JSON, names kept byte for
// byte), the record of each operation and outcome, its digest, its place, and the device it names.
// (What kestro-cli records, and its journal table: test_cli_journal.cpp; the window's entries:
// tests/gui/test_window_journal.cpp.)
#include "support/Portable.h"
#include "core/Utf8.h"
#include "ops/Journal.h"
#include "ops/OperationRecord.h"
#include "ops/Session.h"
#include "support/TestRig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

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
