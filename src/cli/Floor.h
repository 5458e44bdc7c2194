// kestro-cli's side of the floor's database (PostgreSQL): jobs released centrally, serial numbers
// handed out by the database, every operation recorded there. Built on Linux; kestro-cli.exe says
// the database is not in its build.
#pragma once
#include "cli/Commands.h"

#include <memory>
#include <ostream>
#include <string>

namespace kestro {

class SerialSource;
class RecordSink;

// A released job taken for one command line: its local copy, where its numbers come from and
// where its records go.
class FloorRun {
public:
    virtual ~FloorRun() = default;
    // The job file of the local copy (its image beside it), read as any job file.
    virtual const std::string& jobFile() const = 0;
    // The job's serial numbers (null: the job writes none).
    virtual SerialSource* serials() = 0;
    virtual RecordSink* sink() = 0;
    // After the run: a record that could be neither sent nor kept in the outbox; "" none.
    virtual std::string recordError() const = 0;
    // A number refused while the run went on: the exit status it calls for (0 none).
    virtual int refusal() const = 0;
};

// --job db:NAME names a released job.
inline bool isFloorJob(const std::string& job) { return job.rfind("db:", 0) == 0; }

// The released job of r.job fetched (or its local copy, the database out of reach), its image's
// digest checked, the outbox sent; 0 with `run`, or the exit status with its message on `err`
// (nothing touched). `programming`: numbers and records are needed.
int openFloorJob(const Request& r, bool programming, std::unique_ptr<FloorRun>& run, std::ostream& err);

// The run's exit status once the floor has had its say: a number refused during the run gives its
// own status, and a record that was neither sent nor kept fails the run (the chip may be
// programmed), as a journal line not written does.
inline int concludeFloorRun(const FloorRun& run, int status, std::ostream& err)
{
    if (run.refusal() != 0 && status != 0 && status < 128)
        status = run.refusal();
    if (const std::string e = run.recordError(); !e.empty()) {
        err << "kestro-cli: " << e << std::endl;
        if (status < 128)
            status = 4; // as a journal line not written
    }
    return status;
}

// job release / job retire.
int runJobFloor(const Request& r, std::ostream& out, std::ostream& err);

} // namespace kestro
