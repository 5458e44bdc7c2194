// Image files loaded into the memory image: raw images, Intel HEX (parsed as it is read) and
// S-records, from files or from bytes already read.
#include "image/ImageFiles.h"
#include "core/Error.h"
#include "image/Coverage.h"
#include "image/FileAccess.h"
#include "image/IntelHexLoad.h"
#include "image/SRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace kestro {

namespace {

using files::causeText;
using files::MaxHexFileSize;
using files::openText;
using files::readFailed;

// The whole text of a file (records: record text, see LoadFile::open), or a Failed or ReadError
// outcome.
bool readWhole(const std::string& path, std::string& text, LoadOutcome& out, bool records)
{
    // Each read failure goes through this helper, so it always ends as Failed with "Не удалось
    // прочитать файл", the name and the cause.
    auto fail = [&](const std::string& cause) {
        readFailed(path, cause, out);
        return false;
    };
    files::LoadFile file;
    uint64_t size = 0;
    // openText refuses anything that is not a regular file and any file over MaxHexFileSize before
    // a byte is read.
    if (!openText(file, path, records, size, out))
        return false;
    std::string cause;

    // Read in one go; a file that grows meanwhile is read on up to the limit.
    text.resize(size_t(size) + 1);
    size_t len = 0;
    for (;;) {
        const int64_t n = file.read(reinterpret_cast<uint8_t*>(text.data()) + len, text.size() - len, cause);
        if (n < 0)
            return fail(cause);
        len += size_t(n);
        // read returns fewer bytes than asked only at the end of the file, so a short fill means
        // everything has been read.
        if (len < text.size())
            break; // end of file
        if (len > MaxHexFileSize)
            return fail(causeText(EFBIG));
        // The buffer doubles, starting at no less than 4096, and never grows past MaxHexFileSize +
        // 1. That extra byte lets the next pass tell a file over the limit. A file reported empty
        // that then gains a byte grows from 1 to 4096.
        text.resize(std::min(std::max<size_t>(text.size() * 2, 4096), MaxHexFileSize + 1));
    }
    text.resize(len);
    return true;
}

// readSRecords returns the 1-based line of data that went beyond the image, or 0. An Error it
// throws becomes Failed with the error's text.
LoadOutcome parseSRec(std::string_view text, ImageBytes& image, StoredBytes* stored)
{
    LoadOutcome out;
    try {
        if (const int line = readSRecords(text, image, stored)) {
            out.kind = LoadOutcome::Kind::OutOfBounds;
            out.line = line;
        }
    } catch (const Error& e) {
        out.kind = LoadOutcome::Kind::Failed;
        out.message = e.what();
    }
    return out;
}

// Record text from a file: Intel HEX or S-records.
LoadOutcome loadText(const std::string& path, ImageBytes& image, FileFormat format, const LoadNotes* notes)
{
    if (format == FileFormat::IntelHex) {
        // The Intel HEX stream parses into a copy, and the image takes the copy only for Loaded or
        // OutOfBounds. Any other outcome leaves the image untouched.
        auto work = std::make_unique<ImageBytes>(image);
        const LoadOutcome out = streamHexFile(path, *work, notes);
        if (out.refresh())
            image = *work;
        return out;
    }
    LoadOutcome out;
    std::string text;
    if (!readWhole(path, text, out, true))
        return out;
    // The digest callback receives the whole text in one call, before it is parsed.
    if (notes && notes->read)
        notes->read(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return parseSRec(text, image, notes ? notes->stored : nullptr);
}

LoadOutcome loadRaw(const std::string& path, ImageBytes& image, const LoadNotes* notes)
{
    LoadOutcome out;
    files::LoadFile file;
    if (!file.open(path, false, out))
        return out;
    // One byte more than the image tells a larger file.
    auto data = std::make_unique<uint8_t[]>(MSize + 1);
    std::string cause;
    const int64_t n = file.read(data.get(), MSize + 1, cause);
    if (n < 0) {
        out.kind = LoadOutcome::Kind::Failed;
        // A failed read of a raw file is Failed, not ReadError, and carries the same text
        // readFailed builds.
        out.message = "Не удалось прочитать файл " + path + ": " + cause;
        return out;
    }
    size_t len = size_t(n);
    if (notes && notes->read)
        notes->read(data.get(), len);
    // An oversized file still has its first MSize bytes copied. The notes were already given every
    // byte read, including the extra one.
    if (len > MSize) {
        out.kind = LoadOutcome::Kind::OutOfBounds;
        len = MSize;
    }
    std::memcpy(image.data(), data.get(), len);
    // An empty file gives add(0, 0), which add ignores, so the coverage stays empty.
    if (notes && notes->stored)
        notes->stored->add(0, uint32_t(len));
    return out;
}

LoadOutcome loadFile(const std::string& path, ImageBytes& image, FileFormat format, const LoadNotes* notes)
{
    // ByName is resolved by the window's rule: .hex and .hexout are Intel HEX, anything else is
    // raw.
    if (format == FileFormat::ByName)
        format = windowFormatByName(path);
    return format == FileFormat::Raw ? loadRaw(path, image, notes) : loadText(path, image, format, notes);
}

} // namespace

LoadOutcome loadImageFile(const std::string& path, ImageBytes& image, FileFormat format)
{
    return loadFile(path, image, format, nullptr);
}

LoadOutcome loadImageFileOnce(const std::string& path, ImageBytes& image, FileFormat format, const LoadNotes* notes)
{
    if (format == FileFormat::ByName)
        format = windowFormatByName(path);
    // Only Intel HEX skips the working copy and parses straight into image. Every other format
    // follows the same path as loadImageFile.
    return format == FileFormat::IntelHex ? streamHexFile(path, image, notes) : loadFile(path, image, format, notes);
}

LoadOutcome loadImageData(std::string_view data, ImageBytes& image, FileFormat format, StoredBytes* stored)
{
    if (format == FileFormat::IntelHex)
        return parseHex(data, image, stored);
    if (format == FileFormat::SRecord)
        return parseSRec(data, image, stored);
    LoadOutcome out;
    // Raw bytes longer than the image behave as in loadRaw: OutOfBounds, with the first MSize
    // bytes kept.
    if (data.size() > MSize)
        out.kind = LoadOutcome::Kind::OutOfBounds;
    const size_t len = std::min<size_t>(data.size(), MSize);
    std::memcpy(image.data(), data.data(), len);
    if (stored)
        stored->add(0, uint32_t(len));
    return out;
}

LoadOutcome readImageFile(const std::string& path, std::string& data, bool records)
{
    LoadOutcome out;
    // readWhole's bool is not needed here, since out already holds Failed or ReadError when the
    // read did not succeed.
    readWhole(path, data, out, records);
    return out;
}

} // namespace kestro
