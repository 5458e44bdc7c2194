// kestro-sim end to end: the emulated programmer as a real block device (FUSE + loop device),
// driven through the same raw-disk opener the tool uses. Needs root, /dev/fuse, /dev/loop-control.
#include "support/Nobody.h"
#include "support/SimProcess.h"

namespace {

Sector command(uint16_t seq, uint8_t code, uint16_t page, const uint8_t* data = nullptr)
{
    Sector s{};
    std::memcpy(s.data(), Signature, 32);
    s[32] = uint8_t(seq);
    s[33] = uint8_t(seq >> 8);
    s[34] = code;
    s[37] = uint8_t(page);
    s[38] = uint8_t(page >> 8);
    if (data)
        std::memcpy(s.data() + 256, data, 256);
    return s;
}

bool signed_(const Sector& r) { return std::memcmp(r.data(), Signature, 32) == 0; }
int pageOf(const Sector& r) { return r[37] | (r[38] << 8); }

// The exchanges of the tool, through the raw-disk opener it uses.
struct Link {
    std::unique_ptr<RawDisk> disk;
    uint16_t seq = 0;
    Sector last{};

    explicit Link(const std::string& path) : disk(kestro::openBlockDevice(path, kestro::Access::ReadWrite)) {}
    explicit operator bool() const { return bool(disk); }

    int read() { return disk->readSector(MailboxOffset, last.data()); }
    // One command and its answer: the status byte, or -1 when no valid response came.
    int exchange(uint8_t code, uint16_t page = 0, const uint8_t* data = nullptr)
    {
        Sector c = command(++seq, code, page, data);
        if (disk->writeSector(MailboxOffset, c.data()) != 512)
            return -1;
        if (read() != 512 || !signed_(last))
            return -1;
        return last[36];
    }
    // A whole chip read: the pages as delivered, stopping at the first failed read.
    std::vector<Sector> readChip()
    {
        std::vector<Sector> pages;
        exchange(0); // nothing: keep the sequence going like the tool does
        Sector c = command(++seq, 6, 0);
        if (disk->writeSector(MailboxOffset, c.data()) != 512)
            return pages;
        for (int i = 0; i < Pages; ++i) {
            if (read() != 512)
                break;
            pages.push_back(last);
        }
        return pages;
    }
};

// The kernel's device notices, as the tool's watcher reads them where no udevd runs.
class Uevents {
public:
    Uevents()
    {
        fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Uevents()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Collects "action@devpath" lines until one equals wanted after all the earlier ones listed
    // in order; returns whether the whole sequence came in time.
    bool expectSequence(const std::vector<std::string>& wanted, std::chrono::milliseconds limit = 5s)
    {
        size_t next = 0;
        auto end = std::chrono::steady_clock::now() + limit;
        while (next < wanted.size()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, int(left.count())) <= 0)
                return false;
            char buf[8192];
            ssize_t n = ::recv(fd_, buf, sizeof buf - 1, 0);
            if (n <= 0)
                continue;
            buf[n] = 0;
            seen.emplace_back(buf);
            if (seen.back() == wanted[next])
                ++next;
        }
        return true;
    }
    std::vector<std::string> seen;

private:
    int fd_ = -1;
};

using SimDevice = SimFixture;

TEST_F(SimDevice, MailboxAnswersWithSignatureAndSupportedConfiguration)
{
    std::unique_ptr<SimProcess> sim;
    std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    EXPECT_EQ(dev.rfind("/dev/loop", 0), 0u) << dev;
    EXPECT_EQ(readFirstLine("/sys/block/" + dev.substr(5) + "/queue/logical_block_size"), "512");

    Link link(dev);
    ASSERT_TRUE(link);
    ASSERT_EQ(link.read(), 512);
    EXPECT_TRUE(signed_(link.last));
    EXPECT_EQ(link.last[35] & 0x0E, 0);
    // A missing chip file is a blank chip and is created.
    EXPECT_EQ(readChipFile(chip), Chip(ChipSize, 0));
}

