// The figures production programmers show for an image, to be compared with a work order: the
// CRC-32 of zip and Ethernet (reflected polynomial 0xEDB88320, initial value and final XOR
// 0xFFFFFFFF) and the 16-bit sum of the bytes. (SHA-256 is the journal's: ops/Journal.h.)
#pragma once
#include <cstddef>
#include <cstdint>

namespace kestro {

uint32_t crc32(const uint8_t* data, size_t size);
uint16_t byteSum16(const uint8_t* data, size_t size);

} // namespace kestro
