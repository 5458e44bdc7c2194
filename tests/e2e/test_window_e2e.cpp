// The window against kestro-sim: discovery, hot-plug, and the operations through the real
// O_DIRECT path of a block device. Needs root, /dev/fuse and /dev/loop-control.
#include "support/ChildProcess.h"
#include "support/SimProcess.h"
#include "support/SimWindow.h"

#include "qt/LogView.h"
#include "qt/TForm1.h"
#include "link/DriveCatalog.h"

#include <QApplication>
#include <QComboBox>
#include <QToolButton>
#include <map>
#include <sys/inotify.h>

namespace {

const std::string WindowBinary = KESTRO_BIN_DIR "/kestro";

class WindowOnSim : public SimFixture {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        if (!IsSkipped() && !exists(WindowBinary))
            GTEST_SKIP() << WindowBinary << " was not built";
    }
    std::unique_ptr<TForm1> window(const std::vector<std::string>& drives) { return openWindowOn(drives, catalog, boxes); }
    static std::string lastLine(TForm1& w) { return w.Edit->lineText(w.Edit->lineCount() - 1).toStdString(); }
    // Lets events through until the log's last line reads `text`.
    static bool waitForLine(TForm1& w, const std::string& text, std::chrono::milliseconds limit = 10s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (lastLine(w) != text && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return lastLine(w) == text;
    }

    std::unique_ptr<kestro::SystemCatalog> catalog;
    std::vector<BoxRequest> boxes;
};

// The real program in its own process: it finds the device, hears it go and come back, and
// switches the supply off when it is closed.
TEST_F(WindowOnSim, ProgramFindsTheDeviceAndHearsUnplugAndPlug)
{
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());

    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err[1], 2);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("KESTRO_LOG_ECHO", "1", 1);
        ::setenv("KESTRO_DRIVES", dev.c_str(), 1);
        ::execl(WindowBinary.c_str(), WindowBinary.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(err[1]);
    std::string seen;
    auto waitFor = [&](const std::string& line) {
        auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            if (seen.find(line + "\n") != std::string::npos)
                return true;
            pollfd p{err[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[512];
                ssize_t n = ::read(err[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                seen.append(buf, size_t(n));
            }
        }
        return false;
    };
    EXPECT_TRUE(waitFor("Программатор подключен.")) << seen;
    seen.clear();
    sim->signal(SIGUSR1);
    EXPECT_TRUE(waitFor("Программатор отключен.")) << seen;
    seen.clear();
    // The window let go of the old device, so it is gone before the programmer comes back.
    EXPECT_TRUE(eventually([&] { return !exists(dev); }));
    sim->signal(SIGUSR2);
    const std::string again = sim->nextDevice();
    if (again == dev)
        EXPECT_TRUE(waitFor("Программатор подключен.")) << seen;
    else
        ADD_FAILURE() << "the device came back as " << again << ", not " << dev;

    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(err[0]);
}

TEST_F(WindowOnSim, OperationsThroughTheBlockDeviceLeaveABystanderAlone)
{
    // An ordinary disk listed before the programmer: discovery reads it, nothing writes it.
    const std::string bystanderFile = tmp.path + "/bystander.img";
    const Chip contents = randomBytes(1 << 20, 11);
    writeChipFile(bystanderFile, contents);
    const auto losetup = kestro::test::runCommand("losetup -f --show '" + bystanderFile + "'");
    ASSERT_EQ(losetup.status, 0) << losetup.out;
    const std::string bystander = losetup.firstLine();
    struct Detach {
        std::string file;
        ~Detach() { for (int n : loopsBackedBy(file)) detachLoop(n); }
    } detach{bystanderFile};

    std::unique_ptr<SimProcess> sim;
    std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    const Chip image = randomBytes(0x18000, 12);
    // Closing a disk that was open for writing makes udev probe it (and the probe reads the
    // mailbox): the bystander is only ever opened for reading, the programmer once for writing.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const int bystanderWatch = ::inotify_add_watch(watch, bystander.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    const int programmerWatch = ::inotify_add_watch(watch, dev.c_str(), IN_CLOSE_WRITE);
    ASSERT_GE(bystanderWatch, 0);
    ASSERT_GE(programmerWatch, 0);
    {
        auto w = window({bystander, dev});
        ASSERT_EQ(lastLine(*w), "Программатор подключен.");
        EXPECT_EQ(w->session().Device, 2);
        std::memcpy(w->session().image->Buffer.data(), image.data(), image.size());
        w->editorRefresh();
        w->ToolButtonPrg->click();
        EXPECT_EQ(lastLine(*w), "Операция выполнена.");
        w->ToolButtonVer->click();
        EXPECT_EQ(lastLine(*w), "Операция выполнена.");
        w->ComboBoxN->setCurrentIndex(1);
        w->ToolButtonRd->click();
        EXPECT_EQ(lastLine(*w), "Операция выполнена.");
        EXPECT_EQ(0, std::memcmp(w->session().image->Buffer.data() + 0x18000, image.data(), image.size()));
        EXPECT_TRUE(boxes.empty());
    }
    std::map<std::pair<int, uint32_t>, int> closes;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (char* e = events; e < events + n; e += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
            ++closes[{reinterpret_cast<inotify_event*>(e)->wd, reinterpret_cast<inotify_event*>(e)->mask}];
    ::close(watch);
    EXPECT_GE((closes[{bystanderWatch, IN_CLOSE_NOWRITE}]), 1) << "discovery looked at the bystander";
    EXPECT_EQ((closes[{bystanderWatch, IN_CLOSE_WRITE}]), 0) << "the bystander was opened for writing";
    EXPECT_EQ((closes[{programmerWatch, IN_CLOSE_WRITE}]), 1) << "the programmer is opened for writing once";
    EXPECT_EQ(readChipFile(chip), image) << "the chip file holds what was programmed";
    EXPECT_EQ(readChipFile(bystanderFile), contents) << "the bystander disk was written";

    // A new run of the emulator with the same chip: the image verifies against it.
    EXPECT_EQ(sim->terminate(), 0);
    sim.reset();
    dev = start(sim);
    auto w = window({dev});
    std::memcpy(w->session().image->Buffer.data(), image.data(), image.size());
    w->editorRefresh();
    w->ToolButtonVer->click();
    EXPECT_EQ(lastLine(*w), "Операция выполнена.");
}

TEST_F(WindowOnSim, UnplugDuringAPassEndsItWithTheRightLines)
{
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim, {"--unplug-at-page", "100"});
    ASSERT_FALSE(dev.empty());
    auto w = window({dev});
    const int before = w->Edit->lineCount();
    w->ToolButtonRd->click();
    EXPECT_TRUE(waitForLine(*w, "Программатор отключен."));
    std::vector<std::string> lines;
    for (int i = before; i < w->Edit->lineCount(); ++i)
        lines.push_back(w->Edit->lineText(i).toStdString());
    EXPECT_EQ(lines, (std::vector<std::string>{"Чтение.", "Oшибка чтения!", "Операция прервана.",
                                               "Программатор отключен."}));
    EXPECT_FALSE(w->ToolButtonRd->isEnabled());
}

} // namespace
