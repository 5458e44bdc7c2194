// Windows-1251, the code page the operators' Windows showed: how the hex editor's character field
// shows a byte and which byte a typed character stands for. Plain C++, for every window.
#pragma once
#include <cstdint>

namespace kestro {

// The character of a byte in Windows-1251; 0 for 0x98, which has none. Bytes below 0x80 are ASCII.
char16_t cp1251ToUnicode(uint8_t b);

// The byte a typed character stands for in the character field, or -1: printable ASCII and the
// characters of 0x80-0xFF, except the soft hyphen (it is shown as a dot, so typing it would surprise).
int cp1251FromUnicode(char16_t u);

// How the character field shows a byte: its Windows-1251 character; a dot for control codes, for
// 0x98 (no character) and for the soft hyphen, which draws nothing of a character's width.
char16_t cp1251Display(uint8_t b);

} // namespace kestro
