// Serial numbers under every fault: a range's last number handed out once, numbers whose bytes
// would read as a blank place refused, a job's counter made by job create and a missing one
// refused, numbers taken recorded until their chips end (a killed run leaves its number listed by
// job status), the counter's lock waited for a limited time and given up on a stop request; and a
// gang whose site cannot be started.
#include "support/CliFixture.h"
#include "cli/Serial.h"
#include "cli/SmallFiles.h"
#include "ops/Journal.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

struct SerialTest : CliTest {
    // The user's journal's lines.
    std::vector<JournalEntry> journal() const
    {
        std::vector<JournalEntry> out;
        for (const std::string& line : splitLines(test::readFile(path("state") + "/kestro/journal.jsonl"))) {
            JournalEntry e;
            EXPECT_TRUE(JournalEntry::fromJson(line, e)) << line;
            out.push_back(e);
        }
        return out;
    }
    std::string text(const std::string& name) const { return test::readFile(path(name)); }
    static bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
    // A job on a whole-chip image (every page to program) whose serial's place at 0x400 is blank.
    std::string serialJob(const std::string& name, const std::string& serial)
    {
        Bytes data(BlkSize, 0x5A);
        std::fill(data.begin() + 0x400, data.begin() + 0x410, 0x00);
        const std::string img = imageFile(name + ".bin", data);
        const CliRun made = run({"job", "create", "-o", path(name), "--serial", serial, "--quiet", img});
        EXPECT_EQ(made.status, ExitOk) << made.err;
        return path(name);
    }
};

SerialSettings settingsOf(const std::string& text)
{
    SerialSettings s;
    std::string error;
    EXPECT_TRUE(SerialSettings::parse(text, s, error)) << text << ": " << error;
    return s;
}

// ---- The end of a range ----

