#include "cli/ChipRun.h"

#include "cli/StopSignals.h"
#include "link/Mailbox.h"
#include "ops/Journal.h"
#include "sim/SimDisk.h"

#include <cerrno>
#include <cstring>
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

std::string whyNotTaken(const DriveCatalog& catalog, int n, bool answered)
{
    const std::string name = catalog.name(n);
    const int err = catalog.openError(n);
    std::string why;
    if (answered)
        why = "конфигурация программатора " + name + " не поддерживается";
    else if (err == 0)
        why = "устройство " + name + " не отвечает как программатор";
    else if (err == ENOENT || err == ENOTDIR || err == ENXIO || err == ENODEV)
        why = "устройства " + name + " нет";
    else if (err == EACCES || err == EPERM || err == EROFS)
        why = "нет прав на чтение и запись устройства " + name;
    else if (err == EWOULDBLOCK || err == EAGAIN || err == EBUSY)
        why = "устройство " + name + " занято другой программой";
#ifdef ENOTBLK
    else if (err == ENOTBLK)
        why = name + " не является диском";
#endif
    else if (err == -1)
        why = "не удалось открыть устройство " + name;
    else
        why = "не удалось открыть устройство " + name + ": " + std::strerror(err);
    return "kestro-cli: " + why + ".";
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
    StopSignals stopSignals;

    session.startUp(r.fill);
    if (session.Device == -1) {
        host.finish();
        // --device: why that disk was not taken. (A programmer that answered with a configuration
        // that is not supported is still held.)
        if (!r.device.empty()) {
            const auto* mailbox = dynamic_cast<const Mailbox*>(&session.link);
            err << whyNotTaken(catalog, 1, mailbox && mailbox->diskOpen()) << std::endl;
        }
        return ExitNoProgrammer;
    }
    int status = StopSignals::requested() ? host.stopStatus() : operation.act(session, host);
    status = operation.conclude(status, session, host, out, err);
    session.releaseRecord(""); // an entry still held names no file: none was written
    session.closeDown(); // the supply off, as when the window closes
    host.finish();
    return status;
}

} // namespace kestro
