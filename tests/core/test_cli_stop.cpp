// Ways to end a run of kestro-cli: Ctrl-C, every signal that would end the process, Ctrl-Z, a
// closed console on Windows, a reader that goes away; each stops the pass and switches the supply
// off. And the progress line, shown on a terminal only.
#include "support/CliFixture.h"

#include <ext/stdio_filebuf.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// ---- Ctrl-C ----

struct InterruptCase {
    const char* name;
    std::vector<std::string> args; // the image file is appended for program
    int raiseAtPage;               // SIGINT while this page of a chip read is delivered, or
    int raiseAtProgrammedPage;     // while this page is being programmed
    Lines tail;
};

TEST_F(CliTest, CtrlCStopsThePassAndSwitchesTheSupplyOff)
{
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0xFF));
    const std::string out = path("read.bin");
    const InterruptCase cases[] = {
        {"read", {"read", "-o", out}, 20, -1, {"Чтение.", "Операция прервана."}},
        // The first differing byte already ends the pass; its count is still reported.
        {"verify", {"verify", f}, 0, -1,
         {"Верификация.", "Oшибка сравнения по адресу: 00000: 11111111 (микросхема 00000000)", "Операция прервана.", "Несовпадений: 1"}},
        {"program", {"program", f}, -1, 5, {"Программирование микросхемы.", "Операция прервана."}},
    };
    for (const auto& c : cases) {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        model->onStreamRead = [&](int page) {
            if (page == c.raiseAtPage)
                requestStop(SIGINT);
        };
        model->onCommand = [&](const sim::DeviceModel::Command& cmd) {
            if (cmd.code == CmdPrgPage && cmd.page == c.raiseAtProgrammedPage)
                requestStop(SIGINT);
        };
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run(c.args, opt);
        EXPECT_EQ(r.status, ExitInterrupted) << c.name;
        Lines expected{Banner, Found};
        if (std::string(c.name) != "read")
            expected.push_back("Загрузка файла " + f);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(r.lines(), expected) << c.name;
        EXPECT_EQ(model->supplyLevel(), 0) << c.name;
        EXPECT_EQ(model->commands().back().code, CmdPowerOff) << c.name;
        if (std::string(c.name) == "read") {
            EXPECT_FALSE(fs::exists(out)) << "an interrupted read saves nothing";
        }
        if (std::string(c.name) == "program") {
            // The pass ended after the page in progress; no verify pass followed.
            const auto chipNow = model->chip();
            EXPECT_EQ(chipNow[5 * PageSize], 0xFF);
            EXPECT_EQ(chipNow[6 * PageSize], 0x00);
            const auto& cmds = model->commands();
            const auto lastProgram = std::find_if(cmds.rbegin(), cmds.rend(), [](auto& x) { return x.code == CmdPrgPage; });
            const auto lastRead = std::find_if(cmds.rbegin(), cmds.rend(), [](auto& x) { return x.code == CmdRdChip; });
            ASSERT_NE(lastProgram, cmds.rend());
            EXPECT_EQ(lastProgram->page, 5);
            EXPECT_GT(lastRead - cmds.rbegin(), lastProgram - cmds.rbegin()) << "no verify pass after the stop";
        }
    }
}

TEST_F(CliTest, CtrlCFromAnEventDispatchReachesTheSession)
{
    // A raise from within the host's own event dispatch, as a terminal's SIGINT arrives between
    // two pages.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    int events = 0;
    CliOptions opt;
    opt.catalog = &catalog;
    opt.onEvents = [&] {
        if (++events == 40)
            requestStop(SIGINT);
    };
    const CliRun r = run({"read", "-o", path("o.bin")}, opt);
    EXPECT_EQ(r.status, ExitInterrupted);
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Операция прервана."}));
    EXPECT_EQ(model->supplyLevel(), 0);
    EXPECT_LT(model->readsServed(), 60) << "the pass ended soon after the interrupt";
}

