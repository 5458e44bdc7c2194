#include "image/FileFormat.h"
#include "image/IntelHex.h"

#include <algorithm>
#include <cctype>

namespace kestro {

namespace {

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

// Without its dot, in lower case; empty when there is none.
std::string extensionOf(const std::string& path)
{
    const size_t dot = extensionPos(path);
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

} // namespace

bool isHexFileName(const std::string& path)
{
    if (extensionPos(path) == std::string::npos)
        return false;
    const std::string ext = extensionOf(path);
    return ext == "hex" || ext == "hexout";
}

FileFormat windowFormatByName(const std::string& path)
{
    return isHexFileName(path) ? FileFormat::IntelHex : FileFormat::Raw;
}

std::string binFileName(const std::string& path)
{
    const size_t dot = extensionPos(path);
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ".bin";
}

FileFormat toolFormatByName(const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext == "hex" || ext == "ihex" || ext == "hexout")
        return FileFormat::IntelHex;
    if (ext == "srec" || ext == "s19" || ext == "s28" || ext == "s37" || ext == "mot")
        return FileFormat::SRecord;
    return FileFormat::Raw;
}

namespace {

// Where the first line of record text starts: after a UTF-8 byte order mark some editors put in
// front, and blank space.
size_t textStart(const uint8_t* data, size_t size)
{
    size_t i = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        i = 3;
    while (i < size && (data[i] == '\r' || data[i] == '\n' || data[i] == ' ' || data[i] == '\t'))
        ++i;
    return i;
}

} // namespace

bool looksLikeRecordText(const uint8_t* data, size_t size)
{
    // A look at the start is enough: a record file is text from its first byte on.
    size = std::min<size_t>(size, 4096);
    const size_t i = textStart(data, size);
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

FileFormat sniffFormat(std::string_view data)
{
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    if (!looksLikeRecordText(d, data.size()))
        return FileFormat::Raw;
    return data[textStart(d, data.size())] == ':' ? FileFormat::IntelHex : FileFormat::SRecord;
}

} // namespace kestro
