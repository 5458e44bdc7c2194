// The memory image: four chip slots and the map of bits still to be programmed.
#pragma once
#include "image/ChipGeometry.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kestro {

using ImageBytes = std::array<uint8_t, MSize>;
using ChipBytes = std::array<uint8_t, BlkSize>;

struct Image {
    ImageBytes Buffer{};   // image address 0x00000..0x5FFFF
    ChipBytes WrBuffer{};  // per chip byte: the bits programming still has to set

    void fill(uint8_t b) { Buffer.fill(b); }

    // Fill selector: item 0 ("0xFF") gives 0xFF, any other item 0x00.
    static uint8_t fillByte(int itemIndex) { return itemIndex == 0 ? 0xFF : 0x00; }
    static uint32_t slotBase(int itemIndex) { return uint32_t(itemIndex) * BlkSize; }
};

} // namespace kestro
