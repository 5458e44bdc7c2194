// journal: the operations journal as a table, newest last; --json: its lines as they are.
#include "cli/Commands.h"

#include "ops/Journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>

namespace kestro {

int runJournal(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    const std::string path = Journal::defaultPath();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return ExitOk; // nothing recorded yet
        err << "kestro-cli: не удалось прочитать журнал " << path << ": " << std::strerror(errno) << std::endl;
        return ExitUsage;
    }
    if (!r.json) {
        char head[200];
        std::snprintf(head, sizeof head, "%-20s %-10s %-9s %-18s %2s %-12s %-11s %s\n", "ВРЕМЯ", "ПРОГРАММА",
                      "ОПЕРАЦИЯ", "УСТРОЙСТВО", "N", "SHA-256", "РЕЗУЛЬТАТ", "ФАЙЛ");
        out << head;
    }
    for (std::string line; std::getline(in, line);) {
        if (r.json) {
            out << line << '\n';
            continue;
        }
        JournalEntry e;
        if (!JournalEntry::fromJson(line, e))
            continue;
        char row[512];
        std::snprintf(row, sizeof row, "%-20s %-10s %-9s %-18s %2d %-12.12s %-11s %s\n", e.time.c_str(),
                      e.program.c_str(), e.operation.c_str(), e.device.c_str(), e.slot, e.sha256.c_str(),
                      e.result.c_str(), e.file.c_str());
        out << row;
    }
    out << std::flush;
    return ExitOk;
}

} // namespace kestro
