// kestro-cli against kestro-sim: the command line on a real block device.
#include "support/ChildProcess.h"
#include "support/SimProcess.h"
#include "link/DriveCatalog.h"

#include <algorithm>
#include <fstream>
#include <set>

namespace {

const std::string CliBinary = KESTRO_BIN_DIR "/kestro-cli";

// Runs kestro-cli with KESTRO_DRIVES; its exit status and standard output.
std::pair<int, std::string> cli(const std::string& drives, const std::string& args)
{
    const auto r = kestro::test::runCommand("KESTRO_DRIVES='" + drives + "' NO_COLOR=1 '" + CliBinary + "' " + args);
    return {r.status, r.out};
}

using CliOnSimFixture = SimFixture;

TEST(CliOnSim, ProgramVerifyReadThroughTheBlockDevice)
{
    if (::geteuid() != 0 || !exists("/dev/fuse") || !exists("/dev/loop-control"))
        GTEST_SKIP() << "kestro-sim needs root, /dev/fuse and /dev/loop-control";
    if (!exists(SimBinary) || !exists(CliBinary))
        GTEST_SKIP() << "kestro-sim or kestro-cli was not built";
    TempDir tmp;
    SimProcess sim(tmp.path + "/chip.bin", tmp.path + "/work");
    const std::string dev = sim.nextDevice();
    ASSERT_FALSE(dev.empty()) << sim.errors();

    const std::string image = tmp.path + "/image.bin";
    writeChipFile(image, randomBytes(0x30000, 21));
    auto [rc, out] = cli(dev, "detect");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Программатор подключен.\n"), std::string::npos);

    std::tie(rc, out) = cli(dev, "program --slot 2 '" + image + "'");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Верификация при 3.6B\nОперация выполнена.\n"), std::string::npos) << out;

    std::tie(rc, out) = cli(dev, "verify --slot 2 --voltage 3.6 '" + image + "'");
    EXPECT_EQ(rc, 0) << out;

    std::tie(rc, out) = cli(dev, "read -o '" + tmp.path + "/back.bin'");
    EXPECT_EQ(rc, 0) << out;
    const Chip back = readChipFile(tmp.path + "/back.bin");
    const Chip img = readChipFile(image);
    ASSERT_EQ(back.size(), 0x60000u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 0x18000, img.begin() + 0x18000));

    std::tie(rc, out) = cli("/dev/null:" + tmp.path + "/missing", "detect");
    EXPECT_EQ(rc, 3) << out;
    EXPECT_NE(out.find("Программатор отключен.\n"), std::string::npos);
}

TEST(Cli, TwoStationsProgramInParallel)
{
    // Two kestro-cli processes, each on its own emulated programmer, at the same time.
    if (!exists(CliBinary))
        GTEST_SKIP() << "kestro-cli was not built";
    TempDir tmp;
    const Chip imageA = randomBytes(0x18000, 41), imageB = randomBytes(0x18000, 42);
    writeChipFile(tmp.path + "/a.img", imageA);
    writeChipFile(tmp.path + "/b.img", imageB);
    auto start = [&](const std::string& name) {
        const std::string cmd = "'" + CliBinary + "' program --device 'sim=" + tmp.path + "/" + name +
                                ".chip' '" + tmp.path + "/" + name + ".img' 2>&1";
        return ::popen(cmd.c_str(), "r");
    };
    FILE* a = start("a");
    FILE* b = start("b");
    auto finish = [](FILE* p) {
        std::string out;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        const int status = ::pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    };
    finish(a);
    finish(b);
    EXPECT_EQ(readChipFile(tmp.path + "/a.chip"), imageA);
    EXPECT_EQ(readChipFile(tmp.path + "/b.chip"), imageB);
}

