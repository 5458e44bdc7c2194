// What a supervisor looks at, against a real PostgreSQL 15 (a throw-away server of the test's
// own): the views' figures from records as stations make them, the serial audit showing a number
// a station took and never accounted for, who may read the views, and `kestro-cli floor` (tables,
// --html page, and its refusals) end to end.
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/PgServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

// kestro-cli's exit statuses that these tests meet (as the README lists them).
enum : int { ExitOk = 0, ExitUsage = 2, ExitDbUnreachable = 5, ExitDbAccess = 6, ExitDbSchema = 7, ExitDbConninfo = 8 };

// The built kestro-cli with these arguments (each quoted); standard error after standard output.
struct CliResult {
    int status;
    std::string out, err;
};
CliResult cli(const std::vector<std::string>& args)
{
    std::string line = std::string(KESTRO_BIN_DIR) + "/kestro-cli";
    for (const std::string& a : args)
        line += " '" + a + "'";
    ScratchDir tmp("kestro-floor-err");
    const std::string errFile = (tmp.path() / "err").string();
    const CommandResult r = runCommand(line + " 2>" + errFile);
    return {r.status, r.out, readFile(errFile)};
}

// One server and one database for the suite, its schema made by `db init`, a job released with
// two lots and records of three stations: as the stations' own rows would be (the tests of the
// station's side prove how rows get there).
class FloorViews : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!PgServer::available())
            return;
        pg = new PgServer;
        if (!pg->running() || !pg->createDatabase("floor"))
            return;
        const CliResult init = cli({"db", "init", "--database", pg->conninfo("floor")});
        if (init.status != 0) {
            initError = init.err;
            return;
        }
        const CommandResult r = pg->psql(R"sql(
CREATE ROLE boss LOGIN IN ROLE kestro_supervisor;
CREATE ROLE anna LOGIN IN ROLE kestro_engineer;
CREATE ROLE st1 LOGIN IN ROLE kestro_station;
INSERT INTO kestro.jobs (name, state, job_json, image, image_name, image_sha256, slot_sha256, serial, released_at)
     VALUES ('line3', 'released', '{}', '\x00', 'fw.hex', 'aa', 'bb', '1F0:4:1000', now());
INSERT INTO kestro.serial_pools VALUES ('line3', 1000, 1, 99999);
INSERT INTO kestro.lots (job, lot, quantity) VALUES ('line3', '7', 10), ('line3', '</text><script>x</script>', 5),
                                                    ('line3', 'empty', 3);
)sql", "floor");
        if (r.status != 0) {
            initError = r.out;
            return;
        }
        // Station a: 3 passed and 1 failed in lot 7; station b: 1 passed, 1 blocked, 1 not blank in
        // the second lot, and a dry run and a verify, which count nowhere.
        struct Op {
            const char *station, *operation, *lot, *result;
            int blocked;
        } ops[] = {
            {"st-a", "program", "7", "success", 0},       {"st-a", "program", "7", "success", 0},
            {"st-a", "program", "7", "success", 0},       {"st-a", "program", "7", "problem", 0},
            {"st-b", "program", "</text><script>x</script>", "success", 0},
            {"st-b", "program", "</text><script>x</script>", "problem", 2},
            {"st-b", "program", "</text><script>x</script>", "not-blank", 0},
            {"st-b", "dry-run", "</text><script>x</script>", "success", 0},
            {"st-b", "verify", "</text><script>x</script>", "problem", 0},
        };
        std::string sql;
        int seq = 0;
        for (const Op& o : ops) {
            ++seq;
            // A number for each passed or failed programming, taken as a station takes it.
            const bool numbered = std::string(o.operation) == "program" && std::string(o.result) != "not-blank" &&
                                  o.blocked == 0;
            if (numbered)
                sql += "SELECT kestro.take_serial('line3', '" + std::string(o.station) + "', $lot$" + o.lot +
                       "$lot$, false);\n";
            sql += "INSERT INTO kestro.operations (id, station, station_seq, operator, program, operation, job, lot, "
                   "serial, result, blocked, station_time) VALUES (gen_random_uuid(), '" + std::string(o.station) +
                   "', " + std::to_string(seq) + ", 'op', 'kestro-cli', '" + o.operation + "', 'line3', $lot$" + o.lot +
                   "$lot$, " + (numbered ? "(SELECT max(serial) FROM kestro.serials)" : "NULL") + ", '" + o.result +
                   "', " + std::to_string(o.blocked) + ", now());\n";
        }
        // Station c took a number and died before its chip; station a holds two in its lease.
        sql += "SELECT kestro.take_serial('line3', 'st-c', '7', false);\n"
               "SELECT kestro.take_serial('line3', 'st-a', NULL, true);\n"
               "SELECT kestro.take_serial('line3', 'st-a', NULL, true);\n"
               "SELECT kestro.station_seen('st-c', 4);\n";
        const CommandResult data = pg->psql(sql, "floor");
        if (data.status != 0)
            initError = data.out;
    }
    static void TearDownTestSuite()
    {
        delete pg;
        pg = nullptr;
    }
    void SetUp() override
    {
        if (!PgServer::available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed";
        ASSERT_TRUE(pg && pg->running()) << (pg ? pg->log() : "");
        ASSERT_EQ(initError, "");
    }
    static std::string as(const std::string& user) { return pg->conninfo("floor", user); }
    static std::string query(const std::string& sql) { return pg->psql(sql, "floor").out; }

    static PgServer* pg;
    static std::string initError;
};
PgServer* FloorViews::pg = nullptr;
std::string FloorViews::initError;

