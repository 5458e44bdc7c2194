// Image files on Windows: loads through handles, saves through a temporary file in the target's
// folder moved over the target. Names are UTF-8 here and UTF-16 at the Windows API.
#include "image/ImageFiles.h"
#include "core/WinText.h"
#include "image/FileAccess.h"

#include <algorithm>
#include <cerrno>
#include <windows.h>

namespace kestro {

using files::causeText;

namespace {

// The errno value of the common Windows errors (their texts are the same as on Linux), or 0.
int errnoOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE: return EIO;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    default: return 0;
    }
}

std::string winCause(DWORD code)
{
    const int err = errnoOf(code);
    return err ? causeText(err) : windowsErrorText(code);
}

// INVALID_HANDLE_VALUE is -1 as LoadFile holds it.
static_assert(sizeof(intptr_t) == sizeof(HANDLE));

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle()
    {
        if (ok())
            ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// Names in the device namespace (\\.\PhysicalDrive1, \\.\pipe\x, \\?\GLOBALROOT\...) are never
// image files.
bool isDeviceName(const std::string& path)
{
    return path.rfind("\\\\.\\", 0) == 0 || path.rfind("//./", 0) == 0 || path.rfind("\\\\?\\GLOBALROOT", 0) == 0;
}

// Opens a file to load: only regular files, and a name that is something else is refused before
// it is read (a folder, a device, a pipe).
HANDLE openForLoad(const std::string& path, bool records, LoadOutcome& out)
{
    auto readError = [&](const std::string& cause) {
        out.kind = LoadOutcome::Kind::ReadError;
        out.message = "Ошибка чтения файла " + path + ": " + cause;
        return INVALID_HANDLE_VALUE;
    };
    if (isDeviceName(path)) {
        const bool pipe = path.size() > 9 && (path.compare(4, 5, "pipe\\") == 0 || path.compare(4, 5, "pipe/") == 0);
        return readError(pipe ? "Это именованный канал, а не обычный файл" : "Это блочное устройство, а не обычный файл");
    }
    const std::wstring name = widen(path);
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return readError(causeText(EISDIR));
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (!records)
            return readError(winCause(err));
        out.kind = LoadOutcome::Kind::Failed;
        out.message = "Не удалось открыть файл " + path + ": " + winCause(err);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD type = ::GetFileType(h);
    if (type != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return readError(type == FILE_TYPE_PIPE   ? "Это именованный канал, а не обычный файл"
                         : type == FILE_TYPE_CHAR ? "Это символьное устройство, а не обычный файл"
                                                  : "Это не обычный файл");
    }
    return h;
}

// Reads up to len bytes; false on a failure, with the Windows error in `err`.
bool readFull(HANDLE h, uint8_t* p, size_t len, size_t& done, DWORD& err)
{
    done = 0;
    while (done < len) {
        DWORD n = 0;
        const DWORD part = DWORD(std::min<size_t>(len - done, 1u << 30));
        if (!::ReadFile(h, p + done, part, &n, nullptr)) {
            err = ::GetLastError();
            return false;
        }
        if (n == 0)
            break;
        done += n;
    }
    return true;
}

} // namespace

namespace files {

LoadFile::~LoadFile()
{
    if (h_ != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(h_));
}

bool LoadFile::open(const std::string& path, bool records, LoadOutcome& out)
{
    h_ = reinterpret_cast<intptr_t>(openForLoad(path, records, out));
    return h_ != -1;
}

bool LoadFile::size(uint64_t& bytes, std::string& cause) const
{
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(h_), &size)) {
        cause = winCause(::GetLastError());
        return false;
    }
    bytes = uint64_t(size.QuadPart);
    return true;
}

int64_t LoadFile::read(uint8_t* p, size_t len, std::string& cause)
{
    size_t done = 0;
    DWORD err = 0;
    if (!readFull(reinterpret_cast<HANDLE>(h_), p, len, done, err)) {
        cause = winCause(err);
        return -1;
    }
    return int64_t(done);
}

} // namespace files

// --- Saving ---

ImageSaver::~ImageSaver()
{
    discard();
}

void ImageSaver::discard()
{
    if (file_)
        ::CloseHandle(static_cast<HANDLE>(file_));
    file_ = nullptr;
    if (!temp_.empty())
        ::DeleteFileW(widen(temp_).c_str());
    temp_.clear();
}