TEST_F(CliTest, EveryWayToEndTheProcessActsAsStop)
{
    // During a read: the pass ends, the supply goes off, the status names the signal. A repeated
    // Ctrl-C is a Stop too (a handler reset after the first one would kill this test).
#ifdef _WIN32
    // Ctrl-Break (149), three Ctrl-C; a closed console is below.
    const std::pair<std::vector<int>, int> cases[] = {{{SIGTERM}, 128 + SIGBREAK}, {{SIGINT, SIGINT, SIGINT}, ExitInterrupted}};
#else
    const std::pair<std::vector<int>, int> cases[] = {
        {{SIGTERM}, 128 + SIGTERM}, {{SIGHUP}, 128 + SIGHUP}, {{SIGINT, SIGINT, SIGINT}, ExitInterrupted}};
#endif
    for (const auto& [signals, status] : cases) {
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        model->onStreamRead = [&signals = signals](int page) {
            if (page == 20)
                for (int sig : signals)
                    requestStop(sig);
        };
        CliOptions opt;
        opt.catalog = &catalog;
        const CliRun r = run({"read", "-o", path("o.bin")}, opt);
        EXPECT_EQ(r.status, status) << signals[0];
        EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Операция прервана."})) << signals[0];
        EXPECT_EQ(model->commands().back().code, CmdPowerOff) << signals[0];
        EXPECT_EQ(model->supplyLevel(), 0) << signals[0];
        EXPECT_LT(model->readsServed(), 30) << signals[0];
        EXPECT_FALSE(fs::exists(path("o.bin")));
    }
}

#ifndef _WIN32
// Every other signal that would end the process acts as Stop as well, in a chip read and in a
// programming pass: the supply goes off, the status is 128 + the signal. SIGTRAP and SIGSYS
// count when sent (raise, kill), not when the kernel makes them for an instruction.
TEST_F(CliTest, EverySignalThatWouldEndTheProcessIsAStop)
{
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0xFF));
    const int signals[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ,  SIGXCPU, SIGVTALRM, SIGPROF,
                           SIGIO,   SIGPWR,  SIGSTKFLT, SIGABRT, SIGTRAP, SIGSYS,  SIGRTMIN,  SIGRTMAX};
    for (const int sig : signals) {
        for (const bool program : {false, true}) {
            const std::string where = std::string(strsignal(sig)) + (program ? " program" : " read");
            TestCatalog catalog;
            auto model = catalog.addProgrammer(1);
            model->onStreamRead = [&](int page) {
                if (!program && page == 20)
                    std::raise(sig);
            };
            model->onCommand = [&](const sim::DeviceModel::Command& cmd) {
                if (program && cmd.code == CmdPrgPage && cmd.page == 5)
                    std::raise(sig);
            };
            CliOptions opt;
            opt.catalog = &catalog;
            const CliRun r = run(program ? std::vector<std::string>{"program", f}
                                         : std::vector<std::string>{"read", "-o", path("o.bin")},
                                 opt);
            EXPECT_EQ(r.status, 128 + sig) << where;
            EXPECT_EQ(r.lines().back(), "Операция прервана.") << where;
            EXPECT_EQ(model->supplyLevel(), 0) << where;
            EXPECT_EQ(model->commands().back().code, CmdPowerOff) << where;
            if (program)
                EXPECT_EQ(model->chip()[6 * PageSize], 0x00) << where << ": the pass ended at its page";
            else
                EXPECT_LT(model->readsServed(), 30) << where;
        }
        // The run is over: the signal's own action is back.
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << strsignal(sig);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// A breakpoint the program itself hits is not a Stop sent from outside: SIGTRAP from the kernel
// keeps its own action (in a child process, which it ends).
TEST_F(CliTest, TheKernelsOwnTrapKeepsItsAction)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        TestCatalog catalog;
        auto model = catalog.addProgrammer(1);
        model->onStreamRead = [](int page) {
            if (page == 20)
                asm volatile("int3");
        };
        CliOptions opt;
        opt.catalog = &catalog;
        ::_exit(run({"read", "-o", path("o.bin")}, opt).status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTRAP) << status;
}
#endif

