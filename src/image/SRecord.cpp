/*
 * Reads Motorola S-record text into the memory image and writes the whole image back out as Intel
 * HEX or S-record text. Reading parses into a copy of the image and assigns it back only at the
 * end, so a thrown error leaves the caller's image unchanged. Both writers build their hex digits
 * and running checksum through putByte.
 */
#include "image/SRecord.h"

#include "core/Error.h"
#include "image/Coverage.h"
#include "image/IntelHex.h"

#include <algorithm>
#include <memory>

namespace kestro {

namespace {

constexpr int RecordBytes = 32;
const char Digits[] = "0123456789ABCDEF";

// Throws the message followed by the 1-based line number and "!".
[[noreturn]] void badLine(int n, const char* what)
{
    throw Error(std::string(what) + std::to_string(n) + "!");
}

// Appends b as two uppercase hex digits, high nibble first, and adds it to the record's running
// checksum.
void putByte(std::string& out, uint8_t b, unsigned& sum)
{
    out += Digits[b >> 4];
    out += Digits[b & 15];
    sum += b;
}

} // namespace

int readSRecords(std::string_view text, ImageBytes& image, StoredBytes* stored)
{
    auto work = std::make_unique<ImageBytes>(image);
    int beyond = 0;
    int n = 0;
    // Lines end at CR LF, a lone LF or a lone CR. n counts every line, empty ones included, so
    // error messages name the line as an editor shows it.
    for (size_t p = 0; p < text.size();) {
        size_t e = p;
        while (e < text.size() && text[e] != '\n' && text[e] != '\r')
            ++e;
        std::string_view line = text.substr(p, e - p);
        p = e;
        if (p < text.size() && text[p] == '\r')
            ++p;
        if (p < text.size() && text[p] == '\n')
            ++p;
        ++n;
        if (line.empty())
            continue;
        if (line.size() < 4 || line[0] != 'S' || line[1] < '0' || line[1] > '9')
            badLine(n, "Неправильный формат строки ");
        const int count = HexToInt(line.substr(2, 2));
        if (count < 0)
            badLine(n, "Неправильный формат строки ");
        // The length must be exactly 4 + 2·count characters. A short line gets its own message,
        // and trailing characters are a format error.
        if (line.size() < size_t(4 + 2 * count))
            throw Error("Строка " + std::to_string(n) + " слишком короткая!");
        if (line.size() > size_t(4 + 2 * count))
            badLine(n, "Неправильный формат строки ");
        unsigned sum = unsigned(count);
        // Two hex digits give count at most 255, so the array always has room.
        uint8_t bytes[256];
        for (int i = 0; i < count; ++i) {
            const int b = HexToInt(line.substr(size_t(4 + 2 * i), 2));
            if (b < 0)
                badLine(n, "Неправильный формат строки ");
            bytes[i] = uint8_t(b);
            sum += unsigned(b);
        }
        // The count, address, data and checksum bytes must sum to 0xFF modulo 256. For example, in
        // S1 03 0000 FC: 3 + 0 + 0 + 0xFC = 0xFF.
        if ((sum & 0xFF) != 0xFF)
            badLine(n, "Ошибка контрольной суммы в строке ");
        const char type = line[1];
        // Unknown type digits fall through to 2 address bytes. Type 4 is then rejected below.
        const int addressBytes = type == '1' || type == '9' || type == '5' ? 2
                                 : type == '2' || type == '8' || type == '6' ? 3
                                 : type == '3' || type == '7'               ? 4
                                                                            : 2;
        // Every record needs at least its address bytes and the checksum byte.
        if (type == '4' || count < addressBytes + 1)
            badLine(n, "Неправильный формат строки ");
        if (type >= '7')
            break; // the end record
        if (type != '1' && type != '2' && type != '3')
            continue; // header and counts
        uint32_t address = 0;
        for (int i = 0; i < addressBytes; ++i)
            address = address << 8 | bytes[i];
        // The data lies between the address bytes and the final checksum byte. Bytes at or beyond
        // MSize are dropped, and the line is remembered; the rest of that record is still stored.
        for (int i = addressBytes; i < count - 1; ++i) {
            const uint64_t at = uint64_t(address) + uint64_t(i - addressBytes);
            if (at >= MSize)
                beyond = n;
            else
                (*work)[at] = bytes[i];
        }
        // The range runs from the address over the record's data length, clamped at MSize.
        if (stored && address < MSize)
            stored->add(address, uint32_t(std::min<uint64_t>(uint64_t(address) + uint64_t(count - 1 - addressBytes), MSize)));
        if (beyond)
            break;
    }
    // Reached on the end record, at the end of the text, or after an out-of-bounds record, so
    // in-bounds bytes read so far are kept.
    image = *work;
    return beyond;
}

std::string intelHexText(const ImageBytes& image)
{
    std::string out;
    out.reserve(MSize / RecordBytes * (11 + 2 * RecordBytes + 2) + 64);
    for (uint32_t at = 0; at < MSize; at += RecordBytes) {
        unsigned sum = 0;
        // At each 64 KiB boundary, a type 04 record carries the upper 16 address bits. With
        // two's-complement checksums, at = 0x10000 gives 02+00+00+04+00+01 = 7 and a checksum of
        // 0xF9: ":020000040001F9".
        if (at % 0x10000 == 0) {
            out += ':';
            putByte(out, 2, sum);
            putByte(out, 0, sum);
            putByte(out, 0, sum);
            putByte(out, 4, sum);
            putByte(out, uint8_t(at >> 24), sum);
            putByte(out, uint8_t(at >> 16), sum);
            putByte(out, uint8_t(-sum), sum);
            out += "\r\n";
            sum = 0;
        }
        out += ':';
        // A data record holds the count 0x20, the low 16 address bits, type 00 and 32 image bytes.
        // The checksum byte also goes through putByte, but sum is not used again.
        putByte(out, RecordBytes, sum);
        putByte(out, uint8_t(at >> 8), sum);
        putByte(out, uint8_t(at), sum);
        putByte(out, 0, sum);
        for (int i = 0; i < RecordBytes; ++i)
            putByte(out, image[at + uint32_t(i)], sum);
        putByte(out, uint8_t(-sum), sum);
        out += "\r\n";
    }
    out += ":00000001FF\r\n";
    return out;
}

std::string sRecordText(const ImageBytes& image)
{
    std::string out;
    out.reserve(MSize / RecordBytes * (14 + 2 * RecordBytes + 2) + 64);
    auto record = [&](char type, uint32_t address, int addressBytes, const uint8_t* data, int size) {
        unsigned sum = 0;
        out += 'S';
        out += type;
        // The count covers the address bytes, the data and the checksum. The address is written
        // most significant byte first.
        putByte(out, uint8_t(addressBytes + size + 1), sum);
        for (int i = addressBytes - 1; i >= 0; --i)
            putByte(out, uint8_t(address >> (8 * i)), sum);
        for (int i = 0; i < size; ++i)
            putByte(out, data[i], sum);
        // S-records use the ones' complement. The closing S7 has count 5, sum 5 and checksum 0xFA:
        // "S70500000000FA".
        putByte(out, uint8_t(~sum), sum);
        out += "\r\n";
    };
    static const uint8_t header[] = {'k', 'e', 's', 't', 'r', 'o'};
    record('0', 0, 2, header, int(sizeof header));
    for (uint32_t at = 0; at < MSize; at += RecordBytes)
        record('3', at, 4, image.data() + at, RecordBytes);
    record('7', 0, 4, nullptr, 0);
    return out;
}

} // namespace kestro
