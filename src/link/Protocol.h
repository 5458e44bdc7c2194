// What the host and the programmer agree on: the signature that opens every command and response
// sector, and the command codes.
#pragma once
#include <cstdint>

namespace kestro {

extern const char Signature[33]; // "Tesarko USB Programmator Kelva-2", 32 bytes without terminator

enum CmdCode : uint8_t {
    CmdPowerV1 = 2,    // supply on at 2.7 V
    CmdPowerV2 = 3,    // supply on at 3.6 V
    CmdPowerOff = 4,
    CmdRdChip = 6,     // the next 384 reads carry pages 0..383
    CmdPrgPage = 7,    // program one page; accepted with status 3
    CmdPrgPageInt = 8, // the same, accepted with status 1
};

} // namespace kestro
