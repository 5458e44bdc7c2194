// The window against kestro-sim with a real systemd-udevd: device notices through libudev, and the
// shipped udev rule at work on the emulated programmer's disk. Needs root, /dev/fuse,
// /dev/loop-control and the udev package; udevd runs in namespaces of the test's own (see
// support/Udevd.h), so nothing else on the machine sees it.
#include "support/SimProcess.h"
#include "support/SimWindow.h"
#include "support/Udevd.h"

#include "qt/LogView.h"
#include "qt/ProgressBar.h"
#include "qt/TForm1.h"
#include "qt/platform/DeviceWatcher.h"
#include "link/DriveCatalog.h"

#include <QApplication>
#include <QToolButton>
#include <regex>

namespace {

const std::string RuleFile = KESTRO_UDEV_RULE;
constexpr char OthersMoved[] = "other disks came or went meanwhile (tests running alongside?): the "
                               "window hears them too, so its lines do not tell";

std::string capture(const std::string& text, const char* pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// The shipped rule with its USB match relaxed to the loop devices whose backing files lie under
// dir; the rest as shipped, or without OPTIONS+="nowatch".
std::string relaxedRule(const std::string& shipped, const std::string& dir, bool nowatch)
{
    std::string r = std::regex_replace(shipped, std::regex(R"(ENV\{ID_BUS\}=="usb",\s*(\\\n\s*)?)"), "");
    r = std::regex_replace(r, std::regex(R"(ATTRS\{idVendor\}=="[^"]*",\s*ATTRS\{idProduct\}=="[^"]*")"),
                           "KERNEL==\"loop*\", ATTR{loop/backing_file}==\"" + dir + "/*\"");
    if (!nowatch)
        r = std::regex_replace(r, std::regex(R"(,\s*OPTIONS\+="nowatch")"), "");
    return r;
}

// What the udev package's 60-block.rules does for every loop, sd, nvme ... disk, narrowed to the
// loop devices whose backing files lie under dir: udevd watches the node and, when a program
// closes it after opening it for writing, synthesises a "change" event.
std::string watchRule(const std::string& dir)
{
    return "ACTION!=\"remove\", SUBSYSTEM==\"block\", KERNEL==\"loop*\", ATTR{loop/backing_file}==\"" + dir
        + "/*\", OPTIONS+=\"watch\"\n";
}

// An ordinary disk: a loop device of our own over a 1 MiB file. Its node is only ever opened
// read-only here, so that no close of ours makes a watching udevd probe it.
struct LoopDisk {
    std::string file, node;
    int number = -1;

    explicit LoopDisk(std::string path) : file(std::move(path))
    {
        writeChipFile(file, Chip(1 << 20, 0x5A));
        int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        number = ctl >= 0 ? ::ioctl(ctl, LOOP_CTL_ADD, -1) : -1;
        if (ctl >= 0)
            ::close(ctl);
        if (number < 0)
            return;
        node = "/dev/loop" + std::to_string(number);
        int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        loop_config cfg{};
        cfg.fd = unsigned(backing);
        cfg.block_size = 512;
        if (backing < 0 || fd < 0 || ::ioctl(fd, LOOP_CONFIGURE, &cfg) != 0)
            ADD_FAILURE() << "cannot attach " << file << " to " << node << ": " << std::strerror(errno);
        for (int f : {backing, fd})
            if (f >= 0)
                ::close(f);
    }
    ~LoopDisk()
    {
        detach();
        remove();
    }
    void detach() const
    {
        int fd = number >= 0 ? ::open(node.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            ::ioctl(fd, LOOP_CLR_FD, 0);
            ::close(fd);
        }
    }
    // The device goes; udevd may hold it open for a moment while it handles an event.
    void remove()
    {
        if (number < 0)
            return;
        int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        eventually([&] { return ::ioctl(ctl, LOOP_CTL_REMOVE, number) >= 0 || errno != EBUSY; });
        ::close(ctl);
        number = -1;
    }
};

class WindowOnUdevd : public SimFixture {
protected:
    void SetUp() override
    {
        SimFixture::SetUp();
        if (IsSkipped())
            return;
        if (const std::string why = PrivateUdevd::unavailable(); !why.empty())
            GTEST_SKIP() << why;
        udevd = std::make_unique<PrivateUdevd>(tmp.path + "/udevd");
        if (!udevd->error.empty())
            GTEST_SKIP() << "no udevd of our own here: " << udevd->error;
        std::ifstream in(RuleFile);
        shipped.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_FALSE(shipped.empty()) << RuleFile;
        group = capture(shipped, R"(GROUP="([^"]+))");
        ASSERT_FALSE(group.empty()) << shipped;
        gid = udevd->group(group);
    }
    void TearDown() override
    {
        if (HasFailure() && udevd) {
            const std::string log = udevd->log();
            std::cerr << "udevd's log, the end:\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
        }
    }

    // udevd with what a desktop has for our disks: the change watch on every disk and the
    // shipped rule (relaxed to kestro-sim's device) after it.
    void startUdevd(bool nowatch = true)
    {
        udevd->rule("60-block-watch.rules", watchRule(tmp.path));
        const std::string rule = relaxedRule(shipped, work, nowatch);
        ASSERT_NE(rule.find("ATTR{loop/backing_file}"), std::string::npos)
            << "the shipped rule has no USB match of the kind this test relaxes:\n" << shipped;
        udevd->rule("70-kestro.rules", rule);
        ASSERT_TRUE(udevd->start()) << udevd->error;
        everything = std::make_unique<UdevEvents>();
    }
    // Whether disks other than these came or went since udevd started: the window hears them
    // too (on a machine where other tests run at the same time), so its lines do not tell.
    bool othersCameOrWent(const std::vector<std::string>& ours)
    {
        everything->gather();
        for (const std::string& e : everything->seen) {
            const std::string action = e.substr(0, e.find(' ')), name = e.substr(e.find(' ') + 1);
            if ((action == "add" || action == "remove")
                && std::none_of(ours.begin(), ours.end(), [&](const std::string& o) { return o.substr(5) == name; }))
                return true;
        }
        return false;
    }

    std::unique_ptr<TForm1> window(const std::vector<std::string>& drives) { return openWindowOn(drives, catalog, boxes); }
    static kestro::DeviceWatcher* watcherOf(TForm1& w) { return w.findChild<kestro::DeviceWatcher*>(); }
    static std::vector<std::string> linesFrom(TForm1& w, int first)
    {
        std::vector<std::string> out;
        for (int i = first; i < w.Edit->lineCount(); ++i)
            out.push_back(w.Edit->lineText(i).toStdString());
        return out;
    }
    static void letEventsThrough(std::chrono::milliseconds span)
    {
        auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // Lets events through until the log has more than `count` lines, then a little longer (a
    // second notice would come within that); the lines from `count` on.
    static std::vector<std::string> newLines(TForm1& w, int count)
    {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (w.Edit->lineCount() <= count && std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        letEventsThrough(300ms);
        return linesFrom(w, count);
    }

    // One udevd's worth of the rule test below.
    void checkRule(bool nowatch, const std::string& mode, const std::string& tag);

    std::unique_ptr<PrivateUdevd> udevd;
    std::unique_ptr<UdevEvents> everything; // what udevd sent out since it started
    std::string shipped, group; // the rule's text and the group it gives the disk to
    gid_t gid = 0;
    std::unique_ptr<kestro::SystemCatalog> catalog;
    std::vector<BoxRequest> boxes;
};

using Lines = std::vector<std::string>;

// The window hears kestro-sim's unplug and plug through udevd: each once, and not before udevd
// has processed it (while udevd holds its events back, the window hears nothing).
TEST_F(WindowOnUdevd, UnplugAndPlugReachTheWindowOnceUdevdHasProcessedThem)
{
    ASSERT_NO_FATAL_FAILURE(startUdevd());
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(udevd->settle());
    auto w = window({dev});
    ASSERT_EQ(linesFrom(*w, w->Edit->lineCount() - 1), Lines{"Программатор подключен."});
    ASSERT_NE(watcherOf(*w), nullptr);
    EXPECT_TRUE(watcherOf(*w)->fromUdevd()) << "the window reads the kernel's uevents, not udevd's events";

    struct Step {
        const char* what;
        int signal;
        const char* action; // the kernel's
        Lines expected;
    };
    for (const Step& s : {Step{"unplug", SIGUSR1, "remove", {"Программатор отключен."}},
                          Step{"plug", SIGUSR2, "add", {"Программатор подключен."}}}) {
        SCOPED_TRACE(s.what);
        UdevEvents kernel("kernel");
        const int before = w->Edit->lineCount();
        udevd->hold();
        sim->signal(s.signal);
        if (s.signal == SIGUSR2) {
            EXPECT_EQ(sim->nextDevice(), dev);
        }
        EXPECT_TRUE(kernel.until([&] { return kernel.count(s.action, dev) > 0; })) << kernel.dump();
        letEventsThrough(300ms);
        EXPECT_EQ(linesFrom(*w, before), Lines{}) << "the window acted on an event udevd had not processed";
        udevd->release();
        const Lines heard = newLines(*w, before);
        if (othersCameOrWent({dev}))
            GTEST_SKIP() << OthersMoved;
        EXPECT_EQ(heard, s.expected);
        // The device node of an unplugged programmer goes once the window has let go of it; the
        // kernel's "remove" for it, a removal while none is known, changes nothing.
        if (s.signal == SIGUSR1) {
            EXPECT_TRUE(eventually([&] { return !exists(dev); }));
        }
        ASSERT_TRUE(udevd->settle());
        const Lines all = newLines(*w, before);
        if (othersCameOrWent({dev}))
            GTEST_SKIP() << OthersMoved;
        EXPECT_EQ(all, s.expected);
    }
    EXPECT_TRUE(boxes.empty());
}

// A notice that comes while a chip read runs (here: an unrelated disk goes away) waits for the
// end of the operation; discovery then runs once and no page of the read is lost to it.
TEST_F(WindowOnUdevd, NoticeDuringAReadWaitsForItsEnd)
{
    writeChipFile(chip, randomBytes(ChipSize, 21));
    ASSERT_NO_FATAL_FAILURE(startUdevd());
    LoopDisk other(tmp.path + "/other.img");
    ASSERT_GE(other.number, 0);
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim, {"--latency-us", "1500"});
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(udevd->settle());
    auto w = window({dev});
    ASSERT_NE(watcherOf(*w), nullptr);
    ASSERT_TRUE(watcherOf(*w)->fromUdevd());

    bool removed = false;
    int noticeAtPage = -1;
    // The bar moves by the pages read since its last frame: the first value from page 20 on.
    QObject::connect(w->JvProgressBar1, &QProgressBar::valueChanged, [&](int page) {
        if (page >= 20 && !removed) {
            other.detach();
            other.remove();
            removed = true;
        }
    });
    QObject::connect(watcherOf(*w), &kestro::DeviceWatcher::notice, [&](bool, bool removal) {
        if (removed && removal && noticeAtPage < 0)
            noticeAtPage = w->JvProgressBar1->value();
    });
    const int before = w->Edit->lineCount();
    w->ToolButtonRd->click();
    letEventsThrough(100ms);
    if (othersCameOrWent({dev, other.node}))
        GTEST_SKIP() << OthersMoved;
    EXPECT_TRUE(removed);
    EXPECT_TRUE(noticeAtPage >= 20 && noticeAtPage < Pages)
        << "the removal was not heard while the read ran (at page " << noticeAtPage << ")";
    EXPECT_EQ(linesFrom(*w, before), (Lines{"Чтение.", "Операция выполнена.", "Программатор подключен."}));
    const uint8_t* slot = w->session().image->Buffer.data();
    EXPECT_EQ(Chip(slot, slot + ChipSize), readChipFile(chip)) << "the slot differs from the chip";
    EXPECT_TRUE(w->ToolButtonRd->isEnabled());
}

// Several disks going at once make one burst of events: one notice, one discovery.
TEST_F(WindowOnUdevd, ABurstOfEventsRunsOneDiscovery)
{
    ASSERT_NO_FATAL_FAILURE(startUdevd());
    std::vector<std::unique_ptr<LoopDisk>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<LoopDisk>(tmp.path + "/other" + std::to_string(i) + ".img"));
        ASSERT_GE(others.back()->number, 0);
    }
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(udevd->settle());
    auto w = window({dev});
    ASSERT_TRUE(watcherOf(*w)->fromUdevd());

    for (auto& o : others)
        o->detach();
    ASSERT_TRUE(udevd->settle());
    UdevEvents kernel("kernel"), processed;
    const int before = w->Edit->lineCount();
    udevd->hold();
    for (auto& o : others)
        o->remove();
    auto allRemoved = [&](const UdevEvents& e) {
        return std::all_of(others.begin(), others.end(), [&](auto& o) { return e.count("remove", o->node) > 0; });
    };
    EXPECT_TRUE(kernel.until([&] { return allRemoved(kernel); })) << kernel.dump();
    udevd->release();
    const Lines heard = newLines(*w, before);
    if (othersCameOrWent({dev, others[0]->node, others[1]->node, others[2]->node}))
        GTEST_SKIP() << OthersMoved;
    EXPECT_EQ(heard, Lines{"Программатор подключен."});
    EXPECT_TRUE(processed.until([&] { return allRemoved(processed); })) << processed.dump();
}

// The shipped rule in a udevd that watches every disk, as desktops do: the programmer's disk gets
// the group, mode and tag the rule promises, and the tool's close of it after writing brings no
// "change" event (which would have udev probe the disk, reading its mailbox). Without the rule's
// OPTIONS+="nowatch" the same close does bring one.
TEST_F(WindowOnUdevd, ShippedRuleGivesTheDiskItsAccessAndNoChangeAfterOurWrites)
{
    const std::string mode = capture(shipped, R"(MODE="([0-7]+))");
    const std::string tag = capture(shipped, R"(TAG\+="([^"]+))");
    ASSERT_FALSE(mode.empty() || tag.empty()) << shipped;
    ASSERT_NE(shipped.find("OPTIONS+=\"nowatch\""), std::string::npos) << shipped;

    for (bool nowatch : {true, false}) {
        SCOPED_TRACE(nowatch ? "the rule as shipped" : "the rule without nowatch");
        ASSERT_NO_FATAL_FAILURE(startUdevd(nowatch));
        checkRule(nowatch, mode, tag);
        udevd->stop();
    }
}

void WindowOnUdevd::checkRule(bool nowatch, const std::string& mode, const std::string& tag)
{
    LoopDisk other(tmp.path + "/other.img");
    ASSERT_GE(other.number, 0);
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    ASSERT_TRUE(udevd->settle());

    struct stat st;
    ASSERT_EQ(::stat(dev.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid) << "group of " << dev;
    EXPECT_EQ(st.st_mode & 07777, std::stoul(mode, nullptr, 8)) << "mode of " << dev;
    udev* u = udev_new();
    udev_device* d = udev_device_new_from_subsystem_sysname(u, "block", dev.substr(5).c_str());
    EXPECT_TRUE(d && udev_device_has_tag(d, tag.c_str())) << dev << " lacks the tag " << tag;
    if (d)
        udev_device_unref(d);
    udev_unref(u);
    EXPECT_EQ(::stat(other.node.c_str(), &st), 0);
    EXPECT_NE(st.st_gid, gid) << "the rule reached a disk that is not the programmer";

    UdevEvents events;
    {
        auto w = window({dev});
        ASSERT_EQ(linesFrom(*w, w->Edit->lineCount() - 1), Lines{"Программатор подключен."});
        const int before = w->Edit->lineCount();
        w->ToolButtonRd->click();
        const Lines lines = linesFrom(*w, before);
        ASSERT_NE(std::find(lines.begin(), lines.end(), "Операция выполнена."), lines.end());
    } // the window closes the programmer's disk, open for writing since discovery
    // A close after writing of the other disk, which has the watch alone, follows ours:
    // once udevd has answered it, it has handled ours.
    ::close(::open(other.node.c_str(), O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(events.until([&] { return events.count("change", other.node) > 0; }))
        << "udevd did not answer a close after writing with a change event:\n" << events.dump();
    ASSERT_TRUE(udevd->settle());
    events.gather();
    EXPECT_EQ(events.count("change", dev) > 0, !nowatch) << dev << " after the window closed it:\n" << events.dump();
}

} // namespace
