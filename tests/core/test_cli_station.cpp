// A station's production runs with kestro-cli on emulated programmers: the shared journal (whole
// lines under a lock from several writers, its mode, the chain and journal --check), a journal
// that must take the line (--require-journal) and cannot, the gang (program --all) with its one
// table, and journal --summary.
#include "support/Portable.h"
#include "support/CliFixture.h"
#include "support/Files.h"
#include "cli/CommandLine.h"
#include "cli/Gang.h"
#include "cli/JournalTable.h"
#include "cli/StopSignals.h"
#include "link/DriveCatalog.h"
#include "image/Image.h"
#include "ops/Journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {


// The CLI fixture (a chip, a scratch folder, the user's journal in it), and KESTRO_JOURNAL unset
// for the test and given back after it.
struct StationTest : CliTest {
    std::optional<std::string> savedJournal;

    void SetUp() override
    {
        CliTest::SetUp();
        if (const char* v = std::getenv("KESTRO_JOURNAL"))
            savedJournal = v;
        ::unsetenv("KESTRO_JOURNAL");
    }
    void TearDown() override
    {
        savedJournal ? void(::setenv("KESTRO_JOURNAL", savedJournal->c_str(), 1)) : void(::unsetenv("KESTRO_JOURNAL"));
        CliTest::TearDown();
    }

    // A raw image whose chip 1 holds `data` from address 0.
    std::string image(const std::string& name, const Bytes& data) { return imageFile(name, data); }
    // Emulated programmers, one chip file each: chip{1..n}.bin.
    std::vector<std::string> gangOf(int n)
    {
        std::vector<std::string> chips;
        std::string drives;
        for (int i = 1; i <= n; ++i) {
            chips.push_back(path("chip" + std::to_string(i) + ".bin"));
            drives += (i > 1 ? std::string(1, DriveListSeparator) : "") + "sim=" + chips.back();
        }
        CliFixture::drives(drives);
        return chips;
    }
    static JournalEntry entry(const std::string& result, int n = 0)
    {
        JournalEntry e;
        e.time = "2026-12-15T10:00:0" + std::to_string(n % 10) + "Z";
        e.program = "kestro-cli";
        e.operation = "program";
        e.result = result;
        e.sha256 = std::string(64, 'a');
        e.durationMs = n;
        return e;
    }
    // The journal's lines as they are.
    static Lines linesOf(const std::string& file) { return splitLines(test::readFile(file)); }
    static std::string joined(const Lines& lines)
    {
        std::string s;
        for (const std::string& l : lines)
            s += l + "\n";
        return s;
    }
};

bool chipTouched(const std::string& chip) { return fs::exists(chip); }

// ---- The shared journal ----

// Two writers at once, each appending many lines: every line whole and readable, none lost, the
// chain intact, because each line is written under the file's lock after reading the last one.
TEST_F(StationTest, TwoWritersAtOnceKeepEveryLineWholeAndTheChainIntact)
{
    const std::string file = path("station/journal.jsonl");
    constexpr int PerWriter = 150;
    auto writer = [&](int who) {
        const Journal journal(file);
        int failed = 0;
        for (int i = 0; i < PerWriter; ++i) {
            JournalEntry e = entry("success", i);
            e.operatorName = "operator" + std::to_string(who);
            e.file = std::string(size_t(200 + i), char('a' + who)); // lines of many lengths
            std::string error;
            failed += !journal.append(e, error);
        }
        return failed;
    };
#ifdef _WIN32
    int failed[2] = {};
    std::thread a([&] { failed[0] = writer(0); }), b([&] { failed[1] = writer(1); });
    a.join(), b.join();
    EXPECT_EQ(failed[0] + failed[1], 0);
#else
    // Two processes, as two operators' programs.
    pid_t pids[2];
    for (int who = 0; who < 2; ++who)
        if ((pids[who] = ::fork()) == 0)
            ::_exit(writer(who) == 0 ? 0 : 1);
    for (pid_t pid : pids) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#endif
    const Lines lines = linesOf(file);
    ASSERT_EQ(lines.size(), size_t(2 * PerWriter));
    int seen[2] = {};
    for (const std::string& line : lines) {
        JournalEntry e;
        ASSERT_TRUE(JournalEntry::fromJson(line, e)) << line;
        ++seen[e.operatorName == "operator1"];
        EXPECT_EQ(e.file, std::string(e.file.size(), e.operatorName == "operator1" ? 'b' : 'a'));
    }
    EXPECT_EQ(seen[0], PerWriter);
    EXPECT_EQ(seen[1], PerWriter);
    const JournalChain c = checkChain(test::readFile(file));
    EXPECT_EQ(c.state, JournalChain::State::Whole) << c.broken << ": " << c.reason;
    EXPECT_EQ(c.start, 1u);
    JournalEntry first;
    ASSERT_TRUE(JournalEntry::fromJson(lines[0], first));
    EXPECT_EQ(first.prevSha256, ChainStart);
}

