// What the host and the programmer agree on: the signature that opens every command and response
// sector, where each field of the mailbox sector sits, the command codes and the configuration
// bits this tool cannot work with.
#pragma once
#include "image/ChipGeometry.h"

#include <cstddef>
#include <cstdint>

namespace kestro {

extern const char Signature[33]; // "Tesarko USB Programmator Kelva-2", 32 bytes without terminator

// The fields of the mailbox sector, by their offset. Both ways the sector opens with the
// signature; 16-bit numbers are little-endian.
namespace field {
constexpr size_t Signature = 0;   // the signature, SignatureSize bytes
constexpr size_t Counter = 32;    // command: its sequence number, 16 bits
constexpr size_t Code = 34;       // command: its CmdCode
constexpr size_t Config = 35;     // response: the programmer's configuration byte
constexpr size_t Status = 36;     // response: the status of the last command
constexpr size_t Page = 37;       // command: the page to program; response: the page carried, 16 bits
constexpr size_t Data = 256;      // one page of PageSize bytes: to program, or read
} // namespace field
constexpr size_t SignatureSize = 32;

inline uint16_t get16(const uint8_t* sector, size_t at) { return uint16_t(sector[at] | (sector[at + 1] << 8)); }
inline void put16(uint8_t* sector, size_t at, unsigned value)
{
    sector[at] = uint8_t(value & 0xFF);
    sector[at + 1] = uint8_t((value >> 8) & 0xFF);
}

// Configuration bits 1..3: a programmer configured for chips this tool does not support.
constexpr uint8_t UnsupportedConfig = 0x0E;

enum CmdCode : uint8_t {
    CmdPowerV1 = 2,    // supply on at 2.7 V
    CmdPowerV2 = 3,    // supply on at 3.6 V
    CmdPowerOff = 4,
    CmdRdChip = 6,     // the next 384 reads carry pages 0..383
    CmdPrgPage = 7,    // program one page; accepted with status 3
    CmdPrgPageInt = 8, // the same, accepted with status 1
};

} // namespace kestro
