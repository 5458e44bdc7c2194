#include "ops/OperationRecord.h"

namespace kestro {

const char* operationName(Operation op)
{
    switch (op) {
    case Operation::Read: return "read";
    case Operation::Verify: return "verify";
    case Operation::Program: return "program";
    case Operation::DryRun: return "dry-run";
    case Operation::BlankCheck: return "blank-check";
    }
    return "?";
}

const char* outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Success: return "success";
    case Outcome::Problem: return "problem";
    case Outcome::None: // ended before it had an outcome of its own
    case Outcome::Stopped: return "stopped";
    case Outcome::LinkFailed: return "link-failed";
    case Outcome::NotBlank: return "not-blank";
    }
    return "?";
}

namespace {

// The voltage the chip was read at: the one chosen for a read or a verify; programming reads at
// 2.7 V and checks at 3.6 V whatever is chosen.
std::string voltageText(Operation op, int voltageIndex)
{
    switch (op) {
    case Operation::Read:
    case Operation::Verify: return voltageIndex ? "3.6" : "2.7";
    case Operation::Program:
    case Operation::DryRun:
    case Operation::BlankCheck: return "2.7+3.6";
    }
    return {};
}

} // namespace

JournalEntry journalEntry(const OperationRecord& r, const std::string& program)
{
    JournalEntry e;
    e.time = utcNow();
    e.program = program;
    e.operation = operationName(r.operation);
    e.device = r.device;
    e.slot = r.slotIndex + 1;
    e.voltage = voltageText(r.operation, r.voltageIndex);
    e.file = r.file;
    e.edited = r.edited;
    e.sha256 = r.sha256;
    e.imageChanged = r.imageChanged;
    e.result = outcomeName(r.outcome);
    e.differences = r.differences;
    e.blocked = r.blocked;
    e.notWritten = r.notWritten;
    e.serial = r.serial;
    e.durationMs = r.durationMs;
    e.operatorName = operatorName();
    e.station = stationName();
    return e;
}

} // namespace kestro