#ifndef _WIN32
// A new journal is shared with the group when its folder is (whatever the umask), private
// otherwise; a setgid folder gives it the folder's group.
TEST_F(StationTest, ANewJournalIsGroupWritableInAGroupWritableFolder)
{
    struct Case {
        const char* folder;
        mode_t folderMode;
        mode_t journalMode;
    } const cases[] = {{"shared", 02770, 0660}, {"private", 0700, 0600}, {"readable", 0750, 0600}};
    const mode_t umaskBefore = ::umask(022);
    for (const Case& c : cases) {
        fs::create_directory(path(c.folder));
        ASSERT_EQ(::chmod(path(c.folder).c_str(), c.folderMode), 0);
        const std::string file = path(c.folder) + "/journal.jsonl";
        std::string error;
        ASSERT_TRUE(Journal(file).append(entry("success"), error)) << error;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.journalMode) << c.folder;
        struct stat folder {};
        ::stat(path(c.folder).c_str(), &folder);
        EXPECT_EQ(st.st_gid, folder.st_gid) << c.folder;
    }
    ::umask(umaskBefore);
}

// A write that the file cannot take whole (here a file size limit, as a full disk would) leaves
// the journal exactly as it was: no piece of a line.
TEST_F(StationTest, AFailedWriteLeavesNoPieceOfALine)
{
    const std::string file = path("journal.jsonl");
    const Journal journal(file);
    std::string error;
    ASSERT_TRUE(journal.append(entry("success"), error)) << error;
    const std::string before = test::readFile(file);

    const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = before.size() + 40; // room for 40 bytes of the next line
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const bool written = journal.append(entry("problem"), error);
    std::string room;
    const bool ready = journal.checkWritable(room);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, xfsz);

    EXPECT_FALSE(written);
    EXPECT_EQ(error, file + ": " + std::strerror(EFBIG));
    EXPECT_EQ(test::readFile(file), before);
    EXPECT_FALSE(ready) << "the check before an operation sees that a line does not fit";
    EXPECT_EQ(room, file + ": " + std::strerror(EFBIG));
    ASSERT_TRUE(journal.append(entry("success"), error)) << error;
    EXPECT_EQ(checkChain(test::readFile(file)).state, JournalChain::State::Whole);
}
#endif

