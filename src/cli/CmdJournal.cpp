// journal: the operations journal as a table, newest last; --json: its lines as they are; --check:
// the chain of its lines; --summary: programming runs per image.
#include "cli/ChipRun.h"
#include "cli/Commands.h"
#include "cli/JournalTable.h"

namespace kestro {

int runJournal(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    const std::string path = r.files.empty() ? requestedJournal(r) : r.files[0];
    if (r.check)
        return checkJournal(path, out, err);
    if (r.summary)
        return summarizeJournal(path, out, err);
    return showJournal(path, r.json, out, err);
}

} // namespace kestro
