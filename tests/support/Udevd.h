// A systemd-udevd of the test's own, and a recorder of the events it sends out.
//
// The test's thread first enters a mount and a network namespace of its own. There /run is a
// fresh tmpfs, so udevd's control socket (/run/udev/control: the sign that udevd runs) is seen by
// nobody else, and udevd's processed events go out on netlink only inside the new namespace,
// which still hears the kernel's uevents. Every other process, parallel tests included, keeps
// reading the kernel's uevents as before. The system's rules folders are covered by empty ones:
// udevd runs the test's rules alone, so the only device nodes it changes are those the rules
// name. Leaving stops udevd and whatever it started, returns to the machine's namespaces (the
// private mounts go with them) and removes the /dev/block and /dev/char links udevd added.
#pragma once
#include "support/SimProcess.h"

#include <algorithm>
#include <climits>
#include <grp.h>
#include <libudev.h>
#include <map>
#include <sched.h>
#include <set>
#include <sys/prctl.h>

namespace {

std::string firstExisting(std::initializer_list<const char*> paths)
{
    for (const char* p : paths)
        if (::access(p, X_OK) == 0)
            return p;
    return {};
}

class PrivateUdevd {
public:
    static std::string udevdBinary() { return firstExisting({"/lib/systemd/systemd-udevd", "/usr/lib/systemd/systemd-udevd"}); }
    static std::string udevadmBinary() { return firstExisting({"/bin/udevadm", "/usr/bin/udevadm", "/sbin/udevadm"}); }

    // Empty where one can run; else why not.
    static std::string unavailable()
    {
        if (::geteuid() != 0)
            return "udevd needs root";
        if (udevdBinary().empty() || udevadmBinary().empty())
            return "systemd-udevd or udevadm is missing: install the udev package (scripts/setup.sh does)";
        if (exists("/run/udev/control"))
            return "a udevd already runs on this machine (/run/udev/control exists); these tests need one of their own";
        return {};
    }

    // Enters the namespaces; error is empty when that worked.
    explicit PrivateUdevd(std::string dir) : dir_(std::move(dir)) { enter(); }

    ~PrivateUdevd()
    {
        stop();
        if (entered_) {
            // Our mounts go first: returning to the machine's mount namespace fails once Qt has
            // started a thread that shares this one's file-system context.
            for (auto m = mounts_.rbegin(); m != mounts_.rend(); ++m)
                ::umount2(m->c_str(), MNT_DETACH);
            if (::setns(savedNet_, CLONE_NEWNET) != 0)
                ADD_FAILURE() << "cannot return to the machine's network namespace: " << std::strerror(errno);
            ::setns(savedMnt_, CLONE_NEWNS);
            if (::fchdir(savedCwd_) != 0)
                ADD_FAILURE() << "cannot return to the working folder";
            if (exists("/run/udev/control"))
                ADD_FAILURE() << "our udevd's control socket is left where other programs see it";
        }
        for (int fd : {savedMnt_, savedNet_, savedCwd_})
            if (fd >= 0)
                ::close(fd);
        // udevd links /dev/block/MAJ:MIN and /dev/char/MAJ:MIN to the nodes of the devices whose
        // events it handled; the links of devices still present are left behind.
        for (auto& [folder, before] : linksBefore_) {
            for (const std::string& e : entries(folder)) {
                struct stat st;
                std::string p = folder + "/" + e;
                if (!before.count(e) && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    ::unlink(p.c_str());
            }
            if (!foldersBefore_.count(folder))
                ::rmdir(folder.c_str());
        }
    }

    PrivateUdevd(const PrivateUdevd&) = delete;
    PrivateUdevd& operator=(const PrivateUdevd&) = delete;

    std::string error;

    // A rules file for the next start, or for a reload.
    void rule(const std::string& name, const std::string& text) const
    {
        std::ofstream(std::string(RulesDir) + "/" + name) << text;
    }

    // Makes `name` a group inside the namespace, unless the machine has one; its id.
    gid_t group(const std::string& name)
    {
        if (const ::group* g = ::getgrnam(name.c_str()))
            return g->gr_gid;
        gid_t gid = 999;
        while (gid > 100 && ::getgrgid(gid))
            --gid;
        std::ifstream in("/etc/group");
        std::string all(std::istreambuf_iterator<char>(in), {});
        if (!all.empty() && all.back() != '\n')
            all += '\n';
        const std::string copy = dir_ + "/group";
        std::ofstream(copy) << all << name << ":x:" << gid << ":\n";
        if (!mount(copy, "/etc/group", nullptr, MS_BIND, nullptr))
            ADD_FAILURE() << "cannot put the group " << name << " in place: " << std::strerror(errno);
        return gid;
    }

    // Starts udevd (with its debug log) and waits until it answers.
    bool start()
    {
        const std::string binary = udevdBinary(), log = logPath();
        ::unlink("/run/udev/control"); // a socket an earlier udevd left
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // also while held; its workers follow it
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(binary.c_str(), binary.c_str(), "--debug", nullptr);
            ::_exit(127);
        }
        if (pid_ < 0 || !eventually([this] { return adm({"control", "--ping"}) == 0; }, 10s)) {
            error = "systemd-udevd did not start; its log:\n" + this->log();
            return false;
        }
        return true;
    }

    // Holds udevd still: the kernel's events wait in its socket, none is processed or sent out,
    // until release(). (Not udevadm control --stop-exec-queue: udevd drops a control message
    // that arrives before it has turned on credentials for the new connection, which happens
    // on a busy machine.)
    void hold() const { ::kill(pid_, SIGSTOP); }
    void release() const { ::kill(pid_, SIGCONT); }