TEST_F(SimDevice, CommandsAnswerTheStatusesTheToolAccepts)
{
    std::unique_ptr<SimProcess> sim;
    std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    Link link(dev);
    ASSERT_TRUE(link);
    const uint8_t data[256] = {};
    struct Case { const char* what; uint8_t code; uint16_t page; int status; };
    const Case cases[] = {
        {"supply on, 2.7 V", 2, 0, 1},
        {"supply on, 3.6 V", 3, 0, 1},
        {"program a page", 7, 10, 3},
        {"program a page, internal", 8, 383, 1},
        {"supply on again", 2, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(link.exchange(c.code, c.page, data), c.status) << c.what;
        // The answer stays until the next command: a second read repeats it.
        ASSERT_EQ(link.read(), 512) << c.what;
        EXPECT_EQ(link.last[36], c.status) << c.what << ", read again";
    }
}

TEST_F(SimDevice, ChipReadDeliversEveryPageInOrderAndProgrammingOnlySetsBits)
{
    Chip original = randomBytes(ChipSize, 7);
    writeChipFile(chip, original);
    std::unique_ptr<SimProcess> sim;
    std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    Link link(dev);
    ASSERT_TRUE(link);

    auto pages = link.readChip();
    ASSERT_EQ(pages.size(), size_t(Pages));
    for (int p = 0; p < Pages; ++p) {
        ASSERT_TRUE(signed_(pages[p])) << "page " << p;
        ASSERT_EQ(pageOf(pages[p]), p);
        ASSERT_EQ(0, std::memcmp(pages[p].data() + 256, original.data() + p * 256, 256)) << "page " << p;
    }

    // Page 200 gets new bits; page 201 is sent all zeros and must stay as it was.
    Chip expected = original;
    Chip bits = randomBytes(256, 8);
    ASSERT_EQ(link.exchange(7, 200, bits.data()), 3);
    for (int i = 0; i < 256; ++i)
        expected[200 * 256 + i] |= bits[i];
    const uint8_t zeros[256] = {};
    ASSERT_EQ(link.exchange(7, 201, zeros), 3);

    pages = link.readChip();
    ASSERT_EQ(pages.size(), size_t(Pages));
    for (int p : {199, 200, 201})
        EXPECT_EQ(0, std::memcmp(pages[p].data() + 256, expected.data() + p * 256, 256)) << "page " << p;
    link.disk.reset(); // let go of the device before the server stops

    // The chip keeps its contents across runs of the server.
    ASSERT_EQ(sim->terminate(), 0);
    EXPECT_EQ(readChipFile(chip), expected);
    dev = start(sim);
    ASSERT_FALSE(dev.empty());
    Link again(dev);
    ASSERT_TRUE(again);
    pages = again.readChip();
    ASSERT_EQ(pages.size(), size_t(Pages));
    EXPECT_EQ(0, std::memcmp(pages[200].data() + 256, expected.data() + 200 * 256, 256));
}

// Each fault option as the tool sees it through the device.
TEST_F(SimDevice, FaultOptionsShowThroughTheDevice)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::function<void(Link&)> check;
    };
    const Case cases[] = {
        {"power overload at switch-on", {"--status-for", "2=0"},
         [](Link& l) { EXPECT_EQ(l.exchange(2), 0); EXPECT_EQ(l.exchange(3), 1); }},
        {"write error for one page", {"--status-for-page", "0x10=0x05"},
         [](Link& l) {
             uint8_t ff[256];
             std::memset(ff, 0xFF, sizeof ff);
             EXPECT_EQ(l.exchange(7, 16, ff), 5);
             auto pages = l.readChip();
             ASSERT_EQ(pages.size(), size_t(Pages));
             EXPECT_EQ(pages[16][256], 0) << "a refused page stays unprogrammed";
             EXPECT_EQ(l.exchange(7, 17, ff), 3);
         }},
        {"unsupported configuration", {"--config", "0x04"},
         [](Link& l) { ASSERT_EQ(l.read(), 512); EXPECT_EQ(l.last[35], 4); }},
        {"wrong page number", {"--wrong-page", "3"},
         [](Link& l) {
             auto pages = l.readChip();
             ASSERT_EQ(pages.size(), size_t(Pages));
             EXPECT_EQ(pageOf(pages[2]), 2);
             EXPECT_EQ(pageOf(pages[3]), 4);
         }},
        {"short read fails the read", {"--short-read", "5"},
         [](Link& l) { EXPECT_EQ(l.readChip().size(), 5u); }},
        {"programmer drops out in the middle of a read", {"--unplug-at-page", "7"},
         [](Link& l) {
             EXPECT_EQ(l.readChip().size(), 7u);
             EXPECT_LT(l.read(), 0) << "a device that dropped out answers again";
         }},
        {"broken signature on one page", {"--bad-signature-at", "1"},
         [](Link& l) {
             auto pages = l.readChip();
             ASSERT_EQ(pages.size(), size_t(Pages));
             EXPECT_TRUE(signed_(pages[0]));
             EXPECT_FALSE(signed_(pages[1]));
         }},
        {"bits already set", {"--set-bits", "0x100=0x81", "--set-bits", "98303=1"},
         [](Link& l) {
             auto pages = l.readChip();
             ASSERT_EQ(pages.size(), size_t(Pages));
             EXPECT_EQ(pages[1][256], 0x81);
             EXPECT_EQ(pages[383][511], 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(chip.c_str());
        std::unique_ptr<SimProcess> sim;
        std::string dev = start(sim, c.options);
        if (dev.empty())
            continue;
        Link link(dev);
        ASSERT_TRUE(link);
        c.check(link);
    }
}

TEST_F(SimDevice, UnplugRemovesTheDeviceAndPlugBringsANewOne)
{
    std::unique_ptr<SimProcess> sim;
    std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());

    // Through the signals. A device held open fails at once and goes when it is closed.
    {
        Link held(dev);
        ASSERT_TRUE(held);
        ASSERT_EQ(held.read(), 512);
        sim->signal(SIGUSR1);
        EXPECT_TRUE(eventually([&] { return held.read() < 0; })) << "reads still answered after unplug";
        EXPECT_LT(held.exchange(2), 0);
    }
    EXPECT_TRUE(eventually([&] { return !exists(dev); })) << dev << " still there";
    EXPECT_FALSE(Link(dev)) << "a removed device opens";

    sim->signal(SIGUSR2);
    std::string dev2 = sim->nextDevice();
    ASSERT_FALSE(dev2.empty()) << sim->errors();
    Link link(dev2);
    ASSERT_TRUE(link);
    EXPECT_EQ(link.exchange(2), 1);
    link.disk.reset();

    // Through the control FIFO, with kestro-sim --ctl.
    std::string ctl = SimBinary + " --ctl '" + work + "' ";
    ASSERT_EQ(std::system((ctl + "unplug").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return !exists(dev2); })) << dev2 << " still there";
    ASSERT_EQ(std::system((ctl + "plug").c_str()), 0);
    std::string dev3 = sim->nextDevice();
    ASSERT_FALSE(dev3.empty()) << sim->errors();
    Link third(dev3);
    ASSERT_TRUE(third);
    EXPECT_EQ(third.exchange(3), 1);
}

