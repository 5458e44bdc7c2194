#include "image/IntelHex.h"
#include "core/Error.h"
#include "image/Coverage.h"

#include <string>

namespace kestro {

namespace {

std::string lineMsg(const char* head, int i, const char* tail)
{
    return head + std::to_string(int64_t(i) + 1) + tail;
}

[[noreturn]] void badFormat(int i)
{
    throw Error(lineMsg("Неправильный формат строки ", i, "!"));
}

[[noreturn]] void tooShort(int i)
{
    throw Error(lineMsg("Строка ", i, " слишком короткая!"));
}

// Digit values, -1 for everything that is not a hex digit.
struct DigitTable {
    int8_t v[256];
    constexpr DigitTable() : v{}
    {
        for (int c = 0; c < 256; ++c)
            v[c] = -1;
        for (int c = '0'; c <= '9'; ++c)
            v[c] = int8_t(c - '0');
        for (int c = 'A'; c <= 'F'; ++c)
            v[c] = int8_t(c - 'A' + 10);
        for (int c = 'a'; c <= 'f'; ++c)
            v[c] = int8_t(c - 'a' + 10);
    }
};
constexpr DigitTable kDigits;

// Reads the byte at character positions pos, pos + 1 (counted from 0) of a line.
class LineReader {
public:
    LineReader(std::string_view s, int i) : s_(s), i_(i) {}

    uint8_t byteAt(size_t pos) const
    {
        if (pos + 2 > s_.size())
            tooShort(i_);
        const int hi = kDigits.v[static_cast<unsigned char>(s_[pos])];
        const int lo = kDigits.v[static_cast<unsigned char>(s_[pos + 1])];
        if (hi < 0 || lo < 0)
            badFormat(i_);
        return uint8_t(hi << 4 | lo);
    }

private:
    std::string_view s_;
    int i_;
};

bool isEndRecord(std::string_view s)
{
    // ":00000001FF", the checksum in either letter case.
    return s.size() == 11 && s.substr(0, 9) == ":00000001" && (s[9] == 'F' || s[9] == 'f')
        && (s[10] == 'F' || s[10] == 'f');
}

} // namespace

int HexDigitToInt(char c)
{
    return kDigits.v[static_cast<unsigned char>(c)];
}

int HexToInt(std::string_view s)
{
    if (s.size() < 2)
        return -1;
    const int hi = HexDigitToInt(s[0]);
    const int lo = HexDigitToInt(s[1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool GetHexStr(std::string_view s, int i, HexAddress& pos, ImageBytes& buf, bool& dropped, StoredBytes* stored)
{
    dropped = false;
    if (s.empty() || s[0] != ':')
        throw Error(lineMsg("Строка ", i, " должна начинаться с ':'!"));

    const LineReader rd(s, i);
    const uint8_t numbytes = rd.byteAt(1);
    const uint8_t addrHi = rd.byteAt(3);
    const uint8_t addrLo = rd.byteAt(5);
    const uint8_t blocktype = rd.byteAt(7);

    switch (blocktype) {
    case 0x00: {
        // The whole record is read and its checksum tested before a byte is stored, so that a
        // failing line leaves the image as it was.
        uint8_t data[255];
        unsigned sum = numbytes + addrHi + addrLo + blocktype;
        for (unsigned j = 0; j < numbytes; ++j) {
            data[j] = rd.byteAt(9 + 2 * j);
            sum += data[j];
        }
        const uint8_t checksum = rd.byteAt(9 + 2 * size_t(numbytes));
        if (uint8_t(sum + checksum) != 0)
            throw Error(lineMsg("Ошибка контрольной суммы в строке ", i, "!"));

        // 64-bit so that a record near the top of the 32-bit space cannot wrap into the image.
        const uint64_t startaddr = uint64_t(pos.recordBase()) + (uint32_t(addrHi) << 8 | addrLo);
        const uint64_t end = startaddr + numbytes;
        if (startaddr < MSize) {
            const uint64_t stop = end < MSize ? end : MSize;
            for (uint64_t a = startaddr; a < stop; ++a)
                buf[size_t(a)] = data[a - startaddr];
            if (stored)
                stored->add(uint32_t(startaddr), uint32_t(stop));
        }
        dropped = end > MSize && numbytes > 0;
        pos.addr = uint32_t(end);
        return true;
    }
    case 0x01:
        if (!isEndRecord(s))
            throw Error("Неправильно заканчивается файл!");
        return false;
    case 0x02: // Extended Segment Address: base = value x 16
    case 0x04: { // Extended Linear Address: base = value x 0x10000
        const uint32_t value = uint32_t(rd.byteAt(9)) << 8 | rd.byteAt(11);
        pos.base = blocktype == 0x02 ? value << 4 : value << 16;
        pos.addr = pos.base;
        return true;
    }
    case 0x03: // Start Segment Address
    case 0x05: // Start Linear Address
        return true;
    default:
        badFormat(i);
    }
}

} // namespace kestro