// Each range's numbers up to its last, each once and on the step; then the range is exhausted and
// every further take refused without changing the file; the last number given back is taken once
// more. At 2^64 - 1 (the top of le/be 8, dec 20, hex 16 and bcd 10 alike) and at the top of
// shorter fields.
TEST_F(SerialTest, TheLastNumberOfARangeIsHandedOutOnce)
{
    constexpr uint64_t Top = UINT64_MAX;
    const struct {
        const char* settings;
        std::vector<uint64_t> numbers; // every number the range still has, in order
    } cases[] = {
        {"0:8:18446744073709551614:1:le", {Top - 1, Top}},
        {"0:8:18446744073709551614:1:be", {Top - 1, Top}},
        {"0:20:18446744073709551614:1:dec", {Top - 1, Top}},
        {"0:16:18446744073709551614:1:hex", {Top - 1, Top}},
        {"0:10:18446744073709551614:1:bcd", {Top - 1, Top}},
        {"0:8:18446744073709551612:2:le", {Top - 3, Top - 1}}, // Top is off the step
        {"0:8:18446744073709551613:2:be", {Top - 2, Top}},
        {"0:8:5:18446744073709551615:le", {5}},                 // the step alone passes 2^64
        {"0:1:250:3:le", {250, 253}},                           // 256 does not fit
        {"0:2:9990:5:bcd", {9990, 9995}},
        {"0:3:997:1:dec", {997, 998, 999}},
        {"0:2:253:1:hex", {253, 254, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        const SerialSettings settings = settingsOf(c.settings);
        const std::string file = path("range.serial");
        fs::remove(file);
        const SerialCounter counter(file);
        std::string error;
        for (uint64_t expected : c.numbers) {
            uint64_t n = 0;
            ASSERT_TRUE(counter.take(settings, n, error)) << error;
            EXPECT_EQ(n, expected);
            uint64_t back = 0;
            EXPECT_TRUE(settings.decode(settings.bytes(n), back) && back == n);
            if (n != c.numbers.back()) {
                ASSERT_TRUE(counter.finished(settings, n, error)) << error;
            }
        }
        SerialCounter::Status status;
        ASSERT_TRUE(counter.status(settings, status, error)) << error;
        EXPECT_TRUE(status.exhausted);
        EXPECT_EQ(status.taken, std::vector<uint64_t>{c.numbers.back()});
        const std::string exhausted = test::readFile(file);
        for (int again = 0; again < 2; ++again) {
            uint64_t n = 0;
            error.clear();
            EXPECT_FALSE(counter.take(settings, n, error)) << "took " << n;
            EXPECT_TRUE(contains(error, "серийные номера исчерпаны")) << error;
            EXPECT_TRUE(contains(error, file)) << error;
            EXPECT_FALSE(counter.peek(settings, n, error));
        }
        EXPECT_EQ(test::readFile(file), exhausted) << "a refused take changes nothing";
        // The last one, taken for a chip that was never written to, comes back once.
        ASSERT_TRUE(counter.giveBack(settings, c.numbers.back(), error)) << error;
        uint64_t n = 0;
        ASSERT_TRUE(counter.take(settings, n, error)) << error;
        EXPECT_EQ(n, c.numbers.back());
        ASSERT_TRUE(counter.finished(settings, n, error)) << error;
        EXPECT_FALSE(counter.take(settings, n, error));
        ASSERT_TRUE(counter.status(settings, status, error)) << error;
        EXPECT_TRUE(status.exhausted && status.taken.empty() && status.free.empty());
    }
}

// ---- Numbers that read as blank ----

// A number whose bytes are all 0x00 cannot be told from the blank place: START 0 in le, be and bcd
// is refused when the settings are read (job create, --serial, the job's own field); in dec and
// hex 0 is written as '0' characters.
TEST_F(SerialTest, ANumberWhoseBytesAreAllZeroIsRefused)
{
    const struct {
        const char* settings;
        bool refused;
    } cases[] = {
        {"0:4:0", true}, {"0:4:0:1:le", true}, {"0:4:0:7:be", true}, {"0:2:0:1:bcd", true}, {"0:8:0:le", true},
        {"0:4:0:1:dec", false}, {"0:4:0:1:hex", false}, {"0:4:1:1:le", false}, {"0:2:1:1:bcd", false},
    };
    for (const auto& c : cases) {
        SerialSettings s;
        std::string error;
        EXPECT_EQ(SerialSettings::parse(c.settings, s, error), !c.refused) << c.settings;
        if (c.refused) {
            EXPECT_TRUE(contains(error, "одни байты 0x00") && contains(error, c.settings)) << error;
        }
    }
    const std::string img = imageFile("fw.bin", Bytes(256, 0x5A));
    const CliRun job = run({"job", "create", "-o", path("z.kjob"), "--serial", "100:4:0:1:be", "--quiet", img});
    EXPECT_EQ(job.status, ExitUsage);
    EXPECT_TRUE(contains(job.err, "начальный номер 0 в формате be - одни байты 0x00")) << job.err;
    EXPECT_FALSE(fs::exists(path("z.kjob")));
    EXPECT_FALSE(fs::exists(path("z.kjob.serial")));
    const CliRun program = run({"program", "--serial", "100:2:0:1:bcd", "--quiet", img});
    EXPECT_EQ(program.status, ExitUsage);
    EXPECT_TRUE(contains(program.err, "одни байты 0x00")) << program.err;
    EXPECT_FALSE(fs::exists(chip)) << "the chip is not touched";
}

// ---- The job's counter ----

// job create makes the counter; a job made again under its name keeps it. A counter missing later
// (deleted, the job copied without it) is refused, naming the file, before the chip is touched:
// starting again would give numbers already in chips and in the journal.
TEST_F(SerialTest, JobCreateMakesTheCounterAndAMissingOneIsRefused)
{
    const std::string job = serialJob("s.kjob", "400:4:1000:1:dec");
    EXPECT_EQ(text("s.kjob.serial"), "1000\n");
    ASSERT_EQ(run({"program", "--job", job, "--quiet"}).status, ExitOk);
    EXPECT_EQ(text("s.kjob.serial"), "1001\n");

    // Made again (a new image, the same line): the numbers go on.
    const CliRun again = run({"job", "create", "-o", job, "--serial", "400:4:1000:1:dec", "--quiet", path("s.kjob.bin")});
    EXPECT_EQ(again.status, ExitOk) << again.err;
    EXPECT_TRUE(contains(again.out, "Счётчик серийных номеров " + job + ".serial уже был и сохранён: следующий номер 1001"))
        << again.out;
    EXPECT_EQ(text("s.kjob.serial"), "1001\n");

    fs::remove(job + ".serial");
    fs::remove(chip);
    const CliRun missing = run({"program", "--job", job, "--quiet"});
    EXPECT_EQ(missing.status, ExitUsage);
    EXPECT_TRUE(contains(missing.err, "файл серийных номеров " + job + ".serial не найден")) << missing.err;
    EXPECT_TRUE(contains(missing.err, "микросхема не затронута")) << missing.err;
    EXPECT_FALSE(fs::exists(chip));
    EXPECT_FALSE(fs::exists(job + ".serial")) << "not made again";
    EXPECT_EQ(run({"program", "--job", job, "--dry-run", "--quiet"}).status, ExitUsage);
    const CliRun status = run({"job", "status", job});
    EXPECT_EQ(status.status, ExitUsage);
    EXPECT_TRUE(contains(status.err, job + ".serial не найден")) << status.err;

    // Without a job there is no job create: the counter beside the image starts at START.
    const std::string img = path("s.kjob.bin");
    ASSERT_EQ(run({"program", "--serial", "400:4:5:1:dec", "--quiet", img}).status, ExitOk);
    EXPECT_EQ(text("s.kjob.bin.serial"), "6\n");
}

// A number is recorded as taken before the chip is touched and stays recorded until its chip
// ends: programmed, failed, or the number given back. A run killed in between leaves it in the
// counter, where job status lists it (exit status 1); it is never handed out again. The file
// holds only the numbers still outstanding, and one written by an older program is read.
TEST_F(SerialTest, ANumberTakenIsRecordedUntilItsChipEnds)
{
    const SerialSettings settings = settingsOf("0:4:1000:1:dec");
    const SerialCounter counter(path("unit.serial"));
    std::string error;
    uint64_t n = 0, m = 0;
    ASSERT_TRUE(counter.take(settings, n, error)) << error;
    EXPECT_EQ(text("unit.serial"), "1001\ntaken 1000\n");
    ASSERT_TRUE(counter.take(settings, m, error)) << error;
    EXPECT_EQ(text("unit.serial"), "1002\ntaken 1000 1001\n");
    ASSERT_TRUE(counter.giveBack(settings, n, error)) << error;
    EXPECT_EQ(text("unit.serial"), "1002\nfree 1000\ntaken 1001\n");
    ASSERT_TRUE(counter.finished(settings, m, error)) << error;
    EXPECT_EQ(text("unit.serial"), "1002\nfree 1000\n");
    ASSERT_TRUE(counter.giveBack(settings, m, error)) << error; // ended: not given back any more
    EXPECT_EQ(text("unit.serial"), "1002\nfree 1000\n");
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(counter.take(settings, n, error)) << error;
        ASSERT_TRUE(counter.finished(settings, n, error)) << error;
    }
    EXPECT_EQ(text("unit.serial"), "1051\n") << "no line a chip";
    test::writeFile(path("unit.serial"), "1005\nfree 1002\n"); // an older program's file
    ASSERT_TRUE(counter.take(settings, n, error)) << error;
    EXPECT_EQ(n, 1002u);
    EXPECT_EQ(text("unit.serial"), "1005\ntaken 1002\n");

#ifndef _WIN32
    const std::string job = serialJob("k.kjob", "400:4:1000:1:dec");
    // A station killed while its chip is being programmed: no journal line, no supply-off.
    const pid_t pid = ::fork();
    if (pid == 0) {
        CliOptions opt;
        int events = 0;
        opt.onEvents = [&] {
            if (++events == 30)
                ::kill(::getpid(), SIGKILL);
        };
        std::ostringstream out, err;
        runCli({"program", "--job", job, "--quiet"}, out, err, opt);
        ::_exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(text("k.kjob.serial"), "1001\ntaken 1000\n");
    const CliRun status = run({"job", "status", job});
    EXPECT_EQ(status.status, ExitProblem);
    EXPECT_EQ(status.lines(), (Lines{"Задание " + job + ": серийные номера 00400:4:1000:1:dec, счётчик " + job + ".serial",
                                     "Следующий номер: 1001", "Возвращённые номера (будут выданы снова): нет",
                                     "Взятые номера без итога (их запуск не закончился: записан ли номер в "
                                     "микросхему, неизвестно): 1000"}));
    // The next chip gets the next number; 1000 stays listed.
    fs::remove(chip);
    const CliRun next = run({"program", "--job", job, "--quiet"});
    EXPECT_EQ(next.status, ExitOk) << next.err;
    EXPECT_TRUE(contains(next.out, "Серийный номер: 1001\n")) << next.out;
    EXPECT_EQ(text("k.kjob.serial"), "1002\ntaken 1000\n");
    // A chip refused before any page gives its number back.
    test::writeFile(chip, std::string(BlkSize, '\xFF'));
    EXPECT_EQ(run({"program", "--job", job, "--quiet"}).status, ExitProblem);
    EXPECT_EQ(text("k.kjob.serial"), "1002\ntaken 1000\n");
    EXPECT_EQ(journal().back().serial, "");
#endif
}

// ---- The counter's lock ----

// Another program holding the counter's lock costs at most the wait, and a stop request (Ctrl-C,
// SIGTERM, SIGHUP) ends the wait at once; the message names the file, the chip is not touched.
TEST_F(SerialTest, ACounterFileThatCouldRepeatANumberIsRefusedAsDamaged)
{
    // Edited by hand or damaged: each of these would hand a number out twice or one that does
    // not fit its place. Refused, naming the file, and left as it was.
    const SerialSettings settings = settingsOf("0:2:10:1:dec");
    const struct {
        const char* file;
        const char* why;
    } cases[] = {
        {"20\nfree 25\n", "не меньше следующего"},
        {"20\ntaken 20\n", "не меньше следующего"},
        {"20\nfree 12 12\n", "записан дважды"},
        {"20\nfree 12\ntaken 12\n", "записан дважды"},
        {"200\nfree 150\n", "не помещается"},
    };
    const SerialCounter counter(path("unit.serial"));
    for (const auto& c : cases) {
        test::writeFile(path("unit.serial"), c.file);
        std::string error;
        uint64_t n = 0;
        EXPECT_FALSE(counter.take(settings, n, error)) << c.file << " gave " << n;
        EXPECT_NE(error.find(path("unit.serial")), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_EQ(text("unit.serial"), c.file);
    }
}

TEST_F(SerialTest, TheLockWaitIsLimitedAndEndsOnAStop)
{
    EXPECT_EQ(SerialCounter::LockWaitMs, 10000);
    const SerialSettings settings = settingsOf("0:4:1:1:le");
    const std::string file = path("held.serial");
    FileLock holder;
    std::string error;
    ASSERT_TRUE(holder.acquire(file + ".lock", error)) << error;
    SerialCounter counter(file);
    counter.setLockWait(300);
    uint64_t n = 0;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(counter.take(settings, n, error));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(contains(error, "файл серийных номеров " + file + ": блокировка " + file + ".lock: занят другой "
                                "программой дольше 300 мс"))
        << error;
    EXPECT_FALSE(fs::exists(file));

#ifndef _WIN32
    const std::string job = serialJob("l.kjob", "400:4:1:1:le");
    FileLock jobHolder;
    ASSERT_TRUE(jobHolder.acquire(job + ".serial.lock", error)) << error;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        // A signal that comes before the run listens is let pass here, not fatal.
        struct sigaction quiet {}, before {};
        quiet.sa_handler = [](int) {};
        sigemptyset(&quiet.sa_mask);
        sigaction(sig, &quiet, &before);
        std::atomic<bool> done{false};
        std::thread asker([&] {
            // Asked again and again (as an impatient operator does) until the run gives up, or for
            // 15 s, after which the lock is let go so that a run that ignores the stop ends.
            for (int i = 0; i < 300 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::raise(sig);
            }
        });
        started = std::chrono::steady_clock::now();
        const CliRun r = run({"program", "--job", job, "--quiet"});
        done = true;
        asker.join();
        sigaction(sig, &before, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_TRUE(contains(r.err, "файл серийных номеров " + job + ".serial: блокировка " + job +
                                        ".serial.lock: ожидание блокировки прервано остановкой: микросхема не затронута"))
            << r.err;
        EXPECT_FALSE(fs::exists(chip));
    }
    EXPECT_EQ(text("l.kjob.serial"), "1\n");
#endif
}

// ---- The gang ----

// A site whose worker thread cannot be made (the process limit reached) fails, and so do the
// sites after it; those already started are stopped at their next page, each switching its
// supply off and writing its journal line; the table and the exit status say so; numbers taken
// are all accounted for.
TEST_F(SerialTest, AGangSiteThatCannotStartFailsAndStopsTheOthers)
{
    const std::string job = serialJob("g.kjob", "400:2:7:1:be");
    std::vector<std::string> chips;
    std::string drives;
    for (int i = 1; i <= 4; ++i) {
        chips.push_back(path("site" + std::to_string(i) + ".chip"));
        drives += (i > 1 ? std::string(1, DriveListSeparator) : "") + "sim=" + chips.back();
    }
    CliFixture::drives(drives);
    const struct {
        int failing;       // the site whose thread cannot be made
        Lines results;     // the table's result column
    } cases[] = {
        {3, {"прервано", "прервано", "не запущено", "не запущено"}},
        {1, {"не запущено", "не запущено", "не запущено", "не запущено"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        for (const std::string& f : chips)
            fs::remove(f);
        fs::remove(path("state") + "/kestro/journal.jsonl");
        std::mutex lock;
        std::map<std::thread::id, int> events; // a site's worker: its event dispatches
        auto programming = [&] {
            const std::lock_guard<std::mutex> hold(lock);
            return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.second >= 20; });
        };
        std::atomic<bool> failed{false};
        CliOptions opt;
        opt.onEvents = [&] {
            int seen = 0;
            {
                const std::lock_guard<std::mutex> hold(lock);
                seen = ++events[std::this_thread::get_id()];
            }
            // A site programming holds here until the failing site's thread was refused, so that
            // it is still programming when the gang stops it.
            if (seen == 20) {
                for (int i = 0; i < 2000 && !failed; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        };
        opt.startingSite = [&](int site) {
            if (site != c.failing)
                return;
            // Every site before it is programming by now.
            for (int i = 0; i < 2000 && programming() < site - 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            failed = true;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        };
        const CliRun r = run({"program", "--job", job, "--all", "--quiet"}, opt);
        EXPECT_EQ(r.status, ExitNoProgrammer) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "[" + std::to_string(c.failing) + "] kestro-cli: место " +
                                        std::to_string(c.failing) + " (sim=" + chips[size_t(c.failing - 1)] +
                                        ") не запущено: поток не создан"))
            << r.err;
        const Lines lines = r.lines();
        const auto header =
            std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("МЕСТО", 0) == 0; });
        ASSERT_EQ(lines.end() - header, 5) << r.out;
        Lines results;
        for (auto row = header + 1; row != lines.end(); ++row) {
            std::istringstream words(*row);
            std::string site, device, serial, result, more;
            words >> site >> device >> serial >> result >> more;
            results.push_back(more == "запущено" ? result + " " + more : result);
        }
        EXPECT_EQ(results, c.results) << r.out;
        // Each site started wrote its line, as stopped; the others touched nothing.
        const auto written = journal();
        EXPECT_EQ(written.size(), size_t(c.failing - 1));
        for (const JournalEntry& e : written)
            EXPECT_EQ(e.result, "stopped") << e.device;
        for (size_t i = size_t(c.failing - 1); i < chips.size(); ++i) {
            const Bytes onChip = readFile(chips[i]); // made blank by discovery, if at all
            EXPECT_TRUE(std::all_of(onChip.begin(), onChip.end(), [](uint8_t b) { return b == 0; })) << chips[i];
        }
        for (int site = 1; site < c.failing; ++site)
            EXPECT_TRUE(contains(r.out, "[" + std::to_string(site) + "] Операция прервана.\n")) << r.out;
        // No number is left outstanding.
        const CliRun status = run({"job", "status", job});
        EXPECT_EQ(status.status, ExitOk) << status.out;
    }
}

} // namespace