// The tool learns of arrival and removal from the kernel: the device must be announced with an
// "add" once it answers (the kernel's own "add" comes before the disk behind it is attached), and
// an unplug must end with "remove".
TEST_F(SimDevice, PlugAndUnplugAreAnnounced)
{
    Uevents events;
    if (!events.ok())
        GTEST_SKIP() << "no kernel uevent socket here";
    std::unique_ptr<SimProcess> sim;
    std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    const std::string devpath = "/devices/virtual/block/" + dev.substr(5);
    auto dump = [&] {
        std::string all;
        for (auto& e : events.seen)
            all += e + "\n";
        return all;
    };
    EXPECT_TRUE(events.expectSequence({"change@" + devpath, "add@" + devpath})) << dump();
    sim->signal(SIGUSR1);
    EXPECT_TRUE(events.expectSequence({"remove@" + devpath})) << dump();
}

TEST_F(SimDevice, TerminationLeavesNoMountAndNoLoopDevice)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        std::unique_ptr<SimProcess> sim;
        std::string dev = start(sim);
        ASSERT_FALSE(dev.empty());
        EXPECT_TRUE(mounted(sim->mountPoint()));
        EXPECT_EQ(sim->stop(sig), 0) << sim->errors();
        EXPECT_FALSE(mounted(sim->mountPoint()));
        EXPECT_TRUE(loopsBackedBy(sim->diskFile()).empty());
        EXPECT_FALSE(exists(dev));
    }
}

