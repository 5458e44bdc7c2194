// kestro-sim: runs the emulated programmer as a real block device until SIGINT or SIGTERM.
#include "sim/DeviceModel.h"
#include "sim/server/SimServer.h"
#include "process/StandardDescriptors.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

using namespace kestro::sim;

namespace {

// Compared with the f_type that fstatfs reports in Server::start, to confirm that the mount point
// really holds a FUSE file system.
constexpr long FuseSuperMagic = 0x65735546;

// Printed unchanged by --help; the exit statuses it lists are the ones fail() (1) and badUsage()
// (2) produce.
const char Usage[] = R"(Usage:
  kestro-sim --chip CHIPFILE --dir WORKDIR [options]
  kestro-sim --ctl WORKDIR plug|unplug|quit
  kestro-sim --help | --version

Runs the emulated USB chip programmer as a real block device (needs root, /dev/fuse and
/dev/loop-control). A FUSE file system mounted at WORKDIR/mnt holds one file, disk.img (1 MiB);
its sector at byte offset 3584 is the programmer's mailbox, every other sector is plain memory.
The file is attached as a new loop device (512-byte sectors, direct I/O), so the kernel announces
it with an "add" uevent and every transfer reaches the emulated programmer.

Once the device is ready its path (e.g. /dev/loop8) is printed on a line of its own on standard
output; after each re-plug the new path is printed the same way. Nothing else goes to standard
output; messages go to standard error. Runs in the foreground until SIGINT or SIGTERM, then
removes the loop device, unmounts and exits with status 0.

The chip (98,304 bytes, page 0 first) is kept in CHIPFILE; a missing file is a blank chip (all
0x00) and is created. Programming only sets bits; what was programmed stays across runs.

Options:
  --chip CHIPFILE            the chip's contents (required): a regular file, not a symbolic
                             link; a missing one is created, readable by root alone (0600)
  --dir WORKDIR              working folder (required): WORKDIR/mnt is the mount point,
                             WORKDIR/control the control FIFO (made anew by each run, 0600).
                             It must be root's and writable by root alone, and not a symbolic
                             link; a missing one is created 0700
  --status-for CMD=STATUS    answer the command code CMD with the status byte STATUS instead
                             (repeatable), e.g. --status-for 2=0 (power overload at switch-on)
  --status-for-page PAGE=STATUS
                             answer a programming command for page PAGE with STATUS and leave
                             the page unprogrammed (repeatable)
  --wrong-page K             during a chip read, announce page K as page K+1
  --short-read K             during a chip read, the read carrying page K fails (a disk delivers
                             whole sectors only, so a short transfer shows as an I/O error)
  --bad-signature-at K       during a chip read, page K comes with a broken signature
  --bad-signature            every response comes with a broken signature
  --unplug-at-page K         during a chip read, the programmer disappears before page K
                             (its loop device is removed as with an unplug)
  --fail-writes N            the next N command writes fail with an I/O error
  --config BYTE              the configuration byte of every response (default 0; bits 1..3
                             set mean an unsupported programmer)
  --latency-us N             add N microseconds to every exchange (a full-speed USB device
                             takes about 250)
  --set-bits INDEX=BITS      set these bits in chip byte INDEX before starting (repeatable;
                             bits once set stay set, in CHIPFILE too)
  --unplugged                start with the programmer unplugged (no loop device until plug)
  --help                     show this text
  --version                  show the version

Numbers may be decimal or hexadecimal (0x...).

Unplug and plug while running:
  SIGUSR1, or "unplug" written to WORKDIR/control: the programmer disappears. Every transfer
    through the device fails from that moment; the loop device is removed and the kernel sends
    "remove". Should another process still hold the device open, a "remove" uevent is
    announced at once and the device is deleted as soon as that process closes it (also
    after kestro-sim has ended: a small process of its own waits for that).
  SIGUSR2, or "plug" written to WORKDIR/control: a new loop device appears (kernel "add") and
    its path is printed on standard output.
  "quit" written to WORKDIR/control ends the run like SIGTERM.
  kestro-sim --ctl WORKDIR plug|unplug|quit writes such a command for you.

Recovery: a stale mount at WORKDIR/mnt and loop devices backed by WORKDIR/mnt/disk.img, left by
a run that was killed, are removed at start.

Exit status: 0 after SIGINT, SIGTERM or "quit"; 1 on errors, each told in one line on standard
error (not root, /dev/fuse or /dev/loop-control missing, a working folder that is not root's
alone, a chip file that is a link or not a regular file, the loop device cannot be made,
another kestro-sim already serving WORKDIR); 2 on bad usage.
)";

