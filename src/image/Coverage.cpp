#include "image/Coverage.h"
#include "image/ImageFiles.h"

#include <algorithm>
#include <memory>

namespace kestro {

Coverage fileCoverage(std::string_view data, FileFormat format, const ImageBytes& loaded, uint8_t fill, int slot)
{
    auto other = std::make_unique<ImageBytes>();
    other->fill(uint8_t(~fill));
    loadImageData(data, *other, format);
    auto held = [&](uint32_t i) { return loaded[i] == (*other)[i]; };
    Coverage c;
    uint32_t lo = 0, hi = MSize;
    while (lo < MSize && !held(lo))
        ++lo;
    while (hi > lo && !held(hi - 1))
        --hi;
    if (lo == hi)
        return c; // none: first == end == 0
    c.first = lo;
    c.end = hi;
    const uint32_t base = Image::slotBase(slot), top = std::min(base + BlkSize, hi);
    uint32_t i = std::max(base, lo);
    while (i < top && !held(i))
        ++i;
    c.slotHeld = i < top;
    return c;
}

} // namespace kestro