TEST_F(SimDevice, RecoversFromAKilledRun)
{
    std::unique_ptr<SimProcess> sim;
    ASSERT_FALSE(start(sim).empty());
    ASSERT_EQ(sim->stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(mounted(sim->mountPoint())) << "a killed run leaves its mount";
    std::vector<int> stale = loopsBackedBy(sim->diskFile());
    EXPECT_EQ(stale.size(), 1u) << "a killed run leaves its loop device";

    std::unique_ptr<SimProcess> next;
    std::string dev = start(next);
    ASSERT_FALSE(dev.empty());
    // Only the new device is left behind our file (it may reuse the stale one's number).
    EXPECT_EQ(loopsBackedBy(next->diskFile()), std::vector<int>{std::stoi(dev.substr(9))});
    EXPECT_NE(next->errors().find("stale"), std::string::npos) << next->errors();
    Link link(dev);
    ASSERT_TRUE(link);
    EXPECT_EQ(link.exchange(2), 1);
    link.disk.reset();
    EXPECT_EQ(next->terminate(), 0);
    EXPECT_FALSE(mounted(next->mountPoint()));
    EXPECT_TRUE(loopsBackedBy(next->diskFile()).empty());
}

TEST_F(SimDevice, RefusesToRunWithoutRoot)
{
    const int status = kestro::test::inChild([&] {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 99;
        ::execl(SimBinary.c_str(), SimBinary.c_str(), "--chip", chip.c_str(), "--dir", work.c_str(), nullptr);
        return 127;
    });
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(exists(work + "/mnt"));
}

// Opening a disk that is not the programmer and reading its mailbox changes nothing on it.
TEST_F(SimDevice, AnOrdinaryDiskIsOnlyRead)
{
    std::string file = tmp.path + "/bystander.img";
    Chip contents = randomBytes(1 << 20, 11);
    writeChipFile(file, contents);

    int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    ASSERT_GE(ctl, 0);
    int n = ::ioctl(ctl, LOOP_CTL_ADD, -1); // a device of our own, removed at the end
    ::close(ctl);
    ASSERT_GE(n, 0);
    std::string dev = "/dev/loop" + std::to_string(n);
    struct Attached {
        int n, fd = -1;
        ~Attached()
        {
            if (fd >= 0)
                ::close(fd);
            detachLoop(n);
        }
    } attached{n};
    int backing = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(backing, 0);
    attached.fd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(attached.fd, 0);
    loop_config cfg{};
    cfg.fd = unsigned(backing);
    cfg.block_size = 512;
    int rc = ::ioctl(attached.fd, LOOP_CONFIGURE, &cfg);
    ::close(backing);
    ASSERT_EQ(rc, 0) << std::strerror(errno);

    {
        Link link(dev);
        ASSERT_TRUE(link);
        ASSERT_EQ(link.read(), 512);
        EXPECT_FALSE(signed_(link.last));
        EXPECT_EQ(0, std::memcmp(link.last.data(), contents.data() + MailboxOffset, 512));
    }
    ::ioctl(attached.fd, LOOP_CLR_FD, 0);
    ::close(attached.fd);
    attached.fd = -1;
    EXPECT_EQ(readChipFile(file), contents);
}

} // namespace

namespace {

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t modeOf(const std::string& path, uid_t* owner = nullptr)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    if (owner)
        *owner = st.st_uid;
    return st.st_mode;
}

} // namespace