// A signal the caller had ignored (nohup's SIGHUP) stays ignored: the operation goes on.
TEST_F(CliTest, ASignalIgnoredAtTheStartStaysIgnored)
{
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    model->onStreamRead = [&](int page) {
        if (page == 20)
            std::raise(SIGHUP);
    };
    CliOptions opt;
    opt.catalog = &catalog;
    std::signal(SIGHUP, SIG_IGN);
    const CliRun r = run({"read", "-o", path("o.bin")}, opt);
    std::signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(r.status, ExitOk) << r.err;
    EXPECT_EQ(r.lines().back(), "Сохранение файла " + path("o.bin"));
    EXPECT_EQ(readFile(path("o.bin")).size(), MSize);
}

// Ctrl-Z (SIGTSTP) during a pass: the process is not stopped with the supply on. The pass goes
// on to its end and the process stops once the supply is off; after SIGCONT it ends as usual.
// In a child process, in a process group of its own (an orphaned group would not be stopped).
TEST_F(CliTest, CtrlZStopsTheProcessOnlyOnceTheSupplyIsOff)
{
    for (const bool program : {false, true}) {
        const std::string f = imageFile("image.bin", Bytes(BlkSize, 0x11));
        int commands[2];
        ASSERT_EQ(::pipe(commands), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(commands[0]);
            ::setpgid(0, 0);
            TestCatalog catalog;
            auto model = catalog.addProgrammer(1);
            model->onStreamRead = [&](int page) {
                if (!program && page == 20)
                    std::raise(SIGTSTP);
            };
            model->onCommand = [&](const sim::DeviceModel::Command& cmd) {
                // Every command the programmer gets, told to the test as it comes.
                const char code = char(cmd.code);
                (void)!::write(commands[1], &code, 1);
                if (program && cmd.code == CmdPrgPage && cmd.page == 5)
                    std::raise(SIGTSTP);
            };
            CliOptions opt;
            opt.catalog = &catalog;
            const CliRun r = run(program ? std::vector<std::string>{"program", f}
                                         : std::vector<std::string>{"read", "-o", path("o.bin")},
                                 opt);
            ::_exit(r.status);
        }
        ::close(commands[1]);
        int status = 0;
        pid_t got = 0;
        for (int i = 0; i < 3000 && (got = ::waitpid(pid, &status, WUNTRACED | WNOHANG)) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(got, pid) << "the child neither stopped nor ended";
        ASSERT_TRUE(WIFSTOPPED(status)) << (program ? "program" : "read") << ": status " << status;
        // Stopped: everything it sent is in the pipe, the supply-off last.
        std::string sent;
        char buf[4096];
        ::fcntl(commands[0], F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(commands[0], buf, sizeof buf)) > 0;)
            sent.append(buf, size_t(n));
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(uint8_t(sent.back()), CmdPowerOff) << (program ? "program" : "read");
        ::kill(pid, SIGCONT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(commands[0]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), ExitOk) << "Ctrl-Z is no Stop: the operation ran to its end";
    }
}
#endif


#ifdef _WIN32
// Windows ends the process as soon as the handler of a closed console returns: it returns only
// once the run has stopped and switched the supply off.
TEST_F(CliTest, AClosedConsoleWaitsForTheSupplyOff)
{
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    std::thread console;
    int supplyAtReturn = -1, lastCommandAtReturn = -1;
    model->onStreamRead = [&](int page) {
        if (page != 20)
            return;
        console = std::thread([&] {
            EXPECT_TRUE(StopSignals::onConsoleEvent(CTRL_CLOSE_EVENT));
            supplyAtReturn = model->supplyLevel();
            lastCommandAtReturn = model->commands().back().code;
        });
        // Windows runs the handler on a thread of its own; the page goes on once it has been called.
        while (!StopSignals::requested())
            std::this_thread::yield();
    };
    CliOptions opt;
    opt.catalog = &catalog;
    const CliRun r = run({"read", "-o", path("o.bin")}, opt);
    ASSERT_TRUE(console.joinable());
    console.join();
    EXPECT_EQ(r.status, 129) << "a hang-up, as SIGHUP";
    EXPECT_EQ(r.lines(), (Lines{Banner, Found, "Чтение.", "Операция прервана."}));
    EXPECT_EQ(supplyAtReturn, 0);
    EXPECT_EQ(lastCommandAtReturn, CmdPowerOff);
    EXPECT_FALSE(fs::exists(path("o.bin")));
}