#ifndef _WIN32
// The program's own SIGXFSZ (a journal line past the file size limit) is no stop request: the line
// is a failed write (EFBIG, one red log line) and the run, and a gang's other sites, go on. A
// SIGXFSZ sent by another process still stops the run.
TEST_F(StationTest, OwnFileSizeSignalIsAFailedWriteNotAStop)
{
    const std::string file = path("journal.jsonl");
    constexpr size_t Full = 1 << 20; // above the emulated chip's file, which the run writes too
    test::writeFile(file, std::string(Full - 1, 'x') + "\n");
    const Journal journal(file);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = Full + 100;
    int requested = -1, afterOutside = -1;
    bool written = true;
    std::string error;
    {
        StopSignals stops; // as a run has them
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        written = journal.append(entry("success"), error);
        // The same write outside the journal (a saved image, a counter): the kernel's signal.
        const int fd = ::open(path("image.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string big(8192, 'i');
        ::lseek(fd, off_t(Full), SEEK_SET);
        const ssize_t n = ::write(fd, big.data(), big.size());
        const ssize_t more = ::write(fd, big.data(), big.size());
        const int why = errno;
        ::close(fd);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_EQ(n, 100);
        EXPECT_EQ(more, -1);
        EXPECT_EQ(why, EFBIG);
        requested = StopSignals::requested();
        // Another process's SIGXFSZ is a stop as before.
        const int sent = test::inChild([] { return ::kill(::getppid(), SIGXFSZ) == 0 ? 0 : 1; });
        EXPECT_EQ(sent, 0);
        for (int i = 0; i < 200 && !StopSignals::requested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        afterOutside = StopSignals::requested();
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(error, file + ": " + std::strerror(EFBIG));
    EXPECT_EQ(requested, 0) << "the program's own SIGXFSZ taken for a stop";
    EXPECT_EQ(afterOutside, 128 + SIGXFSZ);

    // A run whose journal is full: one red line, the chip programmed, exit 0.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const CliRun r = run({"program", "--quiet", "--journal", file, image("fw.bin", Bytes(256, 0x5A))});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(r.status, ExitOk) << r.out << r.err;
    EXPECT_NE(r.out.find("Журнал операций не записан: " + file + ": " + std::strerror(EFBIG)), std::string::npos) << r.out;
}
#endif

// A piece left unterminated by a program that did not take the lock stays a line of its own;
// the next line is not glued onto it and the chain goes on from it.
TEST_F(StationTest, AnUnterminatedPieceStaysALineOfItsOwn)
{
    const std::string file = path("journal.jsonl");
    std::string error;
    ASSERT_TRUE(Journal(file).append(entry("success"), error)) << error;
    test::writeFile(file, test::readFile(file) + "{\"time\":");
    ASSERT_TRUE(Journal(file).append(entry("success", 1), error)) << error;
    const Lines lines = linesOf(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "{\"time\":");
    JournalEntry e;
    ASSERT_TRUE(JournalEntry::fromJson(lines[2], e));
    EXPECT_EQ(e.prevSha256, sha256Hex(reinterpret_cast<const uint8_t*>(lines[1].data()), lines[1].size()));
}

// ---- journal --check ----

TEST_F(StationTest, CheckNamesTheFirstLineWhereTheChainBreaks)
{
    const std::string file = path("journal.jsonl");
    for (int i = 0; i < 5; ++i) {
        std::string error;
        ASSERT_TRUE(Journal(file).append(entry("success", i), error)) << error;
    }
    const Lines whole = linesOf(file);
    const std::string oldLine = entry("success", 7).toJson(); // as a program before the chain wrote it

    auto edited = [](std::string line) { return std::regex_replace(line, std::regex("\"success\""), "\"problem\""); };
    struct Case {
        const char* what;
        Lines lines;
        int status;
        std::string says;
    } const cases[] = {
        {"whole", whole, ExitOk, "цепочка цела, строк: 5"},
        {"line 3 edited", {whole[0], whole[1], edited(whole[2]), whole[3], whole[4]}, ExitProblem,
         "цепочка нарушена в строке 4: prev_sha256 не совпадает с SHA-256 строки 3"},
        {"line 3 removed", {whole[0], whole[1], whole[3], whole[4]}, ExitProblem, "цепочка нарушена в строке 3"},
        {"a line without the chain inserted", {whole[0], whole[1], oldLine, whole[2], whole[3], whole[4]},
         ExitProblem, "цепочка нарушена в строке 3: в строке нет поля prev_sha256"},
        {"a chained line copied in", {whole[0], whole[1], whole[1], whole[2], whole[3], whole[4]}, ExitProblem,
         "цепочка нарушена в строке 3"},
        {"the first line removed", {whole[1], whole[2], whole[3], whole[4]}, ExitProblem,
         "цепочка нарушена в строке 1: первая строка ссылается на предыдущую"},
        {"lines put before the first", {oldLine, whole[0], whole[1]}, ExitProblem,
         "цепочка нарушена в строке 2: строка ссылается на начало журнала"},
        {"not a journal line inserted", {whole[0], "garbage", whole[1]}, ExitProblem,
         "цепочка нарушена в строке 2: строка не является записью журнала"},
        {"old lines only", {oldLine, oldLine}, ExitProblem, "ни одна из 2 строк не несёт цепочки"},
        {"empty", {}, ExitOk, "журнал пуст"},
    };
    for (const Case& c : cases) {
        const std::string checked = path("checked.jsonl");
        test::writeFile(checked, joined(c.lines));
        const CliRun r = run({"journal", "--check", checked});
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_EQ(r.out.rfind(checked + ": ", 0), 0u) << c.what << ": the file is named";
    }

    // A journal begun before the chain: the check says where it starts.
    const std::string old = path("old.jsonl");
    test::writeFile(old, oldLine + "\n" + oldLine + "\n");
    for (int i = 0; i < 2; ++i) {
        std::string error;
        ASSERT_TRUE(Journal(old).append(entry("success", i), error)) << error;
    }
    const CliRun r = run({"journal", "--check", "--journal", old});
    EXPECT_EQ(r.status, ExitOk) << r.out;
    EXPECT_EQ(r.out, old + ": цепочка цела, строк: 4; цепочка начинается со строки 3, строки 1-2 записаны без неё "
                           "и не проверены\n");

    const CliRun missing = run({"journal", "--check", path("none.jsonl")});
    EXPECT_EQ(missing.status, ExitUsage);
    EXPECT_NE(missing.err.find(path("none.jsonl")), std::string::npos) << missing.err;
}

// ---- --journal, KESTRO_JOURNAL, --require-journal ----

TEST_F(StationTest, TheJournalIsChosenByOptionThenEnvironment)
{
    const std::string img = image("fw.bin", Bytes(256, 0x5A));
    ::setenv("KESTRO_JOURNAL", path("env.jsonl").c_str(), 1);
    ASSERT_EQ(run({"program", img}).status, ExitOk);
    ASSERT_EQ(run({"verify", "--journal", path("option.jsonl"), img}).status, ExitOk);
    EXPECT_EQ(linesOf(path("env.jsonl")).size(), 1u);
    EXPECT_EQ(linesOf(path("option.jsonl")).size(), 1u);
    EXPECT_FALSE(fs::exists(path("state/kestro/journal.jsonl"))) << "the user's journal is not written";
    const CliRun shown = run({"journal"});
    EXPECT_NE(shown.out.find("program"), std::string::npos) << "journal shows KESTRO_JOURNAL's";
    EXPECT_EQ(run({"journal", "--journal", path("a"), path("b")}).status, ExitUsage);
}

// A journal that cannot take a line: with --require-journal the chip is not touched (exit 4, the
// file and the reason named); without it the operation goes on with a red line.
TEST_F(StationTest, RequireJournalRefusesBeforeTheChipIsTouched)
{
    const std::string img = image("fw.bin", Bytes(256, 0x5A));
    fs::create_directory(path("folder.jsonl"));
#ifndef _WIN32
    fs::create_symlink(path("elsewhere.jsonl"), path("link.jsonl"));
#endif
    struct Case {
        std::string journal;
        std::string reason;
    } const cases[] = {
        {path("folder.jsonl"), ""}, // in the system's words
#ifndef _WIN32
        {path("link.jsonl"), "символическая ссылка"},
#endif
    };
    const std::string chip = path("chip.bin");
    for (const Case& c : cases) {
        for (const char* op : {"program", "verify"}) {
            const CliRun r = run({op, "--require-journal", "--journal", c.journal, img});
            EXPECT_EQ(r.status, ExitJournal) << op << " " << c.journal << "\n" << r.out << r.err;
            EXPECT_EQ(r.out, "") << "nothing happened: not even the programmer was looked for";
            EXPECT_EQ(r.err.rfind("kestro-cli: журнал операций не может быть записан: " + c.journal + ": ", 0), 0u)
                << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_FALSE(chipTouched(chip));
        }
        // Without --require-journal: as before, a red line, and the chip is programmed.
        const CliRun r = run({"program", "--journal", c.journal, img});
        EXPECT_EQ(r.status, ExitOk) << r.out << r.err;
        EXPECT_NE(r.out.find("Журнал операций не записан: " + c.journal), std::string::npos) << r.out;
        ASSERT_TRUE(chipTouched(chip));
        fs::remove(chip);
    }
    EXPECT_FALSE(fs::exists(path("elsewhere.jsonl")));
#ifndef _WIN32
    // No room for a line (a size limit stands for a full disk here).
    const std::string journal = path("full.jsonl");
    test::writeFile(journal, "");
    const auto xfsz = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit tight = saved;
    tight.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    const CliRun r = run({"program", "--require-journal", "--journal", journal, img});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, xfsz);
    EXPECT_EQ(r.status, ExitJournal);
    EXPECT_EQ(r.err, "kestro-cli: журнал операций не может быть записан: " + journal + ": " + std::strerror(EFBIG) +
                         ". Микросхема не затронута (--require-journal).\n");
    EXPECT_FALSE(chipTouched(chip));
    EXPECT_EQ(test::readFile(journal), "");
#endif
}

// The journal taken away while the chip is programmed: the operation fails (exit 4, the file and
// the reason named) although the chip was programmed; without --require-journal it succeeds.
TEST_F(StationTest, AnOperationWhoseLineWasNotWrittenFails)
{
    const std::string img = image("fw.bin", Bytes(256, 0x5A));
    for (const bool require : {true, false}) {
        const std::string journal = path(require ? "j1.jsonl" : "j2.jsonl");
        test::writeFile(journal, "");
        CliOptions opt;
        bool replaced = false;
        opt.onEvents = [&] {
            if (!replaced && fs::exists(journal)) {
                replaced = true;
                fs::remove(journal);
                fs::create_directory(journal); // a folder where the file was
            }
        };
        std::vector<std::string> args{"program", "--quiet", "--journal", journal, img}; // no checksums
        if (require)
            args.insert(args.begin() + 1, "--require-journal");
        const CliRun r = run(args, opt);
        ASSERT_TRUE(replaced);
        EXPECT_NE(r.out.find("Операция выполнена."), std::string::npos) << r.out;
        if (require) {
            EXPECT_EQ(r.status, ExitJournal);
            EXPECT_EQ(r.err.rfind("kestro-cli: операция не записана в журнал: " + journal + ": ", 0), 0u) << r.err;
        } else {
            EXPECT_EQ(r.status, ExitOk) << r.err;
            EXPECT_EQ(r.err, "");
        }
        fs::remove(path("chip.bin"));
    }
}

// ---- The gang ----

// Four programmers at once: every site's lines whole and prefixed, one table, one journal line a
// site, the chain intact; one chip that cannot take the image fails its site and the run.
TEST_F(StationTest, AGangOfFourProgramsEveryProgrammerAndGivesOneTable)
{
    const Bytes data(4096, 0x5A);
    const std::string img = image("fw.bin", data);
    const std::vector<std::string> chips = gangOf(4);
    test::writeFile(chips[2], std::string(BlkSize, '\xFF')); // site 3: every bit already 1: blocked
    const std::string journal = path("station.jsonl");

    const CliRun r = run({"program", "--all", "--journal", journal, img});
    EXPECT_EQ(r.status, ExitProblem) << r.out << r.err;
    const Lines lines = r.lines();
    const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("МЕСТО", 0) == 0; });
    ASSERT_NE(header, lines.end()) << r.out;
    EXPECT_EQ(*header, "МЕСТО УСТРОЙСТВО" + std::string(chips[0].size() + 4 - 10, ' ') +
                           " СЕРИЙНЫЙ НОМЕР РЕЗУЛЬТАТ     ВРЕМЯ");
    ASSERT_EQ(lines.end() - header, 5) << "the table is last: a header and four rows";
    const std::regex row(R"( *(\d) (sim=\S+) +- +(\S+) +\d+\.\d с)");
    std::set<std::string> devices;
    for (int site = 1; site <= 4; ++site) {
        std::smatch m;
        const std::string& l = header[site];
        ASSERT_TRUE(std::regex_match(l, m, row)) << l;
        EXPECT_EQ(m[1], std::to_string(site));
        EXPECT_EQ(m[2], "sim=" + chips[size_t(site - 1)]) << "sites in the order of discovery";
        EXPECT_EQ(m[3], site == 3 ? "заблокировано" : "выполнено") << l;
        devices.insert(m[2]);
    }
    EXPECT_EQ(devices.size(), 4u);
    // Every log line before the table is one site's whole line.
    const std::regex siteLine(R"(\[[1-4]\] (Kestro V 4\.0 .*|Программатор подключен\.|Загрузка файла .*|)"
                              R"(Программирование микросхемы\.|Верификация при 3\.6B|Операция выполнена\.|)"
                              R"(Запись невозможна по адресу: .*|Не записано байт: \d+))");
    for (auto l = lines.begin(); l != header; ++l)
        EXPECT_TRUE(std::regex_match(*l, siteLine)) << *l;
    for (int site = 1; site <= 4; ++site)
        EXPECT_EQ(std::count(lines.begin(), header, "[" + std::to_string(site) + "] Программатор подключен."), 1);
    for (size_t i : {0u, 1u, 3u})
        EXPECT_EQ(readBytes(chips[i]).size(), size_t(BlkSize)) << "programmed";

    // One journal line a site, written whole by the four workers, the chain intact.
    const Lines written = linesOf(journal);
    ASSERT_EQ(written.size(), 4u);
    std::set<std::string> recorded;
    for (const std::string& line : written) {
        JournalEntry e;
        ASSERT_TRUE(JournalEntry::fromJson(line, e)) << line;
        recorded.insert(e.device);
        EXPECT_EQ(e.result, e.device == "sim=" + chips[2] ? "problem" : "success");
    }
    EXPECT_EQ(recorded, devices);
    EXPECT_EQ(checkChain(test::readFile(journal)).state, JournalChain::State::Whole);

    // --summary: per image, three programmed and one blocked.
    const CliRun summary = run({"journal", "--summary", "--journal", journal});
    EXPECT_EQ(summary.status, ExitOk);
    const Lines s = summary.lines();
    ASSERT_EQ(s.size(), 2u) << summary.out;
    EXPECT_EQ(s[0], "SHA-256" + std::string(58, ' ') + "ЗАПИСАНО ОШИБКА ЗАБЛОКИРОВАНО НЕ ЧИСТАЯ ВСЕГО");
    Bytes slot(data);
    slot.resize(BlkSize, 0x00);
    EXPECT_TRUE(std::regex_match(s[1], std::regex(sha256Hex(slot.data(), slot.size()) + " +3 +0 +1 +0 +4"))) << s[1];

    // Again on the three good chips, now equal to the image, and a blank one: all succeed.
    fs::remove(chips[2]);
    const CliRun again = run({"program", "--all", "--journal", journal, img});
    EXPECT_EQ(again.status, ExitOk) << again.out << again.err;
    const Lines table = again.lines();
    EXPECT_EQ(std::count_if(table.begin(), table.end(),
                            [](const std::string& l) { return l.find(" выполнено ") != std::string::npos; }),
              4);
}

TEST_F(StationTest, AGangStoppedStopsEverySite)
{
    const std::string img = image("fw.bin", Bytes(BlkSize, 0x5A)); // every page to program
    const std::vector<std::string> chips = gangOf(4);
    CliOptions opt;
    std::atomic<int> events{0};
    opt.onEvents = [&] { // from one of the workers' threads, as a signal comes at any moment
        if (++events == 40)
#ifdef _WIN32
            StopSignals::onConsoleEvent(CTRL_C_EVENT);
#else
            std::raise(SIGINT);
#endif
    };
    const CliRun r = run({"program", "--all", img}, opt);
    EXPECT_EQ(r.status, ExitInterrupted) << r.out << r.err;
    const Lines lines = r.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(" прервано ") != std::string::npos; }),
              4)
        << r.out;
}

