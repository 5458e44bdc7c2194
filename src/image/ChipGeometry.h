// The chip and the image it belongs to: 384 pages of 256 bytes a chip, four chips an image.
#pragma once
#include <cstdint>

namespace kestro {

constexpr uint32_t PageSize = 256;                // one page, the unit of reads and programming
constexpr uint32_t PageCount = 384;               // pages of a chip
constexpr uint32_t BlkSize = PageCount * PageSize; // one chip slot: 0x18000 bytes
constexpr int SlotCount = 4;                      // chip slots in the image
constexpr uint32_t MSize = SlotCount * BlkSize;   // the whole image: 0x60000 bytes

static_assert(BlkSize == 0x18000 && MSize == 0x60000);

} // namespace kestro