TEST_F(FloorViews, YieldPerJobLotAndStation)
{
    // job | chips | passed | failed | blocked | not_blank | yield
    EXPECT_EQ(query("SELECT job, chips, passed, failed, blocked, not_blank, yield_percent, stations "
                    "FROM kestro.yield_by_job"),
              "line3|7|4|1|1|1|57.1|2\n");
    EXPECT_EQ(query("SELECT lot, quantity, chips, passed, failed, blocked, not_blank, yield_percent, remaining "
                    "FROM kestro.yield_by_lot ORDER BY lot"),
              "7|10|4|3|1|0|0|75.0|7\n"
              "</text><script>x</script>|5|3|1|0|1|1|33.3|4\n"
              "empty|3|0|0|0|0|0||3\n");
    EXPECT_EQ(query("SELECT station, chips, passed, failed, blocked, not_blank, yield_percent "
                    "FROM kestro.yield_by_station ORDER BY station"),
              "st-a|4|3|1|0|0|75.0\n"
              "st-b|3|1|0|1|1|33.3\n");
}

// The audit shows the number station c took and never accounted for (and, apart, the numbers a
// lease holds); programmed and failed numbers are not in it.
TEST_F(FloorViews, StationStatusAndSerialAudit)
{
    EXPECT_EQ(query("SELECT station, last_result, outbox_depth, open_serials, leased_serials "
                    "FROM kestro.station_status ORDER BY station"),
              "st-a|problem|0|0|2\n"
              "st-b|problem|0|0|0\n"
              "st-c||4|1|0\n");
    EXPECT_EQ(query("SELECT job, serial, lot, station, leased FROM kestro.serial_audit ORDER BY serial"),
              "line3|1005|7|st-c|f\n"
              "line3|1006||st-a|t\n"
              "line3|1007||st-a|t\n");
}

// The supervisor and the engineer read every view; a station reads none, and the supervisor
// changes nothing.
TEST_F(FloorViews, WhoMayReadTheViews)
{
    for (const char* view : {"yield_by_job", "yield_by_lot", "yield_by_station", "station_status", "serial_audit",
                             "program_outcomes"}) {
        for (const char* user : {"boss", "anna"}) {
            const CommandResult r = runCommand(std::string(PgServer::Bin) + "/psql -X -At -h " + pg->socketDir() +
                                               " -U " + user + " -d floor -c 'SELECT count(*) FROM kestro." + view +
                                               "'");
            EXPECT_EQ(r.status, 0) << user << " " << view << ": " << r.out;
        }
        const CommandResult st = runCommand(std::string(PgServer::Bin) + "/psql -X -At -h " + pg->socketDir() +
                                            " -U st1 -d floor -c 'SELECT count(*) FROM kestro." + view + "'");
        EXPECT_NE(st.status, 0) << view;
        EXPECT_NE(st.out.find("permission denied"), std::string::npos) << st.out;
    }
    const CommandResult w = runCommand(std::string(PgServer::Bin) + "/psql -X -At -h " + pg->socketDir() +
                                       " -U boss -d floor -c \"DELETE FROM kestro.serials\"");
    EXPECT_NE(w.status, 0);
    EXPECT_NE(w.out.find("permission denied"), std::string::npos) << w.out;
}

