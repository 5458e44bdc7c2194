#include "image/Checksums.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace kestro {

uint32_t crc32(const uint8_t* data, size_t size)
{
    // zlib's own, which takes several bytes a step; its length is an unsigned int.
    uLong c = ::crc32(0L, Z_NULL, 0);
    for (size_t done = 0; done < size;) {
        const size_t part = std::min<size_t>(size - done, 1u << 30);
        c = ::crc32(c, data + done, uInt(part));
        done += part;
    }
    return uint32_t(c);
}

uint16_t byteSum16(const uint8_t* data, size_t size)
{
    // Eight bytes a step: each byte into a 16-bit lane of its own (every second byte shifted
    // down), 128 words at most before a lane could carry into the next.
    constexpr uint64_t Low = 0x00FF00FF00FF00FFull;
    uint32_t sum = 0;
    size_t i = 0;
    while (size - i >= 8) {
        uint64_t lanes = 0;
        for (const size_t stop = std::min(size - (size - i) % 8, i + 8 * 128); i < stop; i += 8) {
            uint64_t w;
            std::memcpy(&w, data + i, 8);
            lanes += (w & Low) + ((w >> 8) & Low);
        }
        sum += uint32_t(lanes & 0xFFFF) + uint32_t(lanes >> 16 & 0xFFFF) + uint32_t(lanes >> 32 & 0xFFFF) +
               uint32_t(lanes >> 48);
    }
    for (; i < size; ++i)
        sum += data[i];
    return uint16_t(sum);
}

} // namespace kestro
