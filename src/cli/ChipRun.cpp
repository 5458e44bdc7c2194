/*
 * Takes one command-line operation on the chip from the choice of drives to an exit status.
 * runOnChip picks the catalogue, checks the journal when asked and listens for stop requests
 * around runOnCatalog. runOnCatalog builds the CliHost and the Session, links them, runs the
 * start-up, then the operation's act and conclude, releases the record and closes the session
 * down. exitStatus maps an outcome to a process status, and whyNotTaken explains an unusable drive
 * in one line.
 */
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
    // A catalogue given in the options is used as is, and `owned` stays empty.
    if (opt.catalog)
        return *opt.catalog;
    // With --device the catalogue holds that disk alone, so it is drive 1; the emulated drives are
    // attached in both cases.
    owned = r.device.empty() ? std::make_unique<SystemCatalog>()
                             : std::make_unique<SystemCatalog>(std::vector<std::string>{r.device});
    sim::attachSimDrives(*owned);
    return *owned;
}

int exitStatus(Session::Outcome o, const CliHost& host)
{
    // Problem and NotBlank give ExitProblem, and Stopped takes the host's stop status; LinkFailed,
    // None and any other value fall through to ExitNoProgrammer.
    switch (o) {
    case Session::Outcome::Success: return ExitOk;
    case Session::Outcome::Problem:
    case Session::Outcome::NotBlank: return ExitProblem;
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
    // `answered` is tested before any open error. An error of 0 means the disk opened but did not
    // answer, and -1 gets a message without strerror text.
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
    // For example, name "/dev/sdb" with EBUSY gives the busy message, prefixed "kestro-cli: " and
    // ended with a full stop.
    return "kestro-cli: " + why + ".";
}

std::string requestedJournal(const Request& r) { return Journal::chosenPath(r.journal); }

bool journalReady(const Request& r, const Journal& journal, std::ostream& err)
{
    std::string error;
    // Without --require-journal this returns true and the journal is never checked.
    if (!r.requireJournal || journal.checkWritable(error))
        return true;
    err << "kestro-cli: журнал операций не может быть записан: " << error
        << ". Микросхема не затронута (--require-journal)." << std::endl;
    return false;
}

int runOnChip(const Request& r, ChipOperation& operation, std::ostream& out, std::ostream& err,
              const CliOptions& opt)
{
    std::unique_ptr<SystemCatalog> owned;
    DriveCatalog& catalog = requestedDrives(r, opt, owned);
    const Journal journal(requestedJournal(r));
    // Only recorded operations are checked (detect is not), and the check comes before any session
    // touches the drives.
    if (operation.recorded() && !journalReady(r, journal, err))
        return ExitJournal;
    // Stop requests are listened for only while this object lives, which is the call to
    // runOnCatalog.
    StopSignals stopSignals;
    return runOnCatalog(r, operation, catalog, journal, out, err, opt);
}

int runOnCatalog(const Request& r, ChipOperation& operation, DriveCatalog& catalog, const Journal& journal,
                 std::ostream& out, std::ostream& err, const CliOptions& opt, ChipRunReport* report)
{
    // read -o -: standard output is the image; the log goes to standard error.
    CliHost host(r.output == "-" ? err : out, opt, r.slot, r.voltage);
    Session session(host, catalog);
    // The host needs the session to turn stop requests into Stop clicks, so it is linked before
    // anything runs.
    host.session = &session;
    // prepare runs before the journal is attached and before the start-up, so a refusal touches
    // neither.
    if (!operation.prepare(session, err))
        return ExitUsage;
    session.journal = &journal;
    session.journalProgram = "kestro-cli";
    session.recordSink = opt.recordSink;

    session.startUp(r.fill);
    if (report)
        report->device = session.deviceName();
    if (session.Device == -1) {
        // The host is finished first, so a plain line still pending reaches the log before the
        // explanation on `err`.
        host.finish();
        // --device: why that disk was not taken. (A programmer that answered with a configuration
        // that is not supported is still held.)
        if (!r.device.empty() || report) {
            const auto* mailbox = dynamic_cast<const Mailbox*>(&session.link);
            err << whyNotTaken(catalog, 1, mailbox && mailbox->diskOpen()) << std::endl;
        }
        return ExitNoProgrammer;
    }
    // A stop asked for during the start-up skips act but still goes through conclude.
    int status = StopSignals::requested() ? host.stopStatus() : operation.act(session, host);
    status = operation.conclude(status, session, host, out, err);
    session.releaseRecord(""); // an entry still held names no file: none was written
    session.closeDown(); // the supply off, as when the window closes
    host.finish();
    const bool journalFailed = operation.recorded() && !session.journalError().empty();
    if (report) {
        report->outcome = session.lastOutcome;
        report->record = session.lastRecord();
        report->journalFailed = journalFailed;
    }
    if (journalFailed && r.requireJournal) {
        err << "kestro-cli: операция не записана в журнал: " << session.journalError() << " (--require-journal)."
            << std::endl;
        // For example, a status of 1 becomes ExitJournal, while a status of 128 or more stays as
        // it is.
        if (status < 128)
            status = ExitJournal; // a stop keeps its own status
    }
    return status;
}

} // namespace kestro
