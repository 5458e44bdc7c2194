// Standard tools the tests compare against (objcopy, srec_cat): is one installed? Asked once a
// tool; a case that needs a missing tool skips alone, the cases of other tools still run.
#pragma once
#include <cstdlib>
#include <map>
#include <string>

inline bool toolInstalled(const std::string& tool)
{
    static std::map<std::string, bool> known;
    const auto it = known.find(tool);
    if (it != known.end())
        return it->second;
    const bool found = std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
    known.emplace(tool, found);
    return found;
}