TEST_F(StationTest, AGangNeedsProgrammersAndNoDevice)
{
    const std::string img = image("fw.bin", Bytes(256, 0x5A));
    ::setenv("KESTRO_DRIVES", "", 1);
    const CliRun none = run({"program", "--all", img});
    EXPECT_EQ(none.status, ExitNoProgrammer);
    EXPECT_EQ(none.err, "kestro-cli: программатор не найден.\n");
    const CliRun both = run({"program", "--all", "--device", "sim=" + path("c"), img});
    EXPECT_EQ(both.status, ExitUsage);
    EXPECT_NE(both.err.find("--all и --device"), std::string::npos) << both.err;
}

// Lines written by many threads through their sites' streams never mix.
TEST(SiteOutput, LinesOfManySitesStayWhole)
{
    std::ostringstream out;
    std::mutex lock;
    std::vector<std::thread> sites;
    for (int s = 1; s <= 4; ++s)
        sites.emplace_back([&, s] {
            SiteOutput buf(out, lock, "[" + std::to_string(s) + "] ");
            std::ostream o(&buf);
            for (int i = 0; i < 500; ++i)
                o << "line " << i << " of site " << s << " " << std::string(size_t(i % 50), 'x') << '\n' << std::flush;
            o << "unterminated";
        });
    for (auto& t : sites)
        t.join();
    const Lines lines = splitLines(out.str());
    EXPECT_EQ(lines.size(), 4u * 501);
    const std::regex whole(R"(\[([1-4])\] (line \d+ of site \1 x*|unterminated))");
    for (const std::string& l : lines)
        EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

// ---- journal --summary ----

TEST(JournalSummary, CountsEachImagesProgrammingRuns)
{
    auto e = [](const std::string& sha, const std::string& op, const std::string& result, int blocked = 0) {
        JournalEntry x;
        x.sha256 = sha;
        x.operation = op;
        x.result = result;
        x.blocked = blocked;
        return x;
    };
    const std::vector<JournalEntry> entries{
        e("aa", "program", "success"),   e("aa", "program", "success"),     e("aa", "program", "problem", 3),
        e("aa", "program", "problem"),   e("aa", "program", "stopped"),     e("aa", "program", "not-blank"),
        e("aa", "verify", "success"),    e("aa", "dry-run", "problem", 2), e("bb", "program", "link-failed"),
        e("bb", "read", "success"),
    };
    const std::vector<ImageTally> t = tallyByImage(entries);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].sha256, "aa");
    EXPECT_EQ((std::vector<int>{t[0].passed, t[0].failed, t[0].blocked, t[0].notBlank}), (std::vector<int>{2, 2, 1, 1}));
    EXPECT_EQ((std::vector<int>{t[1].passed, t[1].failed, t[1].blocked, t[1].notBlank}), (std::vector<int>{0, 1, 0, 0}));
    EXPECT_EQ(summaryTable(t), "SHA-256 ЗАПИСАНО ОШИБКА ЗАБЛОКИРОВАНО НЕ ЧИСТАЯ ВСЕГО\n"
                               "aa             2      2             1         1     6\n"
                               "bb             0      1             0         0     1\n");
}

} // namespace
