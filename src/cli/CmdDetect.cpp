// detect: start-up as the window does it; --all: every programmer, one a line.
#include "cli/ChipRun.h"

#include "link/Mailbox.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace kestro {

namespace {

// The drives a search looks at (entry N-1 is drive N; an empty entry is no drive), when the
// catalogue can say.
std::vector<int> namedDrives(DriveCatalog& catalog)
{
    std::vector<int> drives;
    if (const auto* system = dynamic_cast<const SystemCatalog*>(&catalog)) {
        const std::vector<std::string> list = system->drives();
        for (size_t i = 0; i < list.size() && i < 7; ++i)
            if (!list[i].empty())
                drives.push_back(int(i) + 1);
    }
    return drives;
}

// Every drive whose mailbox answers, looked at read-only, one a line: its name and its
// configuration byte. Why each other drive is not one goes to standard error, and so does
// "none found".
int listProgrammers(DriveCatalog& catalog, std::ostream& out, std::ostream& err)
{
    Mailbox link(catalog);
    int found = 0;
    const std::vector<int> named = namedDrives(catalog);
    for (int n = 1; n <= 7; ++n) {
        if (link.look(n) == -1) {
            if (std::find(named.begin(), named.end(), n) != named.end())
                err << whyNotTaken(catalog, n, false) << '\n';
            continue;
        }
        char cfg[8];
        std::snprintf(cfg, sizeof cfg, "0x%02X", link.configByte());
        out << catalog.name(n) << " конфигурация " << cfg
            << ((link.configByte() & UnsupportedConfig) ? " (не поддерживается)" : "") << '\n';
        found += (link.configByte() & UnsupportedConfig) == 0;
    }
    out << std::flush;
    if (!found)
        err << (named.empty() && dynamic_cast<const SystemCatalog*>(&catalog)
                    ? "kestro-cli: программатор не найден: нет дисков для поиска."
                    : "kestro-cli: программатор не найден.")
            << '\n';
    err << std::flush;
    return found ? ExitOk : ExitNoProgrammer;
}

// The start-up is the whole of it.
class Detect final : public ChipOperation {
public:
    int act(Session&, CliHost&) override { return ExitOk; }
    bool recorded() const override { return false; }
};

} // namespace

int runDetect(const Request& r, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    if (r.all) {
        std::unique_ptr<SystemCatalog> owned;
        return listProgrammers(requestedDrives(r, opt, owned), out, err);
    }
    Detect detect;
    return runOnChip(r, detect, out, err, opt);
}

} // namespace kestro
