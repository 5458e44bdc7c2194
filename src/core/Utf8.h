// UTF-8 as names arrive from file systems and environments: possibly not UTF-8 at all (a name
// in CP1251 on a Linux disk). Decoding is strict: overlong forms, surrogates and values above
// U+10FFFF are invalid bytes like any other.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kestro::utf8 {

// The code point at s[i]: its length in bytes (1-4), or 0 when s[i] starts no valid sequence.
inline size_t decode(std::string_view s, size_t i, char32_t& cp)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    size_t n;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
        n = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

inline bool valid(std::string_view s)
{
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t n = decode(s, i, cp);
        if (!n)
            return false;
        i += n;
    }
    return true;
}

inline void append(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Valid UTF-8: every byte that starts no valid sequence becomes U+FFFD.
inline std::string repaired(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t n = decode(s, i, cp);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            append(out, 0xFFFD);
            ++i;
        }
    }
    return out;
}

} // namespace kestro::utf8
