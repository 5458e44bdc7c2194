// What one chip operation did, as the engine saw it, and the journal's entry made from it. The
// operation guard only marks the operation's start and end; the entry is built here, from enums
// that the compiler checks in every switch.
#pragma once
#include "ops/Journal.h"

#include <cstdint>
#include <string>

namespace kestro {

enum class Operation { Read, Verify, Program, DryRun, BlankCheck };

// How the last chip operation ended.
// NotBlank: programming that was to find a blank chip (--blank-only) found another and sent
// nothing.
enum class Outcome { None, Success, Problem, Stopped, LinkFailed, NotBlank };

const char* operationName(Operation op);
const char* outcomeName(Outcome outcome);

struct OperationRecord {
    Operation operation = Operation::Read;
    int slotIndex = 0;    // 0..3
    int voltageIndex = 0; // the read voltage chosen: 0 = 2.7 V, 1 = 3.6 V
    std::string device;   // as discovery found it
    std::string file;     // see JournalEntry::file
    bool edited = false;
    std::string sha256;   // of the bytes the operation used
    bool imageChanged = false;
    Outcome outcome = Outcome::None;
    int differences = 0, blocked = 0, notWritten = 0;
    std::string serial;   // the serial number written into the image (empty: none)
    int64_t durationMs = 0;
};

// The journal's entry for a finished operation, stamped now, by this program, user and host.
JournalEntry journalEntry(const OperationRecord& r, const std::string& program);

} // namespace kestro
