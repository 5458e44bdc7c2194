/*
 * Builds one Intel HEX record: colon, length, address, type, data and checksum, each byte as two
 * hex digits.
 */
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One Intel HEX record with a correct checksum, upper-case digits.
inline std::string rec(uint8_t type, uint16_t addr, const std::vector<uint8_t>& data)
{
    char b[4];
    std::string s = ":";
    unsigned sum = 0;
    auto put = [&](uint8_t v) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
        sum += v;
    };
    put(uint8_t(data.size()));
    put(uint8_t(addr >> 8));
    put(uint8_t(addr));
    put(type);
    for (uint8_t v : data)
        put(v);
    // Negated byte sum, so all record bytes add to zero modulo 256.
    put(uint8_t(-sum));
    return s;
}
