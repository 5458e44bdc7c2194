#include "cli/ChipRun.h"

#include "cli/StopSignals.h"
#include "ops/Journal.h"
#include "sim/SimDisk.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kestro {

DriveCatalog& requestedDrives(const Request& r, const CliOptions& opt, std::unique_ptr<SystemCatalog>& owned)
{
    if (opt.catalog)
        return *opt.catalog;
    owned = r.device.empty() ? std::make_unique<SystemCatalog>()
                             : std::make_unique<SystemCatalog>(std::vector<std::string>{r.device});
    sim::attachSimDrives(*owned);
    return *owned;
}

int exitStatus(Session::Outcome o, const CliHost& host)
{
    switch (o) {
    case Session::Outcome::Success: return ExitOk;
    case Session::Outcome::Problem: return ExitProblem;
    case Session::Outcome::Stopped: return host.stopStatus();
    case Session::Outcome::LinkFailed:
    case Session::Outcome::None: break;
    }
    return ExitNoProgrammer;
}

int runOnChip(const Request& r, ChipOperation& operation, std::ostream& out, std::ostream& err,
              const CliOptions& opt)
{
    std::unique_ptr<SystemCatalog> owned;
    DriveCatalog& catalog = requestedDrives(r, opt, owned);
    // read -o -: standard output is the image; the log goes to standard error.
    CliHost host(r.output == "-" ? err : out, opt, r.slot, r.voltage);
    Session session(host, catalog);
    host.session = &session;
    if (!operation.prepare(session, err))
        return ExitUsage;
    const Journal journal;
    session.journal = &journal;
    session.journalProgram = "kestro-cli";
    if (const std::string& named = r.files.empty() ? r.output : r.files[0]; !named.empty()) {
        // Through UTF-8 both ways: on Windows a narrow name would be taken in the ANSI code page.
        std::error_code ec;
        const auto full = std::filesystem::absolute(std::filesystem::path(std::u8string(named.begin(), named.end())), ec);
        const std::u8string fullName = full.u8string();
        session.journalFile = ec ? named : std::string(fullName.begin(), fullName.end());
    }
    StopSignals stopSignals;

    session.startUp(r.fill);
    if (session.Device == -1) {
        host.finish();
        return ExitNoProgrammer;
    }
    int status = StopSignals::requested() ? host.stopStatus() : operation.act(session, host);
    status = operation.conclude(status, session, host, out, err);
    session.closeDown(); // the supply off, as when the window closes
    host.finish();
    return status;
}

} // namespace kestro
