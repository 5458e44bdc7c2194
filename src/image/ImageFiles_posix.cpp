// Image files on POSIX systems: loads through descriptors, saves by descriptor walk and rename.
#include "image/ImageFiles.h"
#include "image/FileAccess.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

using files::causeText;

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Reads up to len bytes; returns the count read (less only at the end of the file) or -1.
ssize_t readFull(int fd, uint8_t* p, size_t len)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::read(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

bool writeFull(int fd, const uint8_t* p, size_t len)
{
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// What a file that is not a regular file is, as the cause of a refused load.
std::string notRegularText(mode_t mode)
{
    if (S_ISDIR(mode))
        return causeText(EISDIR);
    if (S_ISFIFO(mode))
        return "Это именованный канал, а не обычный файл";
    if (S_ISCHR(mode))
        return "Это символьное устройство, а не обычный файл";
    if (S_ISBLK(mode))
        return "Это блочное устройство, а не обычный файл";
    if (S_ISSOCK(mode))
        return "Это сокет, а не обычный файл";
    return "Это не обычный файл";
}

// Opens a file to load. Non-blocking, so that neither a FIFO without a writer nor a device can
// hang the open; whatever is not a regular file is refused (ReadError) before anything is read.
// A file that cannot be opened is a ReadError for raw loads and Failed (the default error box
// naming the file) for record text. Returns -1 with `out` set when the load ends here.
int openForLoad(const std::string& path, bool records, LoadOutcome& out)
{
    auto readError = [&](const std::string& cause) {
        out.kind = LoadOutcome::Kind::ReadError;
        out.message = "Ошибка чтения файла " + path + ": " + cause;
        return -1;
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (!records)
            return readError(causeText(err));
        out.kind = LoadOutcome::Kind::Failed;
        out.message = "Не удалось открыть файл " + path + ": " + causeText(err);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return readError(causeText(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return readError(notRegularText(st.st_mode));
    }
    // A regular file: reads block as usual from here on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

mode_t currentUmask()
{
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned m = 0;
            if (std::sscanf(line, "Umask: %o", &m) == 1) {
                std::fclose(f);
                return mode_t(m);
            }
        }
        std::fclose(f);
    }
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
}

} // namespace

namespace files {

LoadFile::~LoadFile()
{
    if (h_ >= 0)
        ::close(int(h_));
}

bool LoadFile::open(const std::string& path, bool records, LoadOutcome& out)
{
    h_ = openForLoad(path, records, out);
    return h_ >= 0;
}

bool LoadFile::size(uint64_t& bytes, std::string& cause) const
{
    struct stat st {};
    if (::fstat(int(h_), &st) != 0) {
        cause = causeText(errno);
        return false;
    }
    bytes = uint64_t(st.st_size);
    return true;
}

int64_t LoadFile::read(uint8_t* p, size_t len, std::string& cause)
{
    const ssize_t n = readFull(int(h_), p, len);
    if (n < 0)
        cause = causeText(errno);
    return n;
}

} // namespace files

// --- Saving ---

namespace {

// The folder and the name a save writes to, reached from "/" (or the current folder) one name at
// a time by descriptor. A symbolic link is followed only when it belongs to the running user
// and its folder is not sticky and writable by others; anything else is refused with EACCES and
// the reason in `why`.
struct SaveTarget {
    Fd dir;
    std::string name;  // the last name in dir
    std::string shown; // the resolved path, for messages
    bool exists = false;
    struct stat st {}; // the existing file
};

constexpr int MaxLinks = 40;

void splitInto(const std::string& path, std::deque<std::string>& parts)
{
    std::deque<std::string> add;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            add.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    parts.insert(parts.begin(), add.begin(), add.end());
}

int openDir(int at, const char* name, bool follow)
{
    return ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

void showJoin(std::string& shown, const std::string& part)
{
    if (part == "..") {
        const size_t slash = shown.rfind('/');
        if (slash != std::string::npos && shown.substr(slash + 1) != "..") {
            shown.erase(slash == 0 ? 1 : slash);
            return;
        }
    }
    if (!shown.empty() && shown.back() != '/')
        shown += '/';
    shown += part;
}

// 0, or the errno of the failure.
int resolveSaveTarget(const std::string& path, SaveTarget& t, std::string& why)
{
    std::deque<std::string> parts;
    splitInto(path, parts);
    const bool absolute = path.front() == '/';
    t.dir = Fd(openDir(AT_FDCWD, absolute ? "/" : ".", true));
    if (t.dir.get() < 0)
        return errno;
    t.shown = absolute ? "/" : "";
    if (parts.empty())
        return EISDIR;
    const uid_t me = ::geteuid();
    int links = 0;
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        if (part == ".") {
            if (last)
                return EISDIR;
            continue;
        }
        struct stat st {};
        if (::fstatat(t.dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && last) {
                t.name = part;
                showJoin(t.shown, part);
                return 0;
            }
            return errno;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MaxLinks)
                return ELOOP;
            struct stat folder {};
            if (::fstat(t.dir.get(), &folder) != 0)
                return errno;
            if (st.st_uid != me) {
                why = "символьная ссылка " + t.shown + (t.shown.empty() || t.shown.back() == '/' ? "" : "/")
                    + part + " принадлежит другому пользователю";
                return EACCES;
            }
            if ((folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH)) {
                why = "символьная ссылка " + t.shown + (t.shown.empty() || t.shown.back() == '/' ? "" : "/")
                    + part + " лежит в общем каталоге, открытом для записи всем";
                return EACCES;
            }
            std::string target(4096, '\0');
            const ssize_t n = ::readlinkat(t.dir.get(), part.c_str(), target.data(), target.size());
            if (n < 0)
                return errno;
            if (size_t(n) >= target.size())
                return ENAMETOOLONG;
            target.resize(size_t(n));
            // The very link that was checked (not one put in its place meanwhile).
            struct stat again {};
            if (::fstatat(t.dir.get(), part.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0)
                return errno;
            if (again.st_ino != st.st_ino || again.st_dev != st.st_dev || !S_ISLNK(again.st_mode)
                || again.st_uid != me)
                return EAGAIN;
            if (target.empty())
                return ENOENT;
            splitInto(target, parts);
            if (target.front() == '/') {
                t.dir = Fd(openDir(AT_FDCWD, "/", true));
                if (t.dir.get() < 0)
                    return errno;
                t.shown = "/";
            }
            if (parts.empty())
                return EISDIR; // a link to "/"
            continue;
        }
        if (last) {
            t.name = part;
            t.exists = true;
            t.st = st;
            showJoin(t.shown, part);
            return 0;
        }
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
        Fd next(openDir(t.dir.get(), part.c_str(), part == ".."));
        if (next.get() < 0)
            return errno;
        t.dir = std::move(next);
        showJoin(t.shown, part);
    }
    return EISDIR;
}

} // namespace

ImageSaver::~ImageSaver()
{
    discard();
}

void ImageSaver::discard()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!temp_.empty() && dir_ >= 0)
        ::unlinkat(dir_, temp_.c_str(), 0);
    temp_.clear();
    if (dir_ >= 0)
        ::close(dir_);
    dir_ = -1;
}