// Two stations on one serial job, at the same time, round after round: every chip gets its own
// number, and the journal records each.
TEST(Cli, TwoStationsShareOneSerialJob)
{
    if (!exists(CliBinary))
        GTEST_SKIP() << "kestro-cli was not built";
    TempDir tmp;
    Chip image = randomBytes(0x18000, 43);
    std::fill(image.begin() + 0x100, image.begin() + 0x104, 0x00); // the serial's place, blank
    writeChipFile(tmp.path + "/fw.bin", image);
    const std::string env = "cd '" + tmp.path + "' && XDG_STATE_HOME='" + tmp.path + "/state' NO_COLOR=1 ";
    ASSERT_EQ(std::system((env + "'" + CliBinary + "' job create -o line.kjob --blank-only --serial 100:4:1:1:be "
                           "--quiet fw.bin >/dev/null").c_str()), 0);
    std::set<uint32_t> serials;
    for (int round = 0; round < 3; ++round) {
        std::vector<FILE*> stations;
        for (const char* chip : {"a.chip", "b.chip"}) {
            ::unlink((tmp.path + "/" + chip).c_str()); // a blank part in the socket
            stations.push_back(::popen((env + "'" + CliBinary + "' program --job line.kjob --quiet --device sim=" + chip +
                                        " 2>&1").c_str(), "r"));
        }
        for (FILE* p : stations) {
            std::string out;
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
                out.append(buf, n);
            const int status = ::pclose(p);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        }
        for (const char* chip : {"a.chip", "b.chip"}) {
            const Chip c = readChipFile(tmp.path + "/" + chip);
            ASSERT_EQ(c.size(), 0x18000u);
            serials.insert(uint32_t(c[0x100]) << 24 | uint32_t(c[0x101]) << 16 | uint32_t(c[0x102]) << 8 | c[0x103]);
            Chip expected = image;
            std::copy(c.begin() + 0x100, c.begin() + 0x104, expected.begin() + 0x100);
            EXPECT_EQ(c, expected) << chip;
        }
    }
    EXPECT_EQ(serials, (std::set<uint32_t>{1, 2, 3, 4, 5, 6}));
    std::ifstream journal(tmp.path + "/state/kestro/journal.jsonl");
    std::set<std::string> recorded;
    for (std::string line; std::getline(journal, line);) {
        const size_t at = line.find("\"serial\":\"");
        ASSERT_NE(at, std::string::npos) << line;
        recorded.insert(line.substr(at + 10, line.find('"', at + 10) - at - 10));
    }
    EXPECT_EQ(recorded, (std::set<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST_F(CliOnSimFixture, AProgrammerInUseByAnotherProgramDoesNotAnswer)
{
    // While one program holds the programmer's disk, another one neither takes it nor even reads
    // its mailbox (a read would take an answer meant for the first).
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    {
        auto holder = kestro::openBlockDevice(dev, kestro::Access::ReadWrite);
        ASSERT_NE(holder, nullptr);
        auto [rc, out] = cli(dev, "detect --all");
        EXPECT_EQ(rc, 3) << out;
        std::tie(rc, out) = cli("/dev/null", "detect --device " + dev);
        EXPECT_EQ(rc, 3) << out;
        EXPECT_EQ(kestro::openBlockDevice(dev, kestro::Access::Read), nullptr);
    }
    auto [rc, out] = cli("/dev/null", "detect --device " + dev);
    EXPECT_EQ(rc, 0) << out;
}

// kestro-sim's device is among the drives ordinary discovery tries (after the USB disks), and
// goes from the list with an unplug. (Listed only: a search here would read the mailbox of
// whatever other kestro-sim runs on this machine.) Its chip file is held for the whole run: a
// second kestro-sim, or kestro-cli with sim= on the same chip, is refused.
TEST_F(CliOnSimFixture, DiscoveryFindsKestroSimAndItHoldsItsChip)
{
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    const auto drives = kestro::SystemCatalog::usbDisks();
    EXPECT_NE(std::find(drives.begin(), drives.end(), dev), drives.end()) << dev;

    auto [rc, out] = cli("/dev/null", "detect --device 'sim=" + chip + "'");
    EXPECT_EQ(rc, 3) << out;
    EXPECT_NE(out.find("kestro-cli: устройство sim=" + chip + " занято другой программой."), std::string::npos) << out;
    SimProcess second(chip, tmp.path + "/work2");
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.errors().find("in use by another program"), std::string::npos) << second.errors();

    sim->signal(SIGUSR1); // unplug
    EXPECT_TRUE(eventually([&] {
        const auto now = kestro::SystemCatalog::usbDisks();
        return std::find(now.begin(), now.end(), dev) == now.end();
    }));
}

TEST(Cli, StandardInputAndOutputStandForFiles)
{
    if (!exists(CliBinary))
        GTEST_SKIP() << "kestro-cli was not built";
    TempDir tmp;
    const Chip image = randomBytes(0x60000, 51);
    writeChipFile(tmp.path + "/img.bin", image);
    auto sh = [&](const std::string& cmd) {
        return std::system(("cd '" + tmp.path + "' && export KESTRO_DRIVES=sim=chip.bin && " + cmd).c_str());
    };
    const std::string cli = "'" + CliBinary + "'";
    // Records through a pipe, their format seen in them; the image out on standard output.
    ASSERT_EQ(sh(cli + " convert img.bin img.s19 && cat img.s19 | " + cli + " convert - - > back.bin 2>log"), 0);
    EXPECT_EQ(readChipFile(tmp.path + "/back.bin"), image);
    ASSERT_EQ(sh(cli + " convert --output-format ihex - - < img.bin > img.hex 2>>log && " + cli +
                 " convert img.hex again.bin"), 0);
    EXPECT_EQ(readChipFile(tmp.path + "/again.bin"), image);
    // read -o -: the image on standard output, the log on standard error.
    ASSERT_EQ(sh(cli + " program img.bin >/dev/null && " + cli + " read -o - > read.bin 2> read.log"), 0);
    const Chip read = readChipFile(tmp.path + "/read.bin");
    ASSERT_EQ(read.size(), 0x60000u);
    EXPECT_TRUE(std::equal(read.begin(), read.begin() + 0x18000, image.begin()));
    std::ifstream log(tmp.path + "/read.log");
    const std::string text(std::istreambuf_iterator<char>(log), {});
    EXPECT_NE(text.find("Операция выполнена."), std::string::npos) << text;
}

// Runs the built kestro-cli in `cwd` with the descriptors in `closed` closed, the environment
// given added to ours; its exit status (-1: killed). Standard error, when open, goes to `errFile`.
int cliWithClosed(const std::vector<std::string>& args, const std::vector<int>& closed, const std::string& cwd,
                  const std::vector<std::string>& env, const std::string& errFile)
{
    std::vector<std::string> words{CliBinary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText(env);
    for (char** e = environ; *e; ++e)
        envText.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(120);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (err < 0 || ::dup2(err, 2) != 2)
            ::_exit(121);
        ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
        ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), 1);
        for (int fd : closed)
            ::close(fd);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(122);
    }
    const int status = kestro::test::waitChild(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `kestro-cli read -o sub/img.bin >&-` and the like: a standard descriptor that was closed never
// becomes the image file, the chip file or the journal, so no byte of the log lands in them.
TEST(Cli, ClosedStandardDescriptorsGetNoLogText)
{
    if (!exists(CliBinary))
        GTEST_SKIP() << "kestro-cli was not built";
    const Chip chip = randomBytes(0x18000, 61);
    const std::vector<std::vector<int>> closings = {{1}, {0}, {2}, {0, 1}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : closings) {
        const std::string where = "closed: " + ::testing::PrintToString(closed);
        TempDir tmp;
        ::mkdir((tmp.path + "/sub").c_str(), 0700);
        writeChipFile(tmp.path + "/chip.bin", chip);
        Chip image = chip; // what the chip holds, and a few bits more to program
        for (size_t i = 0x100; i < 0x200; ++i)
            image[i] = chip[i] | 0x81;
        writeChipFile(tmp.path + "/sub/fw.bin", image);
        const std::vector<std::string> env{"KESTRO_DRIVES=sim=chip.bin", "XDG_STATE_HOME=" + tmp.path + "/state", "NO_COLOR=1"};
        const std::string err = tmp.path + "/err.txt";

        // read: exactly the image, the chip in slot 1 and the fill after it.
        EXPECT_EQ(cliWithClosed({"read", "-o", "sub/img.bin"}, closed, tmp.path, env, err), 0) << where;
        Chip expected(0x60000, 0x00);
        std::copy(chip.begin(), chip.end(), expected.begin());
        EXPECT_EQ(readChipFile(tmp.path + "/sub/img.bin"), expected) << where;
        // verify (finds the differences) and program: the chip file holds the chip alone.
        EXPECT_EQ(cliWithClosed({"verify", "sub/fw.bin"}, closed, tmp.path, env, err), 1) << where;
        EXPECT_EQ(readChipFile(tmp.path + "/chip.bin"), chip) << where;
        EXPECT_EQ(cliWithClosed({"program", "--device", "sim=chip.bin", "sub/fw.bin"}, closed, tmp.path, env, err), 0) << where;
        Chip programmed = chip;
        for (size_t i = 0; i < programmed.size(); ++i)
            programmed[i] |= image[i];
        EXPECT_EQ(readChipFile(tmp.path + "/chip.bin"), programmed) << where;
        // The journal: one JSON object a line, three of them.
        std::ifstream journal(tmp.path + "/state/kestro/journal.jsonl");
        int entries = 0;
        for (std::string line; std::getline(journal, line); ++entries)
            EXPECT_TRUE(line.size() > 2 && line.front() == '{' && line.back() == '}') << where << ": " << line;
        EXPECT_EQ(entries, 3) << where;
        // Standard error, where it was open, had the messages (and nothing else got them).
        std::ifstream errIn(err);
        const std::string errText(std::istreambuf_iterator<char>(errIn), {});
        EXPECT_EQ(errText.find("Программатор"), std::string::npos) << where << ": " << errText;
    }
}

// Two programs on one `sim=` chip: while one has it, the other is refused as a programmer in
// use by another program (and says so), and the chip is not touched by it.
TEST(Cli, OneSimChipServesOneProgramAtATime)
{
    if (!exists(CliBinary))
        GTEST_SKIP() << "kestro-cli was not built";
    TempDir tmp;
    const Chip image = randomBytes(0x18000, 71);
    writeChipFile(tmp.path + "/fw.bin", image);
    writeChipFile(tmp.path + "/chip.bin", Chip(0x18000, 0x00));
    const std::vector<std::string> env{"XDG_STATE_HOME=" + tmp.path + "/state", "NO_COLOR=1"};
    const std::string err = tmp.path + "/err.txt";
    // The first: a verify of a blank chip against random bytes, tens of thousands of lines of
    // differences into a pipe that is not read for now: it holds the chip, in the middle of its pass.
    const std::string first = "cd '" + tmp.path + "' && export XDG_STATE_HOME='" + tmp.path +
                              "/state' NO_COLOR=1 && exec '" + CliBinary + "' verify --device sim=chip.bin fw.bin";
    std::FILE* a = ::popen(first.c_str(), "r");
    ASSERT_NE(a, nullptr);
    std::string seen;
    for (char buf[256]; seen.find("Верификация.") == std::string::npos && std::fgets(buf, sizeof buf, a);)
        seen += buf;
    ASSERT_NE(seen.find("Программатор подключен."), std::string::npos) << seen;

    // The second is refused before it sends anything.
    for (const std::string command : {"detect", "program"}) {
        std::vector<std::string> args{command, "--device", "sim=chip.bin"};
        if (command == "program")
            args.push_back("fw.bin");
        ::truncate(err.c_str(), 0);
        EXPECT_EQ(cliWithClosed(args, {}, tmp.path, env, err), 3) << command;
        std::ifstream in(err);
        const std::string said(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(said, "kestro-cli: устройство sim=chip.bin занято другой программой.\n") << command;
    }
    // The first one ends as it would have (differences: 1), and the chip is still blank.
    char buf[65536];
    while (std::fread(buf, 1, sizeof buf, a) > 0) {
    }
    const int status = ::pclose(a);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(readChipFile(tmp.path + "/chip.bin"), Chip(0x18000, 0x00));
    // Let go: now the second one programs it.
    EXPECT_EQ(cliWithClosed({"program", "--device", "sim=chip.bin", "fw.bin"}, {}, tmp.path, env, err), 0);
    EXPECT_EQ(readChipFile(tmp.path + "/chip.bin"), image);
}

TEST(Programs, AnswerVersionAndHelpWithoutSideEffects)
{
    // No display, no device, no folder needed: each answers and exits 0.
    for (const std::string program : {"kestro", "kestro-cli", "kestro-sim"}) {
        const std::string bin = KESTRO_BIN_DIR "/" + program;
        if (!exists(bin))
            continue;
        for (const char* flag : {"--version", "--help"}) {
            const auto [status, out] = kestro::test::runCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + bin + "' " + flag);
            EXPECT_EQ(status, 0) << program << " " << flag << "\n" << out;
            if (std::string(flag) == "--version") {
                EXPECT_EQ(out, program + " " + KESTRO_VERSION + "\n");
            }
        }
    }
}

TEST(Cli, AReaderThatGoesAwayIsAStop)
{
    // `kestro-cli verify ... | head -2` on the emulated programmer inside the tool: the process
    // is not killed by SIGPIPE with the supply on; it stops and says so in its status.
    if (!exists(CliBinary))
        GTEST_SKIP() << "kestro-cli was not built";
    TempDir tmp;
    writeChipFile(tmp.path + "/chip.bin", randomBytes(0x18000, 31));
    writeChipFile(tmp.path + "/image.bin", randomBytes(0x18000, 32));
    const std::string cmd = "cd '" + tmp.path + "' && KESTRO_DRIVES=sim=chip.bin '" + CliBinary +
                            "' verify image.bin | head -2 >/dev/null; exit \\${PIPESTATUS[0]}";
    const int status = std::system(("bash -c \"" + cmd + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGPIPE);
}

} // namespace
