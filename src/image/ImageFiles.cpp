#include "image/ImageFiles.h"
#include "core/Error.h"
#include "image/IntelHex.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro {

namespace {

// An Intel HEX file of the whole image is about 1.1 MB; anything far larger is not one of ours.
constexpr size_t MaxHexFileSize = size_t(64) << 20;

// The cause of a failed file operation, in Russian for the common cases.
std::string causeText(int err)
{
    switch (err) {
    case ENOENT: return "Нет такого файла или каталога";
    case EACCES: return "Отказано в доступе";
    case EPERM: return "Операция не позволена";
    case EISDIR: return "Это каталог";
    case ENOTDIR: return "Не является каталогом";
    case EIO: return "Ошибка ввода/вывода";
    case ENOSPC: return "На устройстве не осталось свободного места";
    case EDQUOT: return "Превышена дисковая квота";
    case EROFS: return "Файловая система доступна только для чтения";
    case EFBIG: return "Файл слишком большой";
    case ENAMETOOLONG: return "Слишком длинное имя файла";
    case ELOOP: return "Слишком много уровней символьных ссылок";
    case EMFILE:
    case ENFILE: return "Слишком много открытых файлов";
    case ENOMEM: return "Недостаточно памяти";
    case EBUSY: return "Устройство или ресурс занято";
    case ETXTBSY: return "Текстовый файл занят";
    case EXDEV: return "Недопустимая ссылка между устройствами";
    default: return std::strerror(err);
    }
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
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

// The whole text of an Intel HEX file, or a Failed outcome.
bool readHexText(const std::string& path, std::string& text, LoadOutcome& out)
{
    auto fail = [&](const char* what, int err) {
        out.kind = LoadOutcome::Kind::Failed;
        out.message = std::string(what) + path + ": " + causeText(err);
        return false;
    };
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail("Не удалось открыть файл ", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail("Не удалось прочитать файл ", errno);
    if (S_ISDIR(st.st_mode))
        return fail("Не удалось прочитать файл ", EISDIR);
    if (S_ISREG(st.st_mode) && uint64_t(st.st_size) > MaxHexFileSize)
        return fail("Не удалось прочитать файл ", EFBIG);

    // Regular files are read in one go; anything else in chunks up to the limit.
    size_t cap = S_ISREG(st.st_mode) ? size_t(st.st_size) + 1 : size_t(64) << 10;
    text.resize(cap);
    size_t len = 0;
    for (;;) {
        const ssize_t n = readFull(fd.get(), reinterpret_cast<uint8_t*>(text.data()) + len,
                                   text.size() - len);
        if (n < 0)
            return fail("Не удалось прочитать файл ", errno);
        len += size_t(n);
        if (len < text.size())
            break; // end of file
        if (len > MaxHexFileSize)
            return fail("Не удалось прочитать файл ", EFBIG);
        text.resize(std::min(text.size() * 2, MaxHexFileSize + 1));
    }
    text.resize(len);
    return true;
}

LoadOutcome loadHex(const std::string& path, ImageBytes& image)
{
    LoadOutcome out;
    std::string text;
    if (!readHexText(path, text, out))
        return out;

    // A NUL ends the text.
    if (const size_t nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);

    auto work = std::make_unique<ImageBytes>(image);
    HexAddress pos;
    const char* p = text.data();
    const char* const end = p + text.size();
    try {
        for (int i = 0; p < end; ++i) {
            // A line ends at CR LF, a lone LF or a lone CR; a break after the last line adds no
            // empty line.
            const char* e = p;
            while (e < end && *e != '\n' && *e != '\r')
                ++e;
            const std::string_view line(p, size_t(e - p));
            p = e;
            if (p < end && *p == '\r')
                ++p;
            if (p < end && *p == '\n')
                ++p;

            bool dropped = false;
            if (!GetHexStr(line, i, pos, *work, dropped))
                break;
            if (dropped) {
                out.kind = LoadOutcome::Kind::OutOfBounds;
                break;
            }
        }
    } catch (const Error& e) {
        out.kind = LoadOutcome::Kind::Failed;
        out.message = e.what();
        return out;
    }
    image = *work;
    return out;
}

LoadOutcome loadRaw(const std::string& path, ImageBytes& image)
{
    LoadOutcome out;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
        out.kind = LoadOutcome::Kind::ReadError;
        return out;
    }
    // One byte more than the image tells a larger file.
    auto data = std::make_unique<uint8_t[]>(MSize + 1);
    const ssize_t n = readFull(fd.get(), data.get(), MSize + 1);
    if (n < 0) {
        out.kind = LoadOutcome::Kind::Failed;
        out.message = "Не удалось прочитать файл " + path + ": " + causeText(errno);
        return out;
    }
    size_t len = size_t(n);
    if (len > MSize) {
        out.kind = LoadOutcome::Kind::OutOfBounds;
        len = MSize;
    }
    std::memcpy(image.data(), data.get(), len);
    return out;
}

// The index where the extension starts (the last "." after the last "/"), or npos.
size_t extensionPos(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return dot;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > dot)
        return std::string::npos;
    return dot;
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

bool isHexFileName(const std::string& path)
{
    const size_t dot = extensionPos(path);
    if (dot == std::string::npos)
        return false;
    std::string ext = path.substr(dot);
    for (char& c : ext)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return ext == ".HEX" || ext == ".HEXOUT";
}

std::string binFileName(const std::string& path)
{
    const size_t dot = extensionPos(path);
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ".bin";
}

LoadOutcome loadImageFile(const std::string& path, ImageBytes& image, FileFormat format)
{
    const bool hex = format == FileFormat::ByName ? isHexFileName(path) : format == FileFormat::IntelHex;
    return hex ? loadHex(path, image) : loadRaw(path, image);
}

bool looksLikeRecordText(const uint8_t* data, size_t size)
{
    // A look at the start is enough: a record file is text from its first byte on.
    size = std::min<size_t>(size, 4096);
    size_t i = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        i = 3; // a UTF-8 byte order mark some editors put in front
    while (i < size && (data[i] == '\r' || data[i] == '\n' || data[i] == ' ' || data[i] == '\t'))
        ++i;
    for (size_t k = i; k < size; ++k) {
        const uint8_t c = data[k];
        if ((c < 0x20 || c > 0x7E) && c != '\r' && c != '\n' && c != '\t')
            return false;
    }
    size_t end = i;
    while (end < size && data[end] != '\r' && data[end] != '\n')
        ++end;
    const std::string_view first(reinterpret_cast<const char*>(data) + i, end - i);
    auto hexDigits = [](std::string_view v) {
        return std::all_of(v.begin(), v.end(), [](char c) { return HexDigitToInt(c) >= 0; });
    };
    // Intel HEX: ':' then at least count, address, type and checksum, in whole bytes.
    if (first.size() >= 11 && first[0] == ':' && (first.size() - 1) % 2 == 0)
        return hexDigits(first.substr(1));
    // S-record: 'S', the type digit, then at least count, a 16-bit address and checksum.
    if (first.size() >= 10 && first[0] == 'S' && first[1] >= '0' && first[1] <= '9' && first.size() % 2 == 0)
        return hexDigits(first.substr(2));
    return false;
}

// --- Saving ---

ImageSaver::~ImageSaver()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

bool ImageSaver::create(const std::string& path)
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
    if (path.empty() || path.back() == '/') {
        errno = EISDIR;
        return false;
    }

    // A symbolic link is written through: the file it names is replaced, not the link.
    target_ = path;
    struct stat st {};
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
        exists = ::stat(target_.c_str(), &st) == 0;
    }
    if (exists) {
        if (!S_ISREG(st.st_mode)) {
            errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
            return false;
        }
        // A file that could not be opened for writing is not replaced either.
        if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0)
            return false;
    }

    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".XXXXXX";
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    fd_ = fd;
    temp_ = tmpl;

    if (exists) {
        (void)::fchown(fd_, st.st_uid, st.st_gid);
        (void)::fchmod(fd_, st.st_mode & 07777);
    } else {
        (void)::fchmod(fd_, 0644 & ~currentUmask());
    }
    return true;
}

bool ImageSaver::commit(const ImageBytes& image, std::string& error)
{
    const bool hadFile = ::access(target_.c_str(), F_OK) == 0;
    auto fail = [&](int err) {
        error = "Не удалось записать файл " + target_ + ": " + causeText(err) + "."
            + (hadFile ? " Прежний файл не изменён." : " Файл не создан.");
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        if (!temp_.empty())
            ::unlink(temp_.c_str());
        temp_.clear();
        return false;
    };
    if (fd_ < 0 || temp_.empty())
        return fail(EBADF);
    if (!writeFull(fd_, image.data(), image.size()))
        return fail(errno);
    if (::fsync(fd_) != 0)
        return fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        return fail(errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0)
        return fail(errno);
    temp_.clear();

    // Make the rename itself durable; the new file is in place whatever this says.
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0)
        (void)::fsync(dfd.get());
    return true;
}

} // namespace kestro
