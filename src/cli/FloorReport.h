// kestro-cli floor: what a supervisor sees of the floor's database (the yield per job, lot and
// station, each station's state, the serial numbers taken and never accounted for), as aligned
// tables for a terminal and as one self-contained HTML page with bar charts. Plain C++ over rows:
// the rows come from the database's views (src/floor), the names in them from outside.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

// Programming runs (not dry runs) by their outcome.
struct FloorTally {
    int64_t chips = 0;    // every run
    int64_t passed = 0;   // programmed and verified
    int64_t failed = 0;   // differences, not written, stopped, the link lost
    int64_t blocked = 0;  // the chip holds bits the image lacks
    int64_t notBlank = 0; // refused under --blank-only
};

struct JobYield {
    std::string job;
    FloorTally tally;
    int64_t stations = 0;
    std::string lastAt; // UTC, "2026-12-15T10:00:00Z"; empty: none
};

struct LotYield {
    std::string job, lot;
    std::optional<int64_t> quantity; // none: chips were recorded under a lot nobody opened
    FloorTally tally;
    std::string lastAt;
};

struct StationYield {
    std::string station;
    FloorTally tally;
    std::string lastAt;
};

struct StationState {
    std::string station;
    std::string lastSeen;   // UTC; empty: never
    std::string lastResult; // empty: no operation yet
    int64_t outboxDepth = 0;    // records waiting in its outbox when it last reported
    int64_t openSerials = 0;    // numbers taken for a chip and not yet accounted for
    int64_t leasedSerials = 0;  // numbers held for work without the database
};

// A serial number taken for a chip and neither recorded as programmed nor given back (numbers a
// station holds in its lease are counted in its StationState instead).
struct OpenSerial {
    std::string job, serial, lot, station, takenAt;
    int64_t heldSeconds = 0;
};

struct FloorReport {
    std::string database; // the database's name (never its connection string)
    std::string takenAt;  // when the views were read, UTC
    std::vector<JobYield> jobs;
    std::vector<LotYield> lots;
    std::vector<StationYield> stations;
    std::vector<StationState> status;
    std::vector<OpenSerial> audit;
};

// "97.5 %" (passed of all runs, one decimal), "-" when there was none.
std::string yieldText(const FloorTally& t);
// "2 ч 05 мин", "3 мин 07 с", "12 с".
std::string durationText(int64_t seconds);

// Every part of the report as titled, aligned tables, names shown as a terminal can show them.
std::string floorTables(const FloorReport& report);

// Text made safe for HTML text and attribute values: & < > " ' as references, control
// characters and bytes that are not UTF-8 shown as escapes (as on a terminal).
std::string htmlText(const std::string& s);

// The whole report as one HTML page that loads nothing from anywhere (no scripts at all: its
// Content-Security-Policy forbids them), with the yield per lot and per station as inline SVG bar
// charts and every table of floorTables.
std::string floorPage(const FloorReport& report);

} // namespace kestro