[[noreturn]] void fail(const std::string& msg)
{
    std::fprintf(stderr, "kestro-sim: %s\n", msg.c_str());
    std::exit(1);
}

[[noreturn]] void badUsage(const std::string& msg)
{
    std::fprintf(stderr, "kestro-sim: %s\nTry 'kestro-sim --help'.\n", msg.c_str());
    std::exit(2);
}

// Base 0 lets strtol take decimal, "0x" hex and also leading-zero octal. For example, "0x10" gives
// 16, while "08" stops at the 8, leaves *end non-empty and is refused. Empty text, trailing
// characters, overflow (errno set) and values outside [lo, hi] all end the run with status 2.
long number(const std::string& opt, const std::string& s, long lo, long hi)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (s.empty() || *end || errno || v < lo || v > hi)
        badUsage("bad value for " + opt + ": '" + s + "'");
    return v;
}

// Splits at the first '='; "--status-for 2=0" gives {2, 0}, each half checked against its own
// upper bound.
std::pair<long, long> pairOf(const std::string& opt, const std::string& s, long hiKey, long hiValue)
{
    auto eq = s.find('=');
    if (eq == std::string::npos)
        badUsage(opt + " expects KEY=VALUE, got '" + s + "'");
    return {number(opt, s.substr(0, eq), 0, hiKey), number(opt, s.substr(eq + 1), 0, hiValue)};
}

// Runs without root or any setup. Opening a FIFO for writing with O_NONBLOCK fails when no reader
// holds it, which is how a missing server is detected. O_NOFOLLOW refuses a link at the last name.
int sendControl(const std::string& dir, const std::string& cmd)
{
    if (cmd != "plug" && cmd != "unplug" && cmd != "quit")
        badUsage("unknown control command '" + cmd + "'");
    std::string path = dir + "/control";
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "kestro-sim: no kestro-sim is serving %s (%s)\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // Only the FIFO a kestro-sim made: root's and private.
    struct stat st {};
    // Sends only to a FIFO owned by root with no group or other permission bits, the same test
    // main applies to the FIFO it makes.
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        ::close(fd);
        std::fprintf(stderr, "kestro-sim: %s is not the control FIFO of a kestro-sim (root's "
                             "private FIFO); nothing sent\n", path.c_str());
        return 1;
    }
    std::string line = cmd + "\n";
    // One write carries the whole short line, so the server never sees one command split between
    // two writers.
    bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
    ::close(fd);
    if (!ok) {
        std::fprintf(stderr, "kestro-sim: cannot write to %s\n", path.c_str());
        return 1;
    }
    return 0;
}

// Creates the missing folders of path: its parents 0755, the last one 0700.
bool makeDir(const std::string& path, mode_t mode = 0700)
{
    // An existing name counts as success even if it is not a folder; the O_DIRECTORY open in
    // openWorkDir refuses that case afterwards.
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST)
        return true;
    // For example, with "/a" missing, "/a/b/c" fails with ENOENT, recurses to "/a/b" and then "/a"
    // (both 0755), and then makes "c" 0700. A slash at position 0 or none at all ends the
    // recursion with false.
    if (errno == ENOENT) {
        auto slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0 && makeDir(path.substr(0, slash), 0755))
            return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
    }
    return false;
}

