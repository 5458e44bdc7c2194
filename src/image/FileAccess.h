// The file system under image loads: a file opened to load and read a piece at a time, one
// implementation for POSIX systems and one for Windows. Internal to the image files; ImageSaver's
// members are written per system as well.
#pragma once
#include "image/ImageFiles.h"
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro::files {

// An Intel HEX file of the whole image is about 1.1 MB; anything far larger is not one of ours.
constexpr size_t MaxHexFileSize = size_t(64) << 20;

// The cause of a failed file operation (an errno value), in Russian for the common cases.
std::string causeText(int err);

// Six letters and digits for a temporary file's name, different in every process and call.
std::string randomSuffix();

class LoadFile {
public:
    LoadFile() = default;
    ~LoadFile();
    LoadFile(const LoadFile&) = delete;
    LoadFile& operator=(const LoadFile&) = delete;

    // Only regular files are read, and nothing waits to open (a FIFO without a writer, a device):
    // whatever is not a regular file is a ReadError before any read. A file that cannot be opened
    // is a ReadError for raw loads (records false) and Failed ("Не удалось открыть файл", the name
    // and the cause) for record text. False with `out` set when the load ends here.
    bool open(const std::string& path, bool records, LoadOutcome& out);
    // The file's size; false with the cause.
    bool size(uint64_t& bytes, std::string& cause) const;
    // Up to len bytes, fewer only at the end of the file; -1 with the cause.
    int64_t read(uint8_t* p, size_t len, std::string& cause);

private:
    intptr_t h_ = -1; // a descriptor, or a Windows handle
};

// A file that could not be read to its end: Failed, "Не удалось прочитать файл", the name and the
// cause.
void readFailed(const std::string& path, const std::string& cause, LoadOutcome& out);

// A file opened for reading its text whole, and its size, which is within MaxHexFileSize; false
// with `out` set when the load ends here.
bool openText(LoadFile& file, const std::string& path, bool records, uint64_t& size, LoadOutcome& out);

} // namespace kestro::files
