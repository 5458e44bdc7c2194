// Log lines as the operator sees them, for the window tests of both windows: each line's text and
// its colour ('a' automatic, 'r' red).
#pragma once
#include <ostream>
#include <string>
#include <vector>

namespace kestro::test {

struct Seen {
    std::string text;
    char color;
    bool operator==(const Seen&) const = default;
};
inline void PrintTo(const Seen& s, std::ostream* os) { *os << "{" << s.text << ", " << s.color << "}"; }
using SeenLines = std::vector<Seen>;
inline Seen a(const char* t) { return {t, 'a'}; }
inline Seen r(const char* t) { return {t, 'r'}; }

} // namespace kestro::test