// The working folder, opened without following a link at its last name. It must be a folder of
// root's that neither its group nor others may write to: what lies in it (the mount point, the
// control FIFO) is then root's to decide alone. Everything in it is reached through this
// descriptor. Refusals end the run.
int openWorkDir(const std::string& dir, std::string& canonical)
{
    if (!makeDir(dir))
        fail("cannot create " + dir + ": " + std::strerror(errno));
    // With O_DIRECTORY, a symbolic link at the last name fails to open; lstat then tells that case
    // apart to give a clearer refusal.
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat lst {};
        if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            fail("refusing " + dir + ": it is a symbolic link; give the folder itself as --dir");
        fail("cannot open " + dir + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail("cannot examine " + dir + ": " + std::strerror(errno));
    if (st.st_uid != 0)
        fail("refusing " + dir + ": it belongs to uid " + std::to_string(st.st_uid)
             + "; the working folder must be root's (a missing one is created)");
    if (st.st_mode & 022)
        fail("refusing " + dir + ": its group or others may write to it; the working folder must "
             "be writable by root alone");
    char buf[PATH_MAX];
    // The kernel's name for the opened folder becomes the canonical path. main passes its own dir
    // as both arguments, so from here on it uses this resolved path.
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    if (n <= 0 || buf[0] != '/')
        fail("cannot tell where " + dir + " is");
    canonical.assign(buf, size_t(n));
    return fd;
}

// A folder of root's named `name` in the working folder (made 0700 when missing), opened
// without following a link.
int openSubDir(int dirFd, const std::string& dir, const char* name)
{
    if (::mkdirat(dirFd, name, 0700) != 0 && errno != EEXIST)
        fail("cannot create " + dir + "/" + name + ": " + std::strerror(errno));
    // Opened without following a link and accepted only when root owns it; the descriptor is what
    // FuseDisk::start mounts on.
    int fd = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != 0)
        fail("refusing " + dir + "/" + name + ": not a folder of root's");
    return fd;
}

// The running server: the FUSE file system, the current loop device and the ones still going.
class Server {
public:
    // notifyFd is the eventfd that the main loop polls; FuseDisk writes to it when the model
    // vanishes mid-transfer.
    Server(DeviceModel& model, std::string dir, int dirFd, int notifyFd)
        : model_(model), dir_(std::move(dir)), mnt_(dir_ + "/mnt"), dirFd_(dirFd), disk_(model, notifyFd)
    {
    }
    // rootFd_ is closed here; disk_'s own destructor then calls stop() on the FUSE side.
    ~Server()
    {
        if (rootFd_ >= 0)
            ::close(rootFd_);
    }

