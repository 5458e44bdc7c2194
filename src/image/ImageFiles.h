// Loading image files into the memory image and saving it.
#pragma once
#include "image/FileFormat.h"
#include "image/Image.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestro {

class StoredBytes;

// What a load notes beside the image, for the figures said after it, so that nothing is read or
// parsed twice: every byte read from the file, in order, as it is read (`read`: the file's
// digest), and the image bytes the load sets (`stored`: which slots the file fills). Either may
// be left out; both are meaningful only once the load has ended Loaded.
struct LoadNotes {
    std::function<void(const uint8_t* data, size_t size)> read;
    StoredBytes* stored = nullptr;
    // Memory an Intel HEX load may read the file into, a piece after the other, and leave there:
    // what `read` is given from inside it stays in place after the call (as long as the memory
    // does), so that it can be used meanwhile. Bytes beyond it are given from elsewhere, valid only
    // during the call.
    char* room = nullptr;
    size_t roomSize = 0;
};

struct LoadOutcome {
    enum class Kind {
        Loaded,      // read to its end; refresh the editor
        OutOfBounds, // "Выход за пределы адресного пространства!" box, then refresh the editor
        ReadError,   // "Ошибка чтения файла" box; the image is unchanged, no refresh
        Failed,      // the default error box with `message`; the image is unchanged, no refresh
    };
    Kind kind = Kind::Loaded;
    // For Failed: the text for the default error box (UTF-8). For ReadError: "Ошибка чтения
    // файла", the file's name and the cause, for the command line (the window's box is fixed).
    std::string message;
    int line = 0; // OutOfBounds in a record file: the 1-based line whose data went beyond
    bool refresh() const { return kind == Kind::Loaded || kind == Kind::OutOfBounds; }
};

// Reads path into image (ByName: by the window's rule, windowFormatByName). An Intel
// HEX load is atomic: on any error the image is exactly as before. A raw file larger than the
// image gives OutOfBounds and its first MSize bytes. Only regular files are read: a folder, a
// FIFO, a device or a socket is a ReadError at once (the file is opened non-blocking and checked
// before any read).
LoadOutcome loadImageFile(const std::string& path, ImageBytes& image, FileFormat format = FileFormat::ByName);

// The same for an image that is of no use unless the load ends Loaded (one that is saved and then
// dropped): an Intel HEX file is parsed straight into it as it is read, with no copy of the text
// or of the image, so any other outcome leaves the image partly loaded. Outcomes and messages are
// those of loadImageFile.
LoadOutcome loadImageFileOnce(const std::string& path, ImageBytes& image, FileFormat format = FileFormat::ByName,
                              const LoadNotes* notes = nullptr);

// The same from bytes already read (standard input, a file read once and loaded twice); the
// format is given (not ByName). readImageFile reads a whole file under the same rules as a load
// (regular files only, at most 64 MiB); Loaded, or the outcome of a load that failed there.
LoadOutcome loadImageData(std::string_view data, ImageBytes& image, FileFormat format, StoredBytes* stored = nullptr);
// records: the file is record text (an open that fails is then Failed, as for Intel HEX loads).
LoadOutcome readImageFile(const std::string& path, std::string& data, bool records);

// Saving: create the target (as a temporary file in the same folder), then write and commit it.
// A failed write leaves any earlier file of that name untouched.
//
// Symbolic links on the way to the target (in its folders or its last name) are followed only
// when they belong to the running user and do not sit in a sticky folder that others may write
// to (such as /tmp): a link planted by someone else never decides where the image goes. The
// folders are walked by descriptor, so no link can be swapped in between the check and the
// write. An earlier file's owner and mode are kept only when it belongs to the running user;
// otherwise the new file is the user's, with the usual mode (0644 less the umask).
// On Windows the temporary file is flushed (FlushFileBuffers) and moved over the target
// (MoveFileExW, replacing and write-through); a link at the target's name is replaced, not followed.
class ImageSaver {
public:
    ImageSaver() = default;
    ImageSaver(const ImageSaver&) = delete;
    ImageSaver& operator=(const ImageSaver&) = delete;
    ~ImageSaver(); // removes the temporary file unless committed
    // false: "Ошибка записи файла" (the file cannot be created); nothing has been written.
    bool create(const std::string& path);
    // After a failed create: "Ошибка записи файла", the name and the cause (for the command line).
    const std::string& createError() const { return createError_; }
    // Writes all MSize bytes, flushes them to disk and renames over the target. On failure returns
    // false with `error` set to the default error box's text (naming the file and the cause, and
    // saying the earlier file was kept).
    bool commit(const ImageBytes& image, std::string& error);
    bool commit(const uint8_t* data, size_t size, std::string& error); // any bytes (record text)

private:
    void discard();

    std::string target_;      // the file written, for messages
    std::string name_, temp_; // the target's and the temporary file's names in the folder
    std::string createError_;
#ifdef _WIN32
    void* file_ = nullptr;    // the temporary file's handle (name_, temp_: whole paths)
#else
    int dir_ = -1;            // the target's folder
    int fd_ = -1;             // the temporary file
#endif
};

} // namespace kestro