bool ImageSaver::create(const std::string& path)
{
    discard();
    createError_.clear();
    std::string why;
    auto fail = [&](int err) {
        createError_ = "Ошибка записи файла " + path + ": " + (why.empty() ? causeText(err) : why);
        errno = err;
        return false;
    };
    if (path.empty() || path.back() == '/')
        return fail(EISDIR);

    SaveTarget t;
    if (const int err = resolveSaveTarget(path, t, why))
        return fail(err);
    if (t.exists) {
        if (!S_ISREG(t.st.st_mode))
            return fail(S_ISDIR(t.st.st_mode) ? EISDIR : EINVAL);
        // A file that could not be opened for writing is not replaced either.
        if (::faccessat(t.dir.get(), t.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
            return fail(errno);
    }

    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The same length whatever the target's name: a name of up to 255 bytes, the longest a
        // folder takes, can be saved.
        temp = ".kestro-" + files::randomSuffix() + ".tmp";
        fd = ::openat(t.dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return fail(errno);
    }
    if (fd < 0)
        return fail(EEXIST);
    fd_ = fd;
    temp_ = temp;
    name_ = t.name;
    target_ = t.shown;
    dir_ = t.dir.release();

    if (t.exists && t.st.st_uid == ::geteuid()) {
        (void)::fchown(fd_, t.st.st_uid, t.st.st_gid);
        (void)::fchmod(fd_, t.st.st_mode & 0777);
    } else {
        (void)::fchmod(fd_, 0644 & ~currentUmask());
    }
    return true;
}

bool ImageSaver::commit(const ImageBytes& image, std::string& error)
{
    return commit(image.data(), image.size(), error);
}

bool ImageSaver::commit(const uint8_t* data, size_t size, std::string& error)
{
    struct stat st {};
    const bool hadFile = dir_ >= 0 && ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    auto fail = [&](int err) {
        error = "Не удалось записать файл " + target_ + ": " + causeText(err) + "."
            + (hadFile ? " Прежний файл не изменён." : " Файл не создан.");
        discard();
        return false;
    };
    if (fd_ < 0 || temp_.empty())
        return fail(EBADF);
    if (!writeFull(fd_, data, size))
        return fail(errno);
    if (::fsync(fd_) != 0)
        return fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        return fail(errno);
    if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0)
        return fail(errno);
    temp_.clear();

    // Make the rename itself durable; the new file is in place whatever this says.
    Fd sync(::openat(dir_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync.get() >= 0)
        (void)::fsync(sync.get());
    discard();
    return true;
}

} // namespace kestro
