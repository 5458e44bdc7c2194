/*
 * Works out which image bytes a file sets and whether it touches each chip slot, in two ways.
 * fileCoverages loads the file a second time over an image filled with the complement of the fill
 * byte and compares it byte by byte with the first load. StoredBytes::coverages only repeats the
 * span and slot flags that the load itself recorded through add. Both return all-zero figures when
 * the file sets nothing.
 */
#include "image/Coverage.h"
#include "image/ImageFiles.h"

#include <algorithm>
#include <memory>

namespace kestro {

std::array<Coverage, SlotCount> fileCoverages(std::string_view data, FileFormat format, const ImageBytes& loaded,
                                              uint8_t fill)
{
    auto other = std::make_unique<ImageBytes>();
    // With fill 0xFF the copy starts as 0x00. Any byte the file writes, even 0xFF, then reads the
    // same in both images, and any byte it skips differs.
    other->fill(uint8_t(~fill));
    loadImageData(data, *other, format);
    auto held = [&](uint32_t i) { return loaded[i] == (*other)[i]; };
    std::array<Coverage, SlotCount> all{};
    // lo moves forward to the first held byte and hi moves back to just past the last one, so
    // together they give the [first, end) span.
    uint32_t lo = 0, hi = MSize;
    while (lo < MSize && !held(lo))
        ++lo;
    while (hi > lo && !held(hi - 1))
        --hi;
    if (lo == hi)
        return all; // none: first == end == 0
    for (int slot = 0; slot < SlotCount; ++slot) {
        Coverage& c = all[size_t(slot)];
        c.first = lo;
        c.end = hi;
        // top is clamped to hi, so the scan of a slot stops at the file's last held byte. Slot 1,
        // for example, scans from max(0x18000, lo).
        const uint32_t base = Image::slotBase(slot), top = std::min(base + BlkSize, hi);
        uint32_t i = std::max(base, lo);
        while (i < top && !held(i))
            ++i;
        c.slotHeld = i < top;
    }
    return all;
}

Coverage fileCoverage(std::string_view data, FileFormat format, const ImageBytes& loaded, uint8_t fill, int slot)
{
    return fileCoverages(data, format, loaded, fill)[size_t(slot)];
}

} // namespace kestro

namespace kestro {

std::array<Coverage, SlotCount> StoredBytes::coverages() const
{
    std::array<Coverage, SlotCount> all{};
    // first_ starts at MSize and end_ at 0, so a load that never called add leaves every slot
    // empty.
    if (first_ >= end_)
        return all;
    for (size_t slot = 0; slot < all.size(); ++slot)
        all[slot] = Coverage{first_, end_, slots_[slot]};
    return all;
}

} // namespace kestro
