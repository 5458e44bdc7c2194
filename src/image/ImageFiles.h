// Loading image files into the memory image and saving it.
#pragma once
#include "image/Image.h"
#include <string>

namespace kestro {

// ".HEX" / ".HEXOUT" in any letter case (the extension starts at the last "." after the last "/").
bool isHexFileName(const std::string& path);
// The name a save writes: the extension replaced by ".bin", or ".bin" added when there is none.
std::string binFileName(const std::string& path);

struct LoadOutcome {
    enum class Kind {
        Loaded,      // read to its end; refresh the editor
        OutOfBounds, // "Выход за пределы адресного пространства!" box, then refresh the editor
        ReadError,   // "Ошибка чтения файла" box; the image is unchanged, no refresh
        Failed,      // the default error box with `message`; the image is unchanged, no refresh
    };
    Kind kind = Kind::Loaded;
    std::string message; // for Failed: the text for the default error box (UTF-8)
    bool refresh() const { return kind == Kind::Loaded || kind == Kind::OutOfBounds; }
};

enum class FileFormat {
    ByName,   // the extension rule: .hex/.hexout Intel HEX, anything else raw
    IntelHex,
    Raw,
};

// Reads path into image (HEX or raw by the extension rule, unless the format is given). An Intel
// HEX load is atomic: on any error the image is exactly as before. A raw file larger than the
// image gives OutOfBounds and its first MSize bytes.
LoadOutcome loadImageFile(const std::string& path, ImageBytes& image, FileFormat format = FileFormat::ByName);

// Whether bytes that are about to be taken as a raw image read as the text of an Intel HEX or
// Motorola S-record file: printable lines, the first of which is such a record.
bool looksLikeRecordText(const uint8_t* data, size_t size);

// Saving: create the target (as a temporary file in the same folder), then write and commit it.
// A failed write leaves any earlier file of that name untouched.
class ImageSaver {
public:
    ~ImageSaver(); // removes the temporary file unless committed
    // false: "Ошибка записи файла" (the file cannot be created); nothing has been written.
    bool create(const std::string& path);
    // Writes all MSize bytes, flushes them to disk and renames over the target. On failure returns
    // false with `error` set to the default error box's text (naming the file and the cause, and
    // saying the earlier file was kept).
    bool commit(const ImageBytes& image, std::string& error);

private:
    std::string target_, temp_;
    int fd_ = -1;
};

} // namespace kestro