// kestro-cli floor as the supervisor: every table, in order, with the figures of the views.
TEST_F(FloorViews, FloorCommandPrintsTheTables)
{
    const CliResult r = cli({"floor", "--database", as("boss")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& t = r.out;
    size_t at = 0;
    for (const char* title : {"Выход годных по заданиям:", "Выход годных по партиям:",
                              "Выход годных по рабочим местам:", "Рабочие места:",
                              "Серийные номера, взятые и не учтённые:"}) {
        const size_t found = t.find(title, at);
        ASSERT_NE(found, std::string::npos) << title << "\n" << t;
        at = found;
    }
    EXPECT_NE(t.find("57.1 %"), std::string::npos) << t;
    EXPECT_NE(t.find("</text><script>x</script>"), std::string::npos) << t; // a terminal shows it as it is
    const size_t audit = t.find("Серийные номера, взятые и не учтённые:");
    EXPECT_NE(t.find("1005", audit), std::string::npos) << t;
    EXPECT_EQ(t.find("1006", audit), std::string::npos) << t; // a leased number is counted per station
    EXPECT_EQ(r.err, "");
}

// --html: the page written whole where it was asked, as images are saved; "-" on standard output.
TEST_F(FloorViews, FloorCommandWritesThePage)
{
    ScratchDir dir("kestro-floor-html");
    const std::string file = (dir.path() / "floor.html").string();
    writeFile(file, "old");
    const CliResult r = cli({"floor", "--html", file, "--database", as("anna")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = readFile(file);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("line3 / &lt;/text&gt;&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(r.out.find(file), std::string::npos) << r.out;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1); // no temporary left

    const CliResult out = cli({"floor", "--html", "-", "--database", as("boss")});
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(out.out.find("line3 / &lt;/text&gt;"), std::string::npos);

    // A folder that cannot take it: the reason, the file untouched.
    const CliResult bad = cli({"floor", "--html", (dir.path() / "no" / "floor.html").string(), "--database", as("boss")});
    EXPECT_EQ(bad.status, ExitUsage);
    EXPECT_NE(bad.err.find("floor.html"), std::string::npos) << bad.err;
}

// Refusals name the database and the reason, with the floor's exit statuses: no schema, no right,
// no server.
TEST_F(FloorViews, FloorCommandRefusals)
{
    ASSERT_TRUE(pg->createDatabase("bare"));
    const CliResult noSchema = cli({"floor", "--database", pg->conninfo("bare")});
    EXPECT_EQ(noSchema.status, ExitDbSchema) << noSchema.err;
    EXPECT_NE(noSchema.err.find("dbname=bare"), std::string::npos) << noSchema.err;

    const CliResult station = cli({"floor", "--database", as("st1")});
    EXPECT_EQ(station.status, ExitDbAccess) << station.err;
    EXPECT_NE(station.err.find("user=st1"), std::string::npos) << station.err;

    ScratchDir empty("kestro-no-server");
    const CliResult down = cli({"floor", "--database", "host=" + empty.path().string() + " dbname=floor"});
    EXPECT_EQ(down.status, ExitDbUnreachable) << down.err;

    const CliResult password = cli({"floor", "--database", as("boss") + " password=secret"});
    EXPECT_EQ(password.status, ExitDbConninfo) << password.err;
    EXPECT_EQ(password.err.find("secret"), std::string::npos) << password.err;
}

} // namespace