bool ImageSaver::create(const std::string& path)
{
    discard();
    createError_.clear();
    auto fail = [&](const std::string& cause) {
        createError_ = "Ошибка записи файла " + path + ": " + cause;
        return false;
    };
    if (path.empty() || path.back() == '/' || path.back() == '\\' || path.back() == ':')
        return fail(causeText(EISDIR));
    if (isDeviceName(path))
        return fail(causeText(EINVAL));
    const size_t slash = path.find_last_of("/\\:");
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name == "." || name == "..")
        return fail(causeText(EISDIR));

    const std::wstring target = widen(path);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY)
            return fail(causeText(EISDIR));
        if (attributes & FILE_ATTRIBUTE_READONLY)
            return fail(causeText(EACCES));
        // A file that could not be opened for writing is not replaced either.
        Handle probe(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!probe.ok())
            return fail(winCause(::GetLastError()));
        if (::GetFileType(probe.get()) != FILE_TYPE_DISK)
            return fail(causeText(EINVAL));
    }

    // The temporary name has a length of its own, whatever the target's: a target whose name is
    // as long as the file system allows is saved as well.
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string temp;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = folder + ".kestro-" + files::randomSuffix() + ".tmp";
        h = ::CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            return fail(winCause(::GetLastError()));
    }
    if (h == INVALID_HANDLE_VALUE)
        return fail(causeText(EEXIST));
    file_ = h;
    temp_ = temp;
    name_ = path;
    target_ = path;
    return true;
}

bool ImageSaver::commit(const ImageBytes& image, std::string& error)
{
    return commit(image.data(), image.size(), error);
}

bool ImageSaver::commit(const uint8_t* data, size_t size, std::string& error)
{
    const bool hadFile = !name_.empty() && ::GetFileAttributesW(widen(name_).c_str()) != INVALID_FILE_ATTRIBUTES;
    auto fail = [&](const std::string& cause) {
        error = "Не удалось записать файл " + target_ + ": " + cause + "."
            + (hadFile ? " Прежний файл не изменён." : " Файл не создан.");
        discard();
        return false;
    };
    if (!file_ || temp_.empty())
        return fail(causeText(EBADF));
    const HANDLE h = static_cast<HANDLE>(file_);
    for (size_t done = 0; done < size;) {
        DWORD n = 0;
        const DWORD part = DWORD(std::min<size_t>(size - done, 1u << 30));
        if (!::WriteFile(h, data + done, part, &n, nullptr))
            return fail(winCause(::GetLastError()));
        if (n == 0)
            return fail(causeText(EIO));
        done += n;
    }
    if (!::FlushFileBuffers(h))
        return fail(winCause(::GetLastError()));
    file_ = nullptr;
    if (!::CloseHandle(h))
        return fail(winCause(::GetLastError()));
    const std::wstring target = widen(name_), temp = widen(temp_);
    // An earlier file is replaced by ReplaceFileW, which gives the new file the earlier one's
    // access control, attributes, creation time and streams. A link at the name (a reparse
    // point) is replaced by the file itself, and a name where no file is (or none is any more)
    // gets the file by a move.
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    bool moved = false, earlierGone = false;
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // What ReplaceFileW keeps of the attributes, set on the new file beforehand as well (not
        // every implementation carries them over).
        constexpr DWORD Kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE
            | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        if (attributes & Kept)
            ::SetFileAttributesW(temp.c_str(), attributes & Kept);
        if (::ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            moved = true;
        } else {
            // Without a backup name, ERROR_UNABLE_TO_MOVE_REPLACEMENT means that the earlier file
            // is gone already and the new one still has its temporary name: it is moved into
            // place below. Any other failure left the earlier file as it was, unless it
            // disappeared meanwhile.
            const DWORD err = ::GetLastError();
            earlierGone = err == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
            if (!earlierGone && err != ERROR_FILE_NOT_FOUND)
                return fail(winCause(err));
        }
    }
    if (!moved && !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        if (!earlierGone)
            return fail(winCause(err));
        // The earlier file is gone: what was written is kept in the temporary file, named.
        error = "Не удалось записать файл " + target_ + ": " + winCause(err) + ". Записанное сохранено в файле "
            + temp_ + ".";
        temp_.clear();
        discard();
        return false;
    }
    temp_.clear();
    discard();
    return true;
}

} // namespace kestro