// A run that does not end (a programmer that no longer answers) holds the closed console's
// handler no longer than Windows waits for it (5 seconds), and the console (where there is one)
// is given back as the tool found it before the process ends.
TEST(StopSignalsConsole, AClosedConsoleIsLetGoInTimeAndGivenBack)
{
    const bool hasConsole = ::GetConsoleOutputCP() != 0 || ::AllocConsole();
    const UINT before = ::GetConsoleOutputCP();
    if (hasConsole) {
        ASSERT_TRUE(::SetConsoleOutputCP(866));
        console::prepare();
        EXPECT_EQ(::GetConsoleOutputCP(), UINT(CP_UTF8));
    }
    {
        StopSignals running; // a run that is never over
        const auto from = std::chrono::steady_clock::now();
        EXPECT_TRUE(StopSignals::onConsoleEvent(CTRL_CLOSE_EVENT));
        const auto waited = std::chrono::steady_clock::now() - from;
        EXPECT_LT(waited, std::chrono::milliseconds(4500));
        EXPECT_GE(waited, std::chrono::milliseconds(StopSignals::CloseWaitMs - 100)) << "it did wait for the run";
        EXPECT_EQ(StopSignals::requested(), 129);
    }
    if (!hasConsole) {
        std::printf("[ SKIPPED  ] the console's code page: no console here\n");
        return;
    }
    EXPECT_EQ(::GetConsoleOutputCP(), 866u) << "the code page the console had";
    console::restore(); // again: nothing more to give back
    EXPECT_EQ(::GetConsoleOutputCP(), 866u);
    ::SetConsoleOutputCP(before);
}
#endif

#ifndef _WIN32 // a pipe without its reader and SIGPIPE
TEST_F(CliTest, AReaderThatGoesAwayStopsTheOperation)
{
    // `kestro-cli program ... | head -0`: the first line cannot be written. SIGPIPE must not end
    // the process with the supply on; the failed write stops the operation before any page.
    TestCatalog catalog;
    auto model = catalog.addProgrammer(1);
    CliOptions opt;
    opt.catalog = &catalog;
    const std::string f = imageFile("image.bin", Bytes(BlkSize, 0xFF));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    int status;
    {
        __gnu_cxx::stdio_filebuf<char> buf(fds[1], std::ios::out);
        std::ostream out(&buf);
        std::ostringstream err;
        status = runCli({"program", f}, out, err, opt);
        // What the stream still holds is written once more when it goes; kestro-cli's main
        // ignores SIGPIPE for that, this test does the same.
        std::signal(SIGPIPE, SIG_IGN);
    }
    std::signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(status, 128 + SIGPIPE);
    int programs = 0;
    for (auto& c : model->commands())
        programs += c.code == CmdPrgPage;
    EXPECT_EQ(programs, 0);
    EXPECT_EQ(model->chip(), (std::array<uint8_t, sim::ChipSize>{}));
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    EXPECT_EQ(model->supplyLevel(), 0);
}

#endif

TEST_F(CliTest, ProgressLineOnATerminalOnly)
{
    TestCatalog catalog;
    catalog.addProgrammer(1);
    CliOptions opt;
    opt.catalog = &catalog;
    std::ostringstream progress;
    opt.progress = &progress;
    const CliRun r = run({"read", "-o", path("o.bin")}, opt);
    EXPECT_EQ(r.status, ExitOk);
    const std::string p = progress.str();
    EXPECT_NE(p.find("Чтение:   0%"), std::string::npos) << p;
    EXPECT_NE(p.find("Чтение: 100%"), std::string::npos) << p;
    EXPECT_EQ(p.substr(p.size() - 4), "\r\x1b[K") << "the line is gone at the end";
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << "nothing of it in the log";
    opt.progress = nullptr;
    EXPECT_EQ(run({"read", "-o", path("o.bin")}, opt).err, "");
}

} // namespace
