// Data the tests make: random bytes, Intel HEX records, image comparison.
#pragma once
#include "image/Image.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

inline std::vector<uint8_t> randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

// A whole image of one byte (by default 0x5A: neither the erased state nor zero).
constexpr uint8_t Fill = 0x5A;

inline std::unique_ptr<kestro::ImageBytes> filledImage(uint8_t b = Fill)
{
    auto img = std::make_unique<kestro::ImageBytes>();
    img->fill(b);
    return img;
}

// A whole image of random bytes, the same for the same seed (randomBytes' sequence).
inline std::unique_ptr<kestro::ImageBytes> randomImage(unsigned seed)
{
    auto img = std::make_unique<kestro::ImageBytes>();
    const auto bytes = randomBytes(img->size(), seed);
    std::copy(bytes.begin(), bytes.end(), img->begin());
    return img;
}

// Index of the first differing byte, or -1.
inline long firstDiff(const kestro::ImageBytes& a, const kestro::ImageBytes& b)
{
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k])
            return long(k);
    return -1;
}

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
    put(uint8_t(-sum));
    return s;
}
