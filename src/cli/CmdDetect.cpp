// detect: start-up as the window does it; --all: every programmer, one a line.
#include "cli/ChipRun.h"

#include "link/Mailbox.h"

#include <cstdio>
#include <ostream>

namespace kestro {

namespace {

// Every drive whose mailbox answers, looked at read-only, one a line: its name and its
// configuration byte.
int listProgrammers(DriveCatalog& catalog, std::ostream& out)
{
    Mailbox link(catalog);
    int found = 0;
    for (int n = 1; n <= 7; ++n) {
        if (link.look(n) == -1)
            continue;
        char cfg[8];
        std::snprintf(cfg, sizeof cfg, "0x%02X", link.configByte());
        out << catalog.name(n) << " конфигурация " << cfg
            << ((link.configByte() & UnsupportedConfig) ? " (не поддерживается)" : "") << '\n';
        found += (link.configByte() & UnsupportedConfig) == 0;
    }
    out << std::flush;
    return found ? ExitOk : ExitNoProgrammer;
}

// The start-up is the whole of it.
class Detect final : public ChipOperation {
public:
    int act(Session&, CliHost&) override { return ExitOk; }
};

} // namespace

int runDetect(const Request& r, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    if (r.all) {
        std::unique_ptr<SystemCatalog> owned;
        return listProgrammers(requestedDrives(r, opt, owned), out);
    }
    Detect detect;
    return runOnChip(r, detect, out, err, opt);
}

} // namespace kestro
