// How a file's format is told: by its name (the window's rule and the command line's) or by its
// content. Every such rule lives here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestro {

enum class FileFormat {
    ByName,   // the window's rule: .hex/.hexout Intel HEX, anything else raw
    IntelHex,
    SRecord,  // Motorola S-records
    Raw,
};

// Record text (Intel HEX or S-records), read as lines; Raw is the only format that is not.
constexpr bool isRecordFormat(FileFormat f) { return f != FileFormat::Raw; }

// ".HEX" / ".HEXOUT" in any letter case (the extension starts at the last "." after the last "/").
bool isHexFileName(const std::string& path);
// The window's rule: Intel HEX for isHexFileName, raw for anything else.
FileFormat windowFormatByName(const std::string& path);
// The name a save writes: the extension replaced by ".bin", or ".bin" added when there is none.
std::string binFileName(const std::string& path);

// The command line's rule: .hex/.ihex/.hexout Intel HEX, .srec/.s19/.s28/.s37/.mot S-records,
// anything else raw (any letter case).
FileFormat toolFormatByName(const std::string& path);

// Whether bytes that are about to be taken as a raw image read as the text of an Intel HEX or
// Motorola S-record file: printable lines, the first of which is such a record (after an optional
// UTF-8 byte order mark and blank space).
bool looksLikeRecordText(const uint8_t* data, size_t size);

// The format of bytes by their content alone (standard input without --format): Intel HEX or
// S-records when they look like record text (looksLikeRecordText), raw otherwise.
FileFormat sniffFormat(std::string_view data);

} // namespace kestro
