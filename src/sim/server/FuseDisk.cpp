// Serves a FUSE file system through the low-level API with one root folder holding one regular
// file, whose bytes live in an in-memory shadow except for the mailbox sector, which is read from
// and written to the DeviceModel. start() mounts through a descriptor and runs serve() on its own
// thread; the static handlers reach the FuseDisk through the session's userdata and call read()
// and write(). The open-time generation stored in each file handle, together with connected_,
// decides whether a transfer may go through. connect() and disconnect() come from the main thread,
// while read() and write() run on the session thread. modelGone() tells the main thread through
// notifyFd_ when the model vanished mid-transfer.
#define FUSE_USE_VERSION 312
#include "sim/server/SimServer.h"

#include "link/RawDisk.h"
#include "sim/DeviceModel.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::sim {
namespace {

constexpr fuse_ino_t RootIno = FUSE_ROOT_ID;
// The only inode besides the root; lookup, getattr and open accept nothing else.
constexpr fuse_ino_t DiskIno = 2;
// One past the last mailbox byte; read() and write() test overlaps against the range
// [MailboxOffset, MailboxEnd).
constexpr int64_t MailboxEnd = MailboxOffset + SectorSize;

// The userdata is the FuseDisk that start() passed to fuse_session_new.
FuseDisk& self(fuse_req_t req) { return *static_cast<FuseDisk*>(fuse_req_userdata(req)); }

// Any inode other than the root gets the file's attributes, so opSetattr can call this without
// checking. st_blocks counts 512-byte units as stat defines them, so 1 MiB gives 2048.
void fillAttr(fuse_ino_t ino, struct stat& st)
{
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    if (ino == RootIno) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | 0600;
        st.st_nlink = 1;
        st.st_size = FuseDisk::DiskSize;
        st.st_blksize = SectorSize;
        st.st_blocks = FuseDisk::DiskSize / 512;
    }
}

void opInit(void*, fuse_conn_info* conn)
{
    // Nothing may be cached or merged on the kernel side: every transfer must reach the device.
    conn->want &= ~unsigned(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_AUTO_INVAL_DATA);
    conn->max_readahead = 0;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (parent != RootIno || std::strcmp(name, FuseDisk::FileName) != 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = DiskIno;
    e.generation = 1;
    // Zero timeouts make the kernel ask again on every lookup instead of keeping the entry.
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    fillAttr(DiskIno, e.attr);
    fuse_reply_entry(req, &e);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    if (ino != RootIno && ino != DiskIno) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fillAttr(ino, st);
    fuse_reply_attr(req, &st, 0);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*)
{
    // The disk has a fixed size; truncation and the like are ignored.
    struct stat st;
    fillAttr(ino, st);
    fuse_reply_attr(req, &st, 0);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*)
{
    if (ino != RootIno) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    struct Entry { const char* name; fuse_ino_t ino; mode_t mode; };
    const Entry entries[] = {{".", RootIno, S_IFDIR}, {"..", RootIno, S_IFDIR},
                             {FuseDisk::FileName, DiskIno, S_IFREG}};
    // The directory offset is the index of the next entry, and each entry records i + 1. If a
    // buffer holds only "." and "..", the next call comes with off 2 and gets disk.img. Off 3
    // yields an empty reply, which ends the listing.
    std::vector<char> buf(size);
    size_t used = 0;
    for (off_t i = off; i < off_t(std::size(entries)); ++i) {
        struct stat st{};
        st.st_ino = entries[i].ino;
        st.st_mode = entries[i].mode;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].name, &st, i + 1);
        // fuse_add_direntry reports the size it needs even when that does not fit; in that case
        // nothing is written, so the listing stops here.
        if (need > size - used)
            break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if (ino != DiskIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->direct_io = 1;  // no page cache: each read and write becomes a request of its own
    fi->keep_cache = 0;
    fi->nonseekable = 0;
    // Stamps the handle with the generation at open time. After a later connect() bumps it, read()
    // and write() fail this handle with EIO.
    fi->fh = self(req).currentGeneration();
    fuse_reply_open(req, fi);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi)
{
    std::vector<uint8_t> out;
    // read() returns a positive errno or 0, whereas write() returns a negative errno or a byte
    // count.
    int err = self(req).read(fi->fh, off, size, out);
    if (err)
        fuse_reply_err(req, err);
    else
        fuse_reply_buf(req, reinterpret_cast<const char*>(out.data()), out.size());
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi)
{
    int r = self(req).write(fi->fh, off, reinterpret_cast<const uint8_t*>(buf), size);
    if (r < 0)
        fuse_reply_err(req, -r);
    else
        fuse_reply_write(req, size_t(r));
}

// An error reply of 0 is FUSE's plain success, so flush and release complete with nothing to do.
void opOk(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

const fuse_lowlevel_ops& operations()
{
    // Built once on first use; fuse_session_new keeps using this table for the whole session.
    static fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = opInit;
        o.lookup = opLookup;
        o.getattr = opGetattr;
        o.setattr = opSetattr;
        o.readdir = opReaddir;
        o.open = opOpen;
        o.read = opRead;
        o.write = opWrite;
        o.flush = opOk;
        o.release = opOk;
        o.fsync = opFsync;
        return o;
    }();
    return ops;
}

} // namespace

