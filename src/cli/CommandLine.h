// kestro-cli: the chip operations and image files from the shell, on the same engine as the
// window. The log lines go to standard output one a line, file and usage errors to standard error.
#pragma once
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace kestro {

class DriveCatalog;
class RecordSink;

// Exit statuses of kestro-cli.
enum CliExit : int {
    ExitOk = 0,
    ExitProblem = 1,        // the operation found a problem: differences, blocked bytes, not all written
    ExitUsage = 2,          // command line or image file errors
    ExitNoProgrammer = 3,   // no programmer found, or the link failed
    ExitJournal = 4,        // --require-journal: the journal cannot take, or did not take, the line;
                            // a released job's lease of serial numbers used up without the database
    ExitDbUnreachable = 5,  // the floor's database cannot be reached (and nothing serves without it)
    ExitDbAccess = 6,       // the database refused: a wrong password, no such role, no permission
    ExitDbSchema = 7,       // the database has no schema, or one at another version
    ExitDbConninfo = 8,     // the connection string is malformed or names a password
    ExitDbUnknown = 9,      // no such job or lot in the database
    ExitDbRefused = 10,     // the job is retired, its lot full, its image changed, its numbers used up
    ExitOutbox = 11,        // the outbox of records waiting for the database cannot be read or written
    ExitInterrupted = 130,  // stopped by Ctrl-C (the shell's convention for SIGINT)
};

struct CliOptions {
    bool color = false;               // ANSI colours on `out`
    DriveCatalog* catalog = nullptr;  // null: the system's drives (KESTRO_DRIVES honoured)
    std::function<void()> onEvents;   // runs at every event dispatch of an operation (tests)
    std::ostream* progress = nullptr; // a terminal for the progress line (standard error), or none
    RecordSink* recordSink = nullptr; // told of every operation after the journal (the floor's database)
};

// The whole tool; args without the program name. Ctrl-C (SIGINT) acts as Stop while it runs.
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const CliOptions& options = {});

// main()'s entry: colours when `out` is standard output on a terminal that wants them.
int kestroCliMain(int argc, char** argv, std::ostream& out, std::ostream& err);

// Standard output is a terminal, TERM is not "dumb" and NO_COLOR is unset or empty.
bool terminalWantsColor();

// The bit rendering of image byte a against chip byte b with ANSI attributes: bold digits, red
// for a bit the chip lacks, white on red for a bit the chip holds against the image.
std::string ansiBits(uint8_t a, uint8_t b);

} // namespace kestro