    // Stops udevd, then anything left in the namespace (its workers, should they linger).
    void stop()
    {
        if (pid_ <= 0)
            return;
        release();
        endProcess(pid_);
        pid_ = -1;
        for (pid_t p : inOurNamespace())
            endProcess(p);
    }

    // udevadm with these arguments; its exit status.
    int adm(std::vector<std::string> args) const
    {
        args.insert(args.begin(), udevadmBinary());
        pid_t p = ::fork();
        if (p == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        if (p < 0 || ::waitpid(p, &status, 0) != p)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool settle() const { return adm({"settle", "--timeout=10"}) == 0; }

    std::string logPath() const { return dir_ + "/udevd.log"; }
    std::string log() const
    {
        std::ifstream in(logPath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static constexpr const char* RulesDir = "/run/udev/rules.d";

private:
    void enter()
    {
        ::mkdir(dir_.c_str(), 0700);
        savedMnt_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        savedNet_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        savedCwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (savedMnt_ < 0 || savedNet_ < 0 || savedCwd_ < 0)
            return fail("cannot keep the current namespaces");
        for (const char* d : {"/dev/block", "/dev/char"}) {
            linksBefore_[d] = entries(d);
            if (exists(d))
                foldersBefore_.insert(d);
        }
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            return fail("cannot enter a mount and a network namespace of our own");
        entered_ = true;
        // Nothing mounted from here on reaches the machine's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("cannot make the mounts private");
        if (!mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"))
            return fail("cannot mount a tmpfs on /run");
        std::set<std::string> covered;
        for (const char* d : {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d",
                              "/usr/local/lib/udev/rules.d"}) {
            char real[PATH_MAX];
            if (!::realpath(d, real) || !covered.insert(real).second)
                continue;
            if (!mount("tmpfs", real, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "mode=0755"))
                return fail(std::string("cannot cover ") + real);
        }
        if (::mkdir("/run/udev", 0755) != 0 || ::mkdir(RulesDir, 0755) != 0)
            return fail("cannot create " + std::string(RulesDir));
    }

    bool mount(const std::string& what, const std::string& where, const char* type, unsigned long flags,
               const char* options)
    {
        if (::mount(what.c_str(), where.c_str(), type, flags, options) != 0)
            return false;
        mounts_.push_back(where);
        return true;
    }
    void fail(const std::string& what) { error = what + ": " + std::strerror(errno); }

    static std::set<std::string> entries(const std::string& folder)
    {
        std::set<std::string> out;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
                    out.insert(e->d_name);
            ::closedir(d);
        }
        return out;
    }

    // The processes, other than this one, in our network namespace.
    std::vector<pid_t> inOurNamespace() const
    {
        std::vector<pid_t> found;
        struct stat ours;
        if (::stat("/proc/thread-self/ns/net", &ours) != 0)
            return found;
        for (const std::string& e : entries("/proc")) {
            char* end = nullptr;
            long pid = std::strtol(e.c_str(), &end, 10);
            struct stat st;
            if (*end || pid == ::getpid() || ::stat(("/proc/" + e + "/ns/net").c_str(), &st) != 0)
                continue;
            if (st.st_ino == ours.st_ino && st.st_dev == ours.st_dev)
                found.push_back(pid_t(pid));
        }
        return found;
    }

    // SIGTERM, then SIGKILL after a while; reaps it when it is our child.
    static void endProcess(pid_t p)
    {
        ::kill(p, SIGTERM);
        auto gone = [p] {
            if (::waitpid(p, nullptr, WNOHANG) == p)
                return true;
            return ::kill(p, 0) != 0 && errno == ESRCH;
        };
        if (!eventually(gone, 5s)) {
            ::kill(p, SIGKILL);
            eventually(gone, 5s);
        }
    }

    std::string dir_;
    int savedMnt_ = -1, savedNet_ = -1, savedCwd_ = -1;
    bool entered_ = false;
    pid_t pid_ = -1;
    std::map<std::string, std::set<std::string>> linksBefore_;
    std::set<std::string> foldersBefore_;
    std::vector<std::string> mounts_;
};

// Block events as libudev's monitor gets them: from "udev", those udevd sends out once it has
// processed them; from "kernel", the kernel's uevents.
class UdevEvents {
public:
    explicit UdevEvents(const char* source = "udev")
    {
        udev_ = udev_new();
        monitor_ = udev_ ? udev_monitor_new_from_netlink(udev_, source) : nullptr;
        if (monitor_) {
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr);
            udev_monitor_enable_receiving(monitor_);
        }
    }
    ~UdevEvents()
    {
        if (monitor_)
            udev_monitor_unref(monitor_);
        if (udev_)
            udev_unref(udev_);
    }
    UdevEvents(const UdevEvents&) = delete;
    UdevEvents& operator=(const UdevEvents&) = delete;

    // Gathers events until pred holds, or the limit has passed; the last answer of pred.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            gather();
            if (pred())
                return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms || !monitor_)
                return false;
            pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
            ::poll(&p, 1, int(std::min<long long>(left.count(), 100)));
        }
    }
    void gather()
    {
        while (monitor_) {
            pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                break;
            udev_device* d = udev_monitor_receive_device(monitor_);
            if (!d)
                continue;
            const char* action = udev_device_get_action(d);
            seen.emplace_back(std::string(action ? action : "?") + " " + udev_device_get_sysname(d));
            udev_device_unref(d);
        }
    }
    int count(const std::string& action, const std::string& devNode) const
    {
        return int(std::count(seen.begin(), seen.end(), action + " " + devNode.substr(devNode.rfind('/') + 1)));
    }
    std::string dump() const
    {
        std::string all;
        for (auto& e : seen)
            all += e + "\n";
        return all;
    }

    std::vector<std::string> seen; // "action sysname", in order

private:
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
};

} // namespace