    void start()
    {
        // The mount goes through this descriptor, so it can be closed as soon as start() returns.
        const int mntFd = openSubDir(dirFd_, dir_, "mnt");
        std::string error;
        const bool ok = disk_.start(mntFd, mnt_, error);
        ::close(mntFd);
        if (!ok)
            fail(error);
        // The root of our own file system, reached through the folder just mounted on.
        rootFd_ = ::openat(dirFd_, "mnt", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct statfs fs {};
        // Reopening "mnt" after the mount must now reach the FUSE root; any other file system type
        // means something else sits there, so the run stops.
        if (rootFd_ < 0 || ::fstatfs(rootFd_, &fs) != 0 || fs.f_type != FuseSuperMagic) {
            disk_.stop();
            fail("the FUSE file system is not where it was mounted: " + mnt_);
        }
    }

    bool plugged() const { return current_.number >= 0; }
    bool pendingRemovals() const { return !pending_.empty(); }

    // Does nothing when a loop device is already attached; plugged() is true exactly while
    // current_ has a number.
    bool plug()
    {
        if (plugged())
            return true;
        model_.plug();
        // Connecting before the open below gives the loop device's file handle the new generation;
        // a handle opened earlier stays dead.
        disk_.connect();
        std::string error;
        const std::string backing = mnt_ + "/" + FuseDisk::FileName;
        // O_DIRECT matches the loop device's direct I/O, so no page cache stands between the
        // device and the handlers.
        const int file = ::openat(rootFd_, FuseDisk::FileName, O_RDWR | O_DIRECT | O_NOFOLLOW | O_CLOEXEC);
        if (file < 0)
            error = "cannot open " + backing + ": " + std::strerror(errno);
        const bool attached = file >= 0 && attachLoop(file, backing, current_, error);
        // attachLoop duplicates the descriptor, so this one is closed whether or not attaching
        // succeeded.
        if (file >= 0)
            ::close(file);
        if (!attached) {
            disk_.disconnect();
            std::fprintf(stderr, "kestro-sim: %s\n", error.c_str());
            // Resets the number that attachLoop may already have set, so plugged() stays false
            // after a failure.
            current_ = {};
            return false;
        }
        // The kernel's own "add" came when the device was created, before it had a disk behind
        // it; repeat it now that the programmer answers, so that a watcher finds it.
        announce(current_.number, "add");
        // The path is the only thing ever written to standard output; flushing makes it visible at
        // once to a reader on a pipe.
        std::printf("%s\n", current_.path().c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "kestro-sim: plugged in as %s\n", current_.path().c_str());
        return true;
    }

    void unplug()
    {
        // Done even when nothing is attached, so an unplug always leaves the model and the disk
        // disconnected.
        disk_.disconnect(); // from now on every transfer fails, like a device that is gone
        model_.unplug();
        if (!plugged())
            return;
        int n = current_.number;
        if (detachLoop(current_)) {
            std::fprintf(stderr, "kestro-sim: unplugged, /dev/loop%d removed\n", n);
        } else {
            // Held open elsewhere: tell watchers now, delete the device once it is closed.
            announce(n, "remove");
            // Recorded for retryRemovals, which the main loop calls every 100 ms while this list
            // is not empty.
            pending_.push_back(n);
            std::fprintf(stderr, "kestro-sim: unplugged; /dev/loop%d is still held open and "
                                 "goes away when closed\n", n);
        }
        current_ = {};
    }

    void retryRemovals()
    {
        for (auto it = pending_.begin(); it != pending_.end();) {
            // removeLoop also counts a device that is already gone as removed.
            if (removeLoop(*it)) {
                std::fprintf(stderr, "kestro-sim: /dev/loop%d removed\n", *it);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void stop()
    {
        unplug();
        // Up to 20 tries 50 ms apart, about one second, before handing leftovers on.
        for (int i = 0; i < 20 && pendingRemovals(); ++i) {
            retryRemovals();
            if (pendingRemovals())
                ::usleep(50000);
        }
        for (int n : pending_)
            std::fprintf(stderr, "kestro-sim: /dev/loop%d is still held open; it fails from now "
                                 "on and is removed when closed\n", n);
        // The FUSE thread is joined here, before removeWhenReleased forks, so the child starts
        // with only one thread.
        disk_.stop();
        std::fflush(stderr);
        // The same backing name that plug() gave attachLoop, which the waiting child matches
        // against sysfs.
        removeWhenReleased(pending_, mnt_ + "/" + FuseDisk::FileName);
        pending_.clear();
    }

private:
    DeviceModel& model_;
    std::string dir_, mnt_;
    int dirFd_;
    int rootFd_ = -1;
    FuseDisk disk_;
    LoopDevice current_;
    std::vector<int> pending_;
};

} // namespace

int main(int argc, char** argv)
{
    kestro::openStandardDescriptors();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string chip, dir;
    Faults faults;
    std::vector<std::pair<long, long>> setBits;
    bool startUnplugged = false;

    // Options are handled in order: --help, --version and --ctl return as soon as they are
    // reached, while a bad option before them has already ended the run.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next argument as this option's value; a missing one is bad usage.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                badUsage(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        } else if (a == "--version" || a == "-V") {
            std::printf("kestro-sim %s\n", KESTRO_VERSION);
            return 0;
        } else if (a == "--ctl") {
            // --ctl takes exactly the two arguments after it and ignores the rest.
            if (i + 2 >= args.size())
                badUsage("--ctl needs WORKDIR and a command");
            return sendControl(args[i + 1], args[i + 2]);
        } else if (a == "--chip") {
            chip = value();
        } else if (a == "--dir") {
            dir = value();
        } else if (a == "--status-for") {
            auto [k, v] = pairOf(a, value(), 255, 255);
            faults.statusFor[int(k)] = int(v);
        } else if (a == "--status-for-page") {
            // Page numbers are only bounded by 65535 here, while the single-page options below are
            // bounded by ChipPages - 1.
            auto [k, v] = pairOf(a, value(), 65535, 255);
            faults.statusForPage[int(k)] = int(v);
        } else if (a == "--wrong-page") {
            faults.wrongPageAt = int(number(a, value(), 0, ChipPages - 1));
        } else if (a == "--short-read") {
            faults.shortReadAt = int(number(a, value(), 0, ChipPages - 1));
        } else if (a == "--bad-signature-at") {
            faults.badSignatureAt = int(number(a, value(), 0, ChipPages - 1));
        } else if (a == "--bad-signature") {
            faults.badSignature = true;
        } else if (a == "--unplug-at-page") {
            faults.unplugAtPage = int(number(a, value(), 0, ChipPages - 1));
        } else if (a == "--fail-writes") {
            faults.failWrites = int(number(a, value(), 0, INT_MAX));
        } else if (a == "--config") {
            faults.config = uint8_t(number(a, value(), 0, 255));
        } else if (a == "--latency-us") {
            // At most 10,000,000 microseconds, that is 10 seconds, per exchange.
            faults.latencyMicros = int(number(a, value(), 0, 10'000'000));
        } else if (a == "--set-bits") {
            setBits.push_back(pairOf(a, value(), ChipSize - 1, 255));
        } else if (a == "--unplugged") {
            startUnplugged = true;
        } else {
            badUsage("unknown argument '" + a + "'");
        }
    }
    if (chip.empty() || dir.empty())
        badUsage("--chip and --dir are required");

    // All refusals for missing privileges or devices come before anything is created.
    if (::geteuid() != 0)
        fail("must run as root (it mounts a FUSE file system and creates loop devices)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        fail(std::string("/dev/fuse is not usable: ") + std::strerror(errno));
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        fail(std::string("/dev/loop-control is not usable: ") + std::strerror(errno));
    // dir becomes the resolved path, so mnt, the FIFO path and every message below use it.
    int dirFd = openWorkDir(dir, dir);
    const std::string mnt = dir + "/mnt";

    // Another server on the same folder holds the control FIFO open for reading.
    struct stat cst {};
    // An existing FIFO that can be opened for writing without blocking has a reader, which can
    // only be a running server. Without a reader the open fails and the run goes on.
    if (::fstatat(dirFd, "control", &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(cst.st_mode)) {
        if (int other = ::openat(dirFd, "control", O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); other >= 0) {
            ::close(other);
            fail("another kestro-sim is already serving " + dir);
        }
    }
    // A killed run may have left its loop devices and mount behind.
    recoverStale(mnt + "/" + FuseDisk::FileName, mnt);

    DeviceModel model(chip);
    if (!model.ok())
        fail("cannot use the chip file " + chip + ": " + model.problem());
    model.recordCommands = false; // a long run would otherwise keep every command
    model.faults = faults;
    // Applied before the server starts, so the first transfer already sees these bits.
    for (auto [index, bits] : setBits)
        model.orChip(int(index), uint8_t(bits));

    // Signals arrive through a descriptor; the session thread inherits the blocked mask.
    sigset_t mask;
    sigemptyset(&mask);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP, SIGPIPE})
        sigaddset(&mask, s);
    // Blocked before server.start() creates the FUSE thread, so that thread inherits the mask and
    // these signals arrive only through sfd. SIGPIPE is read and ignored below.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sfd < 0 || efd < 0)
        fail(std::string("cannot set up signal handling: ") + std::strerror(errno));

    // The control FIFO is always made anew, by us, private; what was opened is checked.
    const std::string controlPath = dir + "/control";
    // Whatever holds the name is removed, so mkfifoat, which fails on an existing name, makes a
    // fresh FIFO.
    if (::unlinkat(dirFd, "control", 0) != 0 && errno != ENOENT)
        fail("cannot remove the old " + controlPath + ": " + std::strerror(errno));
    if (::mkfifoat(dirFd, "control", 0600) != 0)
        fail("cannot create " + controlPath + ": " + std::strerror(errno));
    // Opened for writing too, so that it never reports end of file between writers.
    int cfd = ::openat(dirFd, "control", O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0)
        fail("cannot open " + controlPath + ": " + std::strerror(errno));
    // Checked on the opened descriptor, so a file swapped in between mkfifoat and openat is
    // refused.
    if (::fstat(cfd, &cst) != 0 || !S_ISFIFO(cst.st_mode) || cst.st_uid != 0 || (cst.st_mode & 077) != 0)
        fail("refusing " + controlPath + ": not the private FIFO just made");

    Server server(model, dir, dirFd, efd);
    server.start();
    // With --unplugged, no loop device exists until a plug command; a failed first plug ends with
    // status 1.
    if (!startUnplugged && !server.plug()) {
        server.stop();
        return 1;
    }

    std::string pendingText;
    bool running = true;
    while (running) {
        pollfd fds[3] = {{sfd, POLLIN, 0}, {cfd, POLLIN, 0}, {efd, POLLIN, 0}};
        // A 100 ms timeout while removals are pending keeps retrying them; otherwise the loop
        // waits for an event.
        int rc = ::poll(fds, 3, server.pendingRemovals() ? 100 : -1);
        if (rc < 0 && errno != EINTR)
            break;
        if (server.pendingRemovals())
            server.retryRemovals();
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si;
            // signalfd is non-blocking, so this drains every queued signal and stops when none is
            // left.
            while (::read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
                switch (si.ssi_signo) {
                case SIGUSR1: server.unplug(); break;
                case SIGUSR2: server.plug(); break;
                case SIGINT:
                case SIGTERM:
                case SIGHUP: running = false; break;
                default: break;
                }
            }
        }
        if (fds[1].revents & POLLIN) {
            char buf[256];
            ssize_t n;
            // Reads everything available, then runs each complete line. For example, "plug\r\nunp"
            // runs plug and keeps "unp" until the rest arrives.
            while ((n = ::read(cfd, buf, sizeof buf)) > 0)
                pendingText.append(buf, size_t(n));
            size_t nl;
            while ((nl = pendingText.find('\n')) != std::string::npos) {
                std::string cmd = pendingText.substr(0, nl);
                pendingText.erase(0, nl + 1);
                if (!cmd.empty() && cmd.back() == '\r')
                    cmd.pop_back();
                if (cmd == "unplug")
                    server.unplug();
                else if (cmd == "plug")
                    server.plug();
                else if (cmd == "quit")
                    running = false;
                else if (!cmd.empty())
                    std::fprintf(stderr, "kestro-sim: unknown control command '%s'\n", cmd.c_str());
            }
        }
        // Reading an eventfd resets its counter, so several notifications before this wakeup lead
        // to one unplug.
        if (fds[2].revents & POLLIN) {
            // The programmer dropped out in the middle of a transfer (--unplug-at-page).
            uint64_t v;
            (void)!::read(efd, &v, sizeof v);
            server.unplug();
        }
    }

    // Also reached when poll fails with anything but EINTR; the run still cleans up and exits with
    // 0.
    server.stop();
    ::close(cfd);
    ::unlinkat(dirFd, "control", 0);
    ::close(dirFd);
    std::fprintf(stderr, "kestro-sim: stopped\n");
    return 0;
}
