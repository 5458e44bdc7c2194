// What detect, read, verify and program share: the drives, the start-up as the window does it,
// the journal, Stop from outside, and the supply switched off at the end.
#pragma once
#include "cli/CliHost.h"
#include "cli/Commands.h"
#include "link/DriveCatalog.h"
#include "ops/Session.h"

#include <iosfwd>
#include <memory>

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
};

// The drives the request names: the test's catalogue, the disk of --device alone as drive 1 (it
// must still answer as a programmer), or the system's; `owned` keeps one made here.
DriveCatalog& requestedDrives(const Request&, const CliOptions&, std::unique_ptr<SystemCatalog>& owned);

// The run: start-up, the operation, the supply off; its exit status.
int runOnChip(const Request&, ChipOperation&, std::ostream& out, std::ostream& err, const CliOptions&);

// The exit status of an operation that came to `o`.
int exitStatus(Session::Outcome o, const CliHost& host);

// Why drive n is not the programmer, one line for standard error naming the device (the log
// says only "Программатор отключен."): no such device, no permission, in use by another
// program, not a disk, does not answer as a programmer; `answered`: it answered with a
// configuration that is not supported.
std::string whyNotTaken(const DriveCatalog& catalog, int n, bool answered);

} // namespace kestro
