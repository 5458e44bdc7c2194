// journal: the operations journal as a table, newest last; --json: its lines as they are.
#include "cli/Commands.h"
#include "cli/JournalTable.h"

namespace kestro {

int runJournal(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    return showJournal(r.json, out, err);
}

} // namespace kestro