// The shadow starts all zero, so sectors never written read back as zeros.
FuseDisk::FuseDisk(DeviceModel& model, int notifyFd)
    : model_(model), notifyFd_(notifyFd), shadow_(size_t(DiskSize), 0)
{
}

FuseDisk::~FuseDisk() { stop(); }

bool FuseDisk::start(int mountDirFd, const std::string& mountPoint, std::string& error)
{
    // Tears down any previous session first, so calling start() twice leaves only one mount.
    stop();
    const char* argv[] = {"kestro-sim", nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, const_cast<char**>(argv));
    se_ = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (!se_) {
        error = "cannot create the FUSE session";
        return false;
    }
    // Destroys the session and clears se_, so a later stop() finds nothing to undo.
    auto fail = [&](const std::string& what, int err) {
        error = what + ": " + std::strerror(err);
        fuse_session_destroy(se_);
        se_ = nullptr;
        return false;
    };
    const int fuseFd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuseFd < 0)
        return fail("cannot open /dev/fuse", errno);
    // Mounted on the very folder we opened and checked (through its descriptor, so that nothing
    // put in its place meanwhile is mounted on), then handed to the session as /dev/fd/N.
    const std::string target = "/proc/self/fd/" + std::to_string(mountDirFd);
    const std::string opts = "fd=" + std::to_string(fuseFd) + ",rootmode=40000,user_id="
        + std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    // The "fuse.kestro-sim" type carries a subtype; ENODEV means the kernel does not know that
    // type name, so plain "fuse" is tried.
    int rc = ::mount("kestro-sim", target.c_str(), "fuse.kestro-sim", MS_NOSUID | MS_NODEV, opts.c_str());
    if (rc != 0 && errno == ENODEV)
        rc = ::mount("kestro-sim", target.c_str(), "fuse", MS_NOSUID | MS_NODEV, opts.c_str());
    if (rc != 0) {
        const int err = errno;
        ::close(fuseFd);
        return fail("cannot mount the FUSE file system at " + mountPoint, err);
    }
    // Set before the session is bound, so the failure paths below and stop() know an unmount is
    // owed.
    mountPoint_ = mountPoint;
    mounted_ = true;
    // A "/dev/fd/N" mount point makes libfuse use the already-open /dev/fuse descriptor instead of
    // mounting by itself.
    if (fuse_session_mount(se_, ("/dev/fd/" + std::to_string(fuseFd)).c_str()) != 0) {
        ::close(fuseFd);
        ::umount2(mountPoint_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        mounted_ = false;
        return fail("cannot start the FUSE session", EINVAL);
    }
    // Non-blocking, so that the thread waits in poll() where stop() can wake it.
    ::fcntl(fuseFd, F_SETFL, ::fcntl(fuseFd, F_GETFL) | O_NONBLOCK);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        const int err = errno;
        ::umount2(mountPoint_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        mounted_ = false;
        return fail("cannot create an eventfd", err);
    }
    // The thread starts last, so every failure above leaves no thread to join.
    thread_ = std::thread([this] { serve(); });
    return true;
}

