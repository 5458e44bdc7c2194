// kestro-cli against kestro-sim: the command line on a real block device.
#include "support/SimProcess.h"

namespace {

const std::string CliBinary = KESTRO_BIN_DIR "/kestro-cli";

// Runs kestro-cli with KESTRO_DRIVES; its exit status and standard output.
std::pair<int, std::string> cli(const std::string& drives, const std::string& args)
{
    const std::string cmd = "KESTRO_DRIVES='" + drives + "' NO_COLOR=1 '" + CliBinary + "' " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = ::pclose(p);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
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

TEST(Programs, AnswerVersionAndHelpWithoutSideEffects)
{
    // No display, no device, no folder needed: each answers and exits 0.
    for (const std::string program : {"kestro", "kestro-cli", "kestro-sim"}) {
        const std::string bin = KESTRO_BIN_DIR "/" + program;
        if (!exists(bin))
            continue;
        for (const char* flag : {"--version", "--help"}) {
            const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + bin + "' " + flag + " 2>&1";
            FILE* p = ::popen(cmd.c_str(), "r");
            std::string out;
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
                out.append(buf, n);
            const int status = ::pclose(p);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << program << " " << flag << "\n" << out;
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
