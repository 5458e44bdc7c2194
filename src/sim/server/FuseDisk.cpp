#define FUSE_USE_VERSION 312
#include "sim/server/SimServer.h"

#include "link/RawDisk.h"
#include "sim/DeviceModel.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::sim {
namespace {

constexpr fuse_ino_t RootIno = FUSE_ROOT_ID;
constexpr fuse_ino_t DiskIno = 2;
constexpr int64_t MailboxEnd = MailboxOffset + SectorSize;

FuseDisk& self(fuse_req_t req) { return *static_cast<FuseDisk*>(fuse_req_userdata(req)); }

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
    std::vector<char> buf(size);
    size_t used = 0;
    for (off_t i = off; i < off_t(std::size(entries)); ++i) {
        struct stat st{};
        st.st_ino = entries[i].ino;
        st.st_mode = entries[i].mode;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].name, &st, i + 1);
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
    fi->fh = self(req).currentGeneration();
    fuse_reply_open(req, fi);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi)
{
    std::vector<uint8_t> out;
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

void opOk(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) { fuse_reply_err(req, 0); }

const fuse_lowlevel_ops& operations()
{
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

FuseDisk::FuseDisk(DeviceModel& model, int notifyFd)
    : model_(model), notifyFd_(notifyFd), shadow_(size_t(DiskSize), 0)
{
}

FuseDisk::~FuseDisk() { stop(); }

bool FuseDisk::start(const std::string& mountPoint, std::string& error)
{
    const char* argv[] = {"kestro-sim", "-o", "fsname=kestro-sim,subtype=kestro-sim", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    se_ = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), this);
    fuse_opt_free_args(&args);
    if (!se_) {
        error = "cannot create the FUSE session";
        return false;
    }
    if (fuse_session_mount(se_, mountPoint.c_str()) != 0) {
        fuse_session_destroy(se_);
        se_ = nullptr;
        error = "cannot mount the FUSE file system at " + mountPoint;
        return false;
    }
    loopDone_ = false;
    thread_ = std::thread([this] {
        fuse_session_loop(se_);
        loopDone_ = true;
    });
    return true;
}

void FuseDisk::stop()
{
    if (!se_)
        return;
    fuse_session_exit(se_);
    fuse_session_unmount(se_);
    // The loop returns once the kernel drops the connection (when nothing holds the file open).
    for (int i = 0; i < 200 && !loopDone_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (loopDone_) {
        thread_.join();
        fuse_session_destroy(se_);
    } else {
        // Someone still holds the file; the connection ends when the process closes /dev/fuse.
        thread_.detach();
    }
    se_ = nullptr;
}

void FuseDisk::connect()
{
    ++generation_;
    connected_ = true;
}

void FuseDisk::disconnect() { connected_ = false; }

void FuseDisk::modelGone()
{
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
    size = size_t(std::min<int64_t>(int64_t(size), DiskSize - off));
    out.assign(shadow_.begin() + off, shadow_.begin() + off + int64_t(size));
    const int64_t end = off + int64_t(size);
    if (off < MailboxEnd && end > MailboxOffset) {
        // Any read touching the mailbox is one read of the device's sector.
        uint8_t sector[SectorSize];
        int n = model_.readSector(sector);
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
    if (off >= DiskSize)
        return -ENOSPC;
    size = size_t(std::min<int64_t>(int64_t(size), DiskSize - off));
    const int64_t end = off + int64_t(size);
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