void FuseDisk::serve()
{
    fuse_buf buf{};
    const int fd = fuse_session_fd(se_);
    while (!fuse_session_exited(se_)) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // No timeout: only FUSE traffic or a write to wakeFd_ ends the wait.
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any event on wakeFd_ ends the loop, even with requests still queued.
        if (p[1].revents)
            break;
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
                break; // the connection is gone
            continue;
        }
        const int res = fuse_session_receive_buf(se_, &buf);
        // With the descriptor non-blocking, a wakeup can find nothing to read; that and a signal
        // both just loop again.
        if (res == -EINTR || res == -EAGAIN)
            continue;
        if (res <= 0)
            break;
        fuse_session_process_buf(se_, &buf);
    }
    // The receive buffer is reused across requests and freed once here.
    std::free(buf.mem);
}

void FuseDisk::stop()
{
    if (!se_)
        return;
    if (mounted_) {
        // EINVAL means the mount is already gone and is not reported.
        if (::umount2(mountPoint_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0 && errno != EINVAL)
            std::fprintf(stderr, "kestro-sim: cannot unmount %s: %s\n", mountPoint_.c_str(), std::strerror(errno));
        mounted_ = false;
    }
    // Unmounted first, then woken and joined before the session is destroyed, so no handler can
    // run on a freed session.
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    // Closes /dev/fuse: should a loop device still hold the disk open, its connection ends here.
    fuse_session_destroy(se_);
    se_ = nullptr;
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    wakeFd_ = -1;
}

void FuseDisk::connect()
{
    // Bumped before connected_ is raised, so any handle opened earlier carries an older generation
    // and keeps failing.
    ++generation_;
    connected_ = true;
}

void FuseDisk::disconnect() { connected_ = false; }

void FuseDisk::modelGone()
{
    // Stops transfers at once; the write to notifyFd_ leaves the actual unplug to the thread
    // polling it.
    connected_ = false;
    uint64_t one = 1;
    if (notifyFd_ >= 0)
        (void)!::write(notifyFd_, &one, sizeof one);
}

int FuseDisk::read(uint64_t fh, int64_t off, size_t size, std::vector<uint8_t>& out)
{
    if (!connected_ || fh != generation_)
        return EIO;
    if (off < 0)
        return EINVAL;
    if (off >= DiskSize) {
        out.clear();
        return 0;
    }
    // Clips at the disk's end. For example, off 3072 and size 1024 give end 4096, which overlaps
    // the mailbox at 3584 (with 512-byte sectors). The mailbox branch then copies sector bytes 0
    // to 511 into out at offset 512.
    size = size_t(std::min<int64_t>(int64_t(size), DiskSize - off));
    out.assign(shadow_.begin() + off, shadow_.begin() + off + int64_t(size));
    const int64_t end = off + int64_t(size);
    if (off < MailboxEnd && end > MailboxOffset) {
        // Any read touching the mailbox is one read of the device's sector.
        uint8_t sector[SectorSize];
        int n = model_.readSector(sector);
        // A failure while the model is still plugged is only an EIO; only a vanished model is
        // reported as gone.
        if (n < 0 && !model_.plugged()) {
            modelGone();
            return EIO;
        }
        // A disk delivers whole sectors or nothing: a short transfer is a failed read.
        if (n != SectorSize)
            return EIO;
        int64_t from = std::max(off, MailboxOffset), to = std::min(end, MailboxEnd);
        std::memcpy(out.data() + (from - off), sector + (from - MailboxOffset), size_t(to - from));
    }
    return 0;
}

int FuseDisk::write(uint64_t fh, int64_t off, const uint8_t* data, size_t size)
{
    if (!connected_ || fh != generation_)
        return -EIO;
    if (off < 0)
        return -EINVAL;
    // A write starting past the end gets ENOSPC, while a write running past it is clipped and
    // reports the shorter count.
    if (off >= DiskSize)
        return -ENOSPC;
    size = size_t(std::min<int64_t>(int64_t(size), DiskSize - off));
    const int64_t end = off + int64_t(size);
    // Only a write covering the whole mailbox sector reaches the model, starting at data +
    // (MailboxOffset - off). A write that covers part of the mailbox stores none of those bytes.
    if (off <= MailboxOffset && end >= MailboxEnd) {
        if (model_.writeSector(data + (MailboxOffset - off)) != SectorSize) {
            if (!model_.plugged())
                modelGone();
            return -EIO;
        }
    }
    // Everything else is ordinary disk space; the mailbox is never stored.
    for (int64_t i = off; i < end; ++i)
        if (i < MailboxOffset || i >= MailboxEnd)
            shadow_[size_t(i)] = data[i - off];
    return int(size);
}

} // namespace kestro::sim
