// Bytes as lower-case hex, two digits a byte: digests, bytes kept beside a repaired name.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro {

inline std::string lowerHex(const uint8_t* bytes, size_t size)
{
    std::string hex(2 * size, '0');
    for (size_t i = 0; i < size; ++i) {
        hex[2 * i] = "0123456789abcdef"[bytes[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[bytes[i] & 15];
    }
    return hex;
}

inline std::string lowerHex(const std::string& bytes)
{
    return lowerHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

} // namespace kestro
