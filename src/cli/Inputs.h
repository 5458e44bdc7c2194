// kestro-cli's inputs and outputs: files and standard input read under the command line's rules,
// the checks before a file goes near a chip, and images written to standard output.
#pragma once
#include "cli/Commands.h"
#include "image/Coverage.h"
#include "image/Image.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace kestro {

// An input's bytes and the format they are read in: --format first, then the file's name (the
// command line's rule); standard input ("-") without --format by its first bytes.
struct Input {
    std::string data;
    FileFormat format = FileFormat::Raw;
    bool byName = false; // the format came from the name
};

// false: `error` says why (the file, or standard input, and the cause).
bool readInput(const Request& r, const std::string& file, Input& in, std::string& error);

// The image for verify and program, filled and loaded as the window would. Refused, with the
// message in `error`: a file not read whole; a file that holds no byte for the chosen chip; record
// text (Intel HEX, S-record) about to be taken as raw bytes because of the file's name.
// `fileSha256`, when given, receives the SHA-256 of the file's bytes as read.
bool loadForChip(const Request& r, ImageBytes& image, std::string& error, std::string* fileSha256 = nullptr);

// The figures an operator compares with the work order, four lines: the slot's SHA-256, CRC-32
// and 16-bit byte sum, and the file's own SHA-256 (when known).
void printChecksums(std::ostream& err, const ImageBytes& image, int slot, const std::string& file,
                    const std::string& fileSha256);
// One slot's figures, worked out apart from their lines (sha256Known false: the system's hash
// was not to be had, the line shows none).
struct SlotFigures {
    uint8_t sha256[32] = {};
    bool sha256Known = false;
    uint32_t crc = 0;
    uint16_t sum = 0;
};
SlotFigures slotFigures(const ImageBytes& image, int slot);
// The figures of every slot a file holds a byte of, as its load noted them (slot 1 when none).
std::array<std::optional<SlotFigures>, SlotCount> heldSlotFigures(const ImageBytes& image,
                                                                  const std::array<Coverage, SlotCount>& covered);
// Their lines, slot by slot, then the file's digest (when known).
void printChecksums(std::ostream& err, const std::array<std::optional<SlotFigures>, SlotCount>& slots,
                    const std::string& file, const std::string& fileSha256);
// The SHA-256 of one slot of the image, in lower-case hex.
std::string slotSha256(const ImageBytes& image, int slot);

// The image written to standard output in the format asked for (raw unless told).
bool writeToOutput(FileFormat format, const ImageBytes& image, std::ostream& out, std::string& error);

} // namespace kestro
