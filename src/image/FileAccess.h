// The file system under image loads: one implementation for POSIX systems, one for Windows.
// Internal to the image files; ImageSaver's members are written per system as well.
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

// Only regular files are read, and nothing waits to open (a FIFO without a writer, a device):
// whatever is not a regular file is a ReadError before any read. A file that cannot be opened is a
// ReadError for raw loads (records false) and Failed ("Не удалось открыть файл", the name and the
// cause) for record text; a failed read is Failed ("Не удалось прочитать файл ...").
//
// The whole file, at most MaxHexFileSize bytes (a larger one is Failed).
bool readWholeFile(const std::string& path, std::string& text, LoadOutcome& out, bool records = true);
// Its first `size` bytes (or fewer: `got`), as a raw load reads it.
bool readFileStart(const std::string& path, uint8_t* data, size_t size, size_t& got, LoadOutcome& out);

} // namespace kestro::files
