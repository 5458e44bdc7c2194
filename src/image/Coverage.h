// Which bytes of the image a file sets, and whether it sets any of a chip's slot.
#pragma once
#include "image/FileFormat.h"
#include "image/Image.h"

#include <array>
#include <string_view>

namespace kestro {

struct Coverage {
    // From the first byte the file sets to the last: [first, end); both 0 when it sets none.
    uint32_t first = 0, end = 0;
    bool slotHeld = false; // it sets at least one byte of the slot asked about

    bool empty() const { return first == end; }
};

// `data` in `format` (not ByName) set the bytes it holds in `loaded`, an image that was filled
// with `fill` before. Loaded once more over the other fill byte, a byte the file holds reads the
// same both times, one it leaves alone does not: a file that writes its own fill byte counts.
Coverage fileCoverage(std::string_view data, FileFormat format, const ImageBytes& loaded, uint8_t fill, int slot);
// The same for every slot at once, the file loaded once more only once.
std::array<Coverage, SlotCount> fileCoverages(std::string_view data, FileFormat format, const ImageBytes& loaded,
                                              uint8_t fill);

// The same figures noted by the load itself as it stores the bytes, with no second load: a load
// given one of these tells it every run of image bytes it sets (whatever their values, the fill
// byte included). Meaningful once the load has ended Loaded.
class StoredBytes {
public:
    // Bytes [first, end) of the image were set; end <= MSize.
    void add(uint32_t first, uint32_t end)
    {
        if (first >= end)
            return;
        first_ = first < first_ ? first : first_;
        end_ = end > end_ ? end : end_;
        for (uint32_t s = first / BlkSize, last = (end - 1) / BlkSize; s <= last; ++s)
            slots_[s] = true;
    }
    std::array<Coverage, SlotCount> coverages() const;

private:
    uint32_t first_ = MSize, end_ = 0;
    std::array<bool, SlotCount> slots_{};
};

} // namespace kestro
