// kestro-cli floor: the supervisor's views of the floor's database read into a FloorReport, shown
// as tables or written as one HTML page (--html FILE, "-" for standard output).
#include "floor/FloorViews.h"
#include "floor/Connect.h"
#include "cli/CommandLine.h"
#include "floor/Schema.h"
#include "image/ImageFiles.h"

#include <ostream>

namespace kestro {

namespace floor {

namespace {

// A timestamptz column as "2026-12-15T10:00:00Z"; NULL as "".
std::string utc(const char* column)
{
    return std::string("to_char(") + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";
}

int64_t number(const PgResult& r, int row, int col)
{
    // NULL reads as 0; a non-numeric cell would throw from std::stoll.
    return r.null(row, col) ? 0 : std::stoll(r.text(row, col));
}

std::string text(const PgResult& r, int row, int col) { return r.null(row, col) ? "" : r.text(row, col); }

FloorTally tallyAt(const PgResult& r, int row, int col)
{
    // Reads the five counters in the order TallyColumns lists them, from `col` to `col + 4`, so
    // each query must select TallyColumns starting at that column.
    return {number(r, row, col), number(r, row, col + 1), number(r, row, col + 2), number(r, row, col + 3),
            number(r, row, col + 4)};
}

const char* const TallyColumns = "chips, passed, failed, blocked, not_blank";

} // namespace

bool readFloorReport(PgConnection& db, FloorReport& report, PgError& error)
{
    // One snapshot for every view, read only.
    if (!db.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", error))
        return false;
    // No values are passed, so every query goes through PQexec.
    auto query = [&](const std::string& sql, PgResult& r) { return db.exec(sql, {}, r, error); };
    PgResult r;
    // The first query also checks for exactly one row before its cells are read.
    bool ok = query("SELECT current_database(), " + utc("now()"), r) && r.rows() == 1;
    if (ok) {
        report.database = text(r, 0, 0);
        report.takenAt = text(r, 0, 1);
    }
    // Each later query runs only while every earlier one succeeded. The shared PgResult is
    // replaced by each query, and each loop checks `ok` so it never reads a failed query's result.
    ok = ok && query(std::string("SELECT job, ") + TallyColumns + ", stations, " + utc("last_at")
                         + " FROM kestro.yield_by_job ORDER BY job",
                     r);
    for (int i = 0; ok && i < r.rows(); ++i)
        report.jobs.push_back({text(r, i, 0), tallyAt(r, i, 1), number(r, i, 6), text(r, i, 7)});
    ok = ok && query(std::string("SELECT job, lot, quantity, ") + TallyColumns + ", " + utc("last_at")
                         + " FROM kestro.yield_by_lot ORDER BY job, lot",
                     r);
    for (int i = 0; ok && i < r.rows(); ++i) {
        // Quantity (column 2) stays nullopt for NULL, unlike number(), which would give 0. The
        // tally is read from columns 3 to 7 and last_at from 8.
        LotYield l{text(r, i, 0), text(r, i, 1), std::nullopt, tallyAt(r, i, 3), text(r, i, 8)};
        if (!r.null(i, 2))
            l.quantity = number(r, i, 2);
        report.lots.push_back(std::move(l));
    }
    ok = ok && query(std::string("SELECT station, ") + TallyColumns + ", " + utc("last_at")
                         + " FROM kestro.yield_by_station ORDER BY station",
                     r);
    for (int i = 0; ok && i < r.rows(); ++i)
        report.stations.push_back({text(r, i, 0), tallyAt(r, i, 1), text(r, i, 6)});
    ok = ok && query("SELECT station, " + utc("last_seen") + ", last_result, outbox_depth, open_serials, leased_serials"
                     " FROM kestro.station_status ORDER BY station",
                     r);
    for (int i = 0; ok && i < r.rows(); ++i)
        report.status.push_back(
            {text(r, i, 0), text(r, i, 1), text(r, i, 2), number(r, i, 3), number(r, i, 4), number(r, i, 5)});
    ok = ok && query("SELECT job, serial::text, lot, station, " + utc("taken_at")
                         + ", floor(extract(epoch FROM held_for))::bigint"
                           " FROM kestro.serial_audit WHERE NOT leased ORDER BY taken_at, job, serial",
                     r);
    for (int i = 0; ok && i < r.rows(); ++i)
        report.audit.push_back(
            {text(r, i, 0), text(r, i, 1), text(r, i, 2), text(r, i, 3), text(r, i, 4), number(r, i, 5)});
    PgError ignored;
    // COMMIT's error goes into `error` only on success; after a failure ROLLBACK's error is thrown
    // away, so `error` keeps the failing query's reason.
    db.exec(ok ? "COMMIT" : "ROLLBACK", ok ? error : ignored);
    return ok;
}

} // namespace floor

// Opens and checks the floor database, reads the whole report in one snapshot, then prints tables
// when no --html is given, or builds one HTML page for standard output ("-") or a file. Any
// database failure goes to sayFloorError before anything is printed.
int runFloor(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    floor::PgConnection db;
    std::string name;
    if (const int status = openCheckedFloorDatabase(r, db, name, err))
        return status;
    FloorReport report;
    floor::PgError e;
    if (!floor::readFloorReport(db, report, e))
        return sayFloorError(err, name, e);
    if (r.html.empty()) {
        out << floorTables(report) << std::flush;
        return ExitOk;
    }
    const std::string page = floorPage(report);
    if (r.html == "-") {
        out << page << std::flush;
        // The stream's state after the flush shows whether the page was written, for example to a
        // closed pipe.
        return out ? ExitOk : ExitUsage;
    }
    ImageSaver saver;
    std::string error;
    // The page is written through ImageSaver: create() opens the target and commit() writes the
    // bytes; either failure is reported with the saver's reason.
    if (!saver.create(r.html)) {
        err << "kestro-cli: " << saver.createError() << std::endl;
        return ExitUsage;
    }
    if (!saver.commit(reinterpret_cast<const uint8_t*>(page.data()), page.size(), error)) {
        err << "kestro-cli: " << error << std::endl;
        return ExitUsage;
    }
    // After a file is written, a summary line counts stations, lots and audited serial numbers.
    out << "Страница " << r.html << ": рабочих мест " << report.status.size() << ", партий " << report.lots.size()
        << ", не учтённых серийных номеров " << report.audit.size() << std::endl;
    return ExitOk;
}

} // namespace kestro
