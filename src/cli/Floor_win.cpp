// kestro-cli.exe has no floor database.
#include "cli/Floor.h"
#include "cli/CommandLine.h"

#include <ostream>

namespace kestro {

namespace {
// Each floor entry point in this build ignores its arguments, leaves any FloorRun untouched,
// prints that the floor database is not supported and returns ExitUsage, so callers get a
// command-line error and not a database code.
int notInThisBuild(std::ostream& err)
{
    err << "kestro-cli: база данных цеха не поддерживается в этой сборке" << std::endl;
    return ExitUsage;
}
} // namespace

int openFloorJob(const Request&, bool, std::unique_ptr<FloorRun>&, std::ostream& err) { return notInThisBuild(err); }
int runJobFloor(const Request&, std::ostream&, std::ostream& err) { return notInThisBuild(err); }
int runDb(const Request&, std::ostream&, std::ostream& err, const CliOptions&) { return notInThisBuild(err); }
int runFloor(const Request&, std::ostream&, std::ostream& err, const CliOptions&) { return notInThisBuild(err); }

} // namespace kestro
