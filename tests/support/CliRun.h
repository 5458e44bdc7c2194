// What one in-process run of kestro-cli gave: its exit status and its two output streams.
#pragma once
#include <sstream>
#include <string>
#include <vector>

namespace kestro::test {

using Lines = std::vector<std::string>;

inline Lines splitLines(const std::string& s)
{
    Lines out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

struct CliRun {
    int status;
    std::string out, err;
    Lines lines() const { return splitLines(out); }
};

} // namespace kestro::test
