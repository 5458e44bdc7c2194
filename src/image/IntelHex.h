// Intel HEX records into the memory image: Data (00), End Of File (01), Extended Segment Address
// (02), Start Segment/Linear Address (03, 05, accepted and ignored), Extended Linear Address (04).
#pragma once
#include "image/Image.h"
#include <cstdint>
#include <string_view>

namespace kestro {

class StoredBytes;

// Value of one hex digit (0-9, A-F, a-f), or -1 for any other character.
int HexDigitToInt(char c);
// Two hex digits to a byte, or -1 when either is not a hex digit.
int HexToInt(std::string_view s);

// Where the next data record goes, carried by the load from one line to the next (all zero at the
// start of a file).
//   addr: the running address; a data record leaves in it the address after its last byte, and an
//         address record (02 or 04) sets it to the new base.
//   base: the base set by the last address record: value x 16 for 02, value x 0x10000 for 04.
// A data record lands at base + carry + its address field, where carry is the whole 64 KiB steps
// by which the running address has moved past base (a record crossing a 64 KiB boundary carries
// the next record's base with it). For linear addressing that is simply addr & 0xFFFF0000.
struct HexAddress {
    uint32_t addr = 0;
    uint32_t base = 0;
    // The base for the next data record's address field.
    uint32_t recordBase() const { return base + ((addr - base) & 0xFFFF0000u); }
};

// Reads one line (without its line break) into buf. i is the line's index counted from 0, and
// i + 1 the line number that messages name. pos is the running address state, read and written.
// Returns false for the End Of File record, true otherwise. dropped tells whether a data byte of
// this line fell at or beyond MSize (such bytes are not stored; those below MSize are). Throws kestro::Error with the
// Russian message; a line that throws leaves buf and pos unchanged. `stored`, when given, is told
// the bytes stored.
bool GetHexStr(std::string_view s, int i, HexAddress& pos, ImageBytes& buf, bool& dropped,
               StoredBytes* stored = nullptr);

} // namespace kestro