// Another user tries to steer kestro-sim (root) through its folder or its chip file: a folder of
// theirs (with a mount point link and a control FIFO of their own in it), a folder others may
// write to, a link to root's folder, a chip file that is a link or a FIFO. Each is refused with
// one line on standard error and exit status 1, before anything is mounted, created or written.
TEST_F(SimDevice, RefusesFoldersAndChipFilesOthersControl)
{
    using namespace kestro::test;
    ::chmod(tmp.path.c_str(), 0755);
    const std::string shared = tmp.path + "/shared", rootDir = tmp.path + "/roots";
    ASSERT_TRUE(makeSharedFolder(shared));
    ASSERT_EQ(::mkdir(rootDir.c_str(), 0700), 0);
    const std::string victim = rootDir + "/victim";
    writeChipFile(victim, Chip(10, 0x42));

    const std::string theirs = shared + "/theirs";
    ASSERT_TRUE(asNobody([&] {
        return ::mkdir(theirs.c_str(), 0755) == 0 && ::symlink(rootDir.c_str(), (theirs + "/mnt").c_str()) == 0
            && ::mkfifo((theirs + "/control").c_str(), 0666) == 0 && ::chmod((theirs + "/control").c_str(), 0666) == 0;
    }));
    const std::string open = tmp.path + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ::chmod(open.c_str(), 0777);
    ASSERT_TRUE(nobodyLinks(rootDir, shared + "/work"));
    ASSERT_TRUE(nobodyLinks(victim, shared + "/chip.bin"));
    const std::string fifo = tmp.path + "/chip.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        std::string chip, dir, says;
    } cases[] = {
        {chip, theirs, "refusing " + theirs + ": it belongs to uid 65534"},
        {chip, open, "refusing " + open + ": its group or others may write to it"},
        {chip, shared, "refusing " + shared + ": its group or others may write to it"}, // like /tmp
        {chip, shared + "/work", "refusing " + shared + "/work: it is a symbolic link"},
        {shared + "/chip.bin", work, "cannot use the chip file " + shared + "/chip.bin: it is a symbolic link"},
        {fifo, work, "cannot use the chip file " + fifo + ": it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir + " " + c.chip);
        int status;
        std::string err;
        {
            SimProcess sim(c.chip, c.dir);
            status = sim.wait();
            err = sim.errors();
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err.rfind("kestro-sim: " + c.says, 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_FALSE(mounted(rootDir));
        EXPECT_FALSE(mounted(c.dir + "/mnt"));
    }
    EXPECT_TRUE(fileText(victim) == std::string(10, 0x42)) << "the chip link's target was written";
    EXPECT_TRUE(S_ISLNK(modeOf(theirs + "/mnt")));
    EXPECT_FALSE(exists(chip)) << "no chip file made for a refused folder";
    EXPECT_FALSE(exists(rootDir + "/control")) << "nothing made through the link to root's folder";
}

// What kestro-sim makes is root's alone: a missing working folder 0700, the chip file 0600, the
// control FIFO 0600 (made anew even when an old one lies there); --ctl writes only to such a FIFO.
TEST_F(SimDevice, MakesItsFilesPrivate)
{
    std::unique_ptr<SimProcess> sim;
    ASSERT_FALSE(start(sim).empty());
    EXPECT_EQ(modeOf(work) & 07777, 0700u);
    EXPECT_EQ(modeOf(chip) & 07777, 0600u);
    uid_t owner = 1;
    EXPECT_TRUE(S_ISFIFO(modeOf(work + "/control", &owner)));
    EXPECT_EQ(modeOf(work + "/control") & 07777, 0600u);
    EXPECT_EQ(owner, 0u);
    EXPECT_EQ(sim->terminate(), 0);

    // A control FIFO left open to everyone is replaced.
    ASSERT_EQ(::mkfifo((work + "/control").c_str(), 0666), 0);
    ::chmod((work + "/control").c_str(), 0666);
    ASSERT_FALSE(start(sim).empty());
    EXPECT_EQ(modeOf(work + "/control") & 07777, 0600u);
    EXPECT_EQ(std::system((SimBinary + " --ctl '" + work + "' unplug").c_str()), 0);
    EXPECT_EQ(sim->terminate(), 0);

    // --ctl does not write into what is not a kestro-sim's FIFO.
    const std::string other = tmp.path + "/other";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    writeChipFile(other + "/control", Chip{'x'});
    ::chmod((other + "/control").c_str(), 0666);
    EXPECT_NE(std::system((SimBinary + " --ctl '" + other + "' plug 2>/dev/null").c_str()), 0);
    EXPECT_EQ(fileText(other + "/control"), "x");
}

// Stopped while another process holds its device: kestro-sim ends at once, the holder's transfers
// fail, and once the holder lets go the loop device is gone (none is left behind, empty).
TEST_F(SimDevice, StoppedWhileHeldLeavesNoLoopDevice)
{
    std::unique_ptr<SimProcess> sim;
    const std::string dev = start(sim);
    ASSERT_FALSE(dev.empty());
    {
        Link held(dev);
        ASSERT_TRUE(held);
        ASSERT_EQ(held.exchange(2), 1);
        EXPECT_EQ(sim->terminate(), 0) << sim->errors();
        EXPECT_FALSE(mounted(sim->mountPoint()));
        EXPECT_LT(held.exchange(2), 0) << "the device still answers after kestro-sim ended";
        EXPECT_TRUE(exists(dev)) << "held open, the device stays until it is closed";
        std::this_thread::sleep_for(500ms); // held on past kestro-sim's end for a while
        EXPECT_TRUE(exists(dev));
    }
    EXPECT_TRUE(eventually([&] { return !exists(dev); }, 10s)) << dev << " left behind";
}
