// Motorola S-record files, and writing the image as Intel HEX or S-records, for the command-line
// tool. The window keeps to its own rule: Intel HEX in, raw out.
#pragma once
#include "image/Image.h"
#include <string>
#include <string_view>

namespace kestro {

class StoredBytes;

// Reads S-record text into image: S0 (header) and S5/S6 (counts) are passed over, S1/S2/S3 are
// data with 16-, 24- and 32-bit addresses, S7/S8/S9 end the file. Atomic: on an error (a Russian
// message naming the 1-based line, thrown as kestro::Error) the image is as before. Returns 0, or
// the 1-based line where a data byte fell at or beyond the image's end (the reading stops there;
// such bytes are dropped, what came before is kept). `stored`, when given, is told the bytes set.
int readSRecords(std::string_view text, ImageBytes& image, StoredBytes* stored = nullptr);

// The whole image as Intel HEX: 32-byte data records, a type 04 record before each 64 KiB,
// the end record. Lines end with CR LF, as the standard tools write them.
std::string intelHexText(const ImageBytes& image);
// The whole image as S-records: an S0 header, 32-byte S3 records, an S7 end.
std::string sRecordText(const ImageBytes& image);

} // namespace kestro
