// What detect, read, verify and program share: the drives, the start-up as the window does it,
// the journal, Stop from outside, and the supply switched off at the end.
#pragma once
#include "cli/CliHost.h"
#include "cli/Commands.h"
#include "link/DriveCatalog.h"
#include "ops/Session.h"

#include <iosfwd>
#include <memory>
#include <string>

namespace kestro {

// One command's part of a run on the chip.
class ChipOperation {
public:
    virtual ~ChipOperation() = default;
    // With the session made, before the programmer is touched; false ends the run with ExitUsage
    // (the message on `err`).
    virtual bool prepare(Session&, std::ostream& err)
    {
        (void)err;
        return true;
    }
    // After the start-up found the programmer: the operation, and its exit status.
    virtual int act(Session&, CliHost&) = 0;
    // After the operation, before the supply is switched off: the exit status.
    virtual int conclude(int status, Session&, CliHost&, std::ostream& out, std::ostream& err)
    {
        (void)out, (void)err;
        return status;
    }
    // Whether the operation goes into the journal (detect does not).
    virtual bool recorded() const { return true; }
    // The serial number written into this chip's image ("" none), for the gang's table.
    virtual std::string serial() const { return {}; }
};

// What a run came to, for a caller that reports several (the gang).
struct ChipRunReport {
    std::string device;                 // the programmer's disk as discovery found it
    Session::Outcome outcome = Session::Outcome::None;
    OperationRecord record;             // the operation's facts
    bool journalFailed = false;         // the journal did not take the operation's line
};

// The drives the request names: the test's catalogue, the disk of --device alone as drive 1 (it
// must still answer as a programmer), or the system's; `owned` keeps one made here.
DriveCatalog& requestedDrives(const Request&, const CliOptions&, std::unique_ptr<SystemCatalog>& owned);

// The run: start-up, the operation, the supply off; its exit status. With --require-journal the
// journal is checked first (ExitJournal, the chip untouched, when it cannot take a line), and an
// operation whose line it did not take ends with ExitJournal.
int runOnChip(const Request&, ChipOperation&, std::ostream& out, std::ostream& err, const CliOptions&);

// The journal the request names (--journal, KESTRO_JOURNAL, the user's).
std::string requestedJournal(const Request&);
// --require-journal: whether `journal` can take a line now; on `err`, why not. The operation must
// not touch the chip when it cannot.
bool journalReady(const Request&, const Journal& journal, std::ostream& err);

// The run on `catalog` without the checks before it and without listening for stop requests (the
// caller does both): start-up, the operation, the supply off; its exit status, and `report`.
int runOnCatalog(const Request&, ChipOperation&, DriveCatalog& catalog, const Journal& journal, std::ostream& out,
                 std::ostream& err, const CliOptions&, ChipRunReport* report = nullptr);

// The exit status of an operation that came to `o`.
int exitStatus(Session::Outcome o, const CliHost& host);

// Why drive n is not the programmer, one line for standard error naming the device (the log
// says only "Программатор отключен."): no such device, no permission, in use by another
// program, not a disk, does not answer as a programmer; `answered`: it answered with a
// configuration that is not supported.
std::string whyNotTaken(const DriveCatalog& catalog, int n, bool answered);

} // namespace kestro
