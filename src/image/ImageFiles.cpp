// Image files loaded into the memory image: raw images, Intel HEX (parsed as it is read) and
// S-records, from files or from bytes already read.
#include "image/ImageFiles.h"
#include "core/Error.h"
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
    auto fail = [&](const std::string& cause) {
        readFailed(path, cause, out);
        return false;
    };
    files::LoadFile file;
    uint64_t size = 0;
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
        if (len < text.size())
            break; // end of file
        if (len > MaxHexFileSize)
            return fail(causeText(EFBIG));
        text.resize(std::min(std::max<size_t>(text.size() * 2, 4096), MaxHexFileSize + 1));
    }
    text.resize(len);
    return true;
}

LoadOutcome parseSRec(std::string_view text, ImageBytes& image)
{
    LoadOutcome out;
    try {
        if (const int line = readSRecords(text, image)) {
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
LoadOutcome loadText(const std::string& path, ImageBytes& image, FileFormat format)
{
    if (format == FileFormat::IntelHex) {
        auto work = std::make_unique<ImageBytes>(image);
        const LoadOutcome out = streamHexFile(path, *work);
        if (out.refresh())
            image = *work;
        return out;
    }
    LoadOutcome out;
    std::string text;
    if (!readWhole(path, text, out, true))
        return out;
    return parseSRec(text, image);
}

LoadOutcome loadRaw(const std::string& path, ImageBytes& image)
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
        out.message = "Не удалось прочитать файл " + path + ": " + cause;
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

} // namespace

LoadOutcome loadImageFile(const std::string& path, ImageBytes& image, FileFormat format)
{
    if (format == FileFormat::ByName)
        format = windowFormatByName(path);
    return format == FileFormat::Raw ? loadRaw(path, image) : loadText(path, image, format);
}

LoadOutcome loadImageFileOnce(const std::string& path, ImageBytes& image, FileFormat format)
{
    if (format == FileFormat::ByName)
        format = windowFormatByName(path);
    return format == FileFormat::IntelHex ? streamHexFile(path, image) : loadImageFile(path, image, format);
}

LoadOutcome loadImageData(std::string_view data, ImageBytes& image, FileFormat format)
{
    if (format == FileFormat::IntelHex)
        return parseHex(data, image);
    if (format == FileFormat::SRecord)
        return parseSRec(data, image);
    LoadOutcome out;
    if (data.size() > MSize)
        out.kind = LoadOutcome::Kind::OutOfBounds;
    std::memcpy(image.data(), data.data(), std::min<size_t>(data.size(), MSize));
    return out;
}

LoadOutcome readImageFile(const std::string& path, std::string& data, bool records)
{
    LoadOutcome out;
    readWhole(path, data, out, records);
    return out;
}

} // namespace kestro
