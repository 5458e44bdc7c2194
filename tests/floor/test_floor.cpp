// A floor of stations on one PostgreSQL database, against a real server of the test's own: the
// schema and its roles, jobs released and retired, serial numbers from the database, every
// operation recorded once (through the outbox when the server is gone), the lease for work without
// it, and each bad input refused with its own status before a chip is touched.
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/PgServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace kestro::test {
namespace {

namespace fs = std::filesystem;

// kestro-cli's exit statuses for the floor (as the README lists them).
enum : int {
    Ok = 0,
    Usage = 2,
    Journal = 4,
    Unreachable = 5,
    Access = 6,
    Schema = 7,
    Conninfo = 8,
    Unknown = 9,
    Refused = 10,
    Outbox = 11,
};

std::vector<std::string> linesOf(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

class FloorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        server_ = new PgServer;
    }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override
    {
        if (!PgServer::available())
            GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/setup.sh installs it)";
        ASSERT_TRUE(server_->running()) << server_->log();
        ASSERT_TRUE(scratch_);
        ::chmod(scratch_.path().c_str(), 0755);
        static int n = 0;
        db_ = "floor" + std::to_string(::getpid()) + "_" + std::to_string(++n);
        ASSERT_TRUE(server_->createDatabase(db_));
    }

    std::string admin() const { return server_->conninfo(db_); }
    std::string as(const std::string& user) const { return server_->conninfo(db_, user); }
    fs::path path(const std::string& name) const { return scratch_.path() / name; }

    // kestro-cli with `env` (NAME=VALUE words) before it; standard error with standard output.
    CommandResult cli(const std::string& args, const std::string& env = "") const
    {
        return runCommand("cd " + scratch_.path().string() + " && env " + env + " " + KESTRO_BIN_DIR +
                          "/kestro-cli " + args);
    }
    // A station's environment: its own journal folder, chip files and name, the station role.
    std::string station(const std::string& name, const std::string& drives, const std::string& conninfo = "") const
    {
        fs::create_directories(path(name));
        return "KESTRO_STATION=" + name + " KESTRO_JOURNAL=" + path(name + "/journal.jsonl").string() +
               " KESTRO_DRIVES=" + drives + " KESTRO_DATABASE=" + quoted(conninfo.empty() ? as("st1") : conninfo);
    }
    std::string chip(const std::string& name) const { return "sim=" + path(name).string(); }

    std::string sql(const std::string& q) const
    {
        const CommandResult r = server_->psql(q, db_);
        EXPECT_EQ(r.status, 0) << q << "\n" << r.out;
        return r.out;
    }

    // The schema made by the administrator, and a station's and an engineer's logins.
    void init()
    {
        const CommandResult r = cli("db init", "KESTRO_DATABASE=" + quoted(admin()));
        ASSERT_EQ(r.status, Ok) << r.out;
        server_->psql("DO $$ BEGIN "
                      "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'st1') THEN CREATE ROLE st1 LOGIN; END IF; "
                      "IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'eng1') THEN CREATE ROLE eng1 LOGIN; END IF; "
                      "END $$; GRANT kestro_station TO st1; GRANT kestro_engineer TO eng1;",
                      db_);
    }

    // A job on examples/firmware.hex, with a serial number when `serial` is not empty, released by
    // the engineer under `name` with `more` options.
    void release(const std::string& name, const std::string& serial = "1000:4:100:1:le", const std::string& more = "")
    {
        const std::string file = path(name + ".kjob").string();
        CommandResult r = cli("job create --quiet -o " + file + (serial.empty() ? "" : " --serial " + serial) + " " +
                              KESTRO_SOURCE_DIR + "/examples/firmware.hex");
        ASSERT_EQ(r.status, Ok) << r.out;
        r = cli("job release " + file + " " + more, "KESTRO_DATABASE=" + quoted(as("eng1")));
        ASSERT_EQ(r.status, Ok) << r.out;
    }

    // The serial number a programmed chip file holds (4 bytes, least significant first, at 0x1000).
    static uint64_t serialOn(const fs::path& chipFile)
    {
        const std::vector<uint8_t> c = readBytes(chipFile);
        if (c.size() < 0x1004)
            return 0;
        return uint64_t(c[0x1000]) | uint64_t(c[0x1001]) << 8 | uint64_t(c[0x1002]) << 16 | uint64_t(c[0x1003]) << 24;
    }

    static inline PgServer* server_ = nullptr;
    ScratchDir scratch_{"kestro-floor"};
    std::string db_;
};

// db init makes the schema at its version, with its roles; a second run changes nothing; a newer
// schema is refused by db init and by a station alike, naming the database.
TEST_F(FloorTest, SchemaIsVersionedAndIdempotent)
{
    CommandResult r = cli("db init --database " + quoted(admin()));
    ASSERT_EQ(r.status, Ok) << r.out;
    EXPECT_NE(r.out.find("версия 90 (шаги: 001-tables 090-views)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dbname=" + db_), std::string::npos) << r.out;
    r = cli("db init --database " + quoted(admin()));
    ASSERT_EQ(r.status, Ok) << r.out;
    EXPECT_NE(r.out.find("уже версии 90"), std::string::npos) << r.out;
    EXPECT_EQ(sql("SELECT string_agg(version::text, ',' ORDER BY version) FROM kestro.schema_version"), "1,90\n");
    EXPECT_EQ(sql("SELECT count(*) FROM pg_roles WHERE rolname IN ('kestro_station', 'kestro_engineer', "
                  "'kestro_supervisor') AND NOT rolcanlogin"),
              "3\n");

    sql("INSERT INTO kestro.schema_version (version, name) VALUES (99, 'from-the-future')");
    r = cli("db init --database " + quoted(admin()));
    EXPECT_EQ(r.status, Schema) << r.out;
    EXPECT_NE(r.out.find("версии 99 новее"), std::string::npos) << r.out;
    r = cli("program --job db:fw", station("s1", chip("s1.chip"), admin()));
    EXPECT_EQ(r.status, Schema) << r.out;
    EXPECT_FALSE(fs::exists(path("s1.chip"))) << "the chip was touched";
}

// Records are append-only: the station's role may insert but neither change nor remove them,
// and the trigger refuses even the owner.
TEST_F(FloorTest, RecordsAreAppendOnly)
{
    init();
    release("fw");
    ASSERT_EQ(cli("program --job db:fw", station("s1", chip("s1.chip"))).status, Ok);
    auto asStation = [&](const std::string& q) {
        writeFile(path("q.sql"), q);
        return runCommand(std::string(PgServer::Bin) + "/psql -X -q -v ON_ERROR_STOP=1 -At -d " + quoted(as("st1")) +
                          " -f " + path("q.sql").string());
    };
    for (const char* q : {"UPDATE kestro.operations SET result = 'success'", "DELETE FROM kestro.operations",
                          "TRUNCATE kestro.operations", "UPDATE kestro.serials SET state = 'returned'",
                          "UPDATE kestro.serial_pools SET next_value = 1", "UPDATE kestro.jobs SET state = 'released'"}) {
        const CommandResult r = asStation(q);
        EXPECT_NE(r.status, 0) << q;
        EXPECT_NE(r.out.find("permission denied"), std::string::npos) << q << ": " << r.out;
    }
    for (const char* q : {"UPDATE kestro.operations SET result = 'success'", "DELETE FROM kestro.operations",
                          "TRUNCATE kestro.operations"}) {
        const CommandResult r = server_->psql(q, db_);
        EXPECT_NE(r.status, 0) << q;
        EXPECT_NE(r.out.find("append-only"), std::string::npos) << q << ": " << r.out;
    }
    EXPECT_EQ(sql("SELECT count(*) FROM kestro.operations"), "1\n");
}

// A released job programmed by a station: the number comes from the database, the chip holds it,
// the record has every field, and the number's state is programmed.
TEST_F(FloorTest, AStationProgramsAReleasedJob)
{
    init();
    release("fw", "1000:4:100:1:le", "--lot L1 --quantity 5");
    const CommandResult r = cli("program --job db:fw --lot L1 --quiet", station("s1", chip("s1.chip")));
    ASSERT_EQ(r.status, Ok) << r.out;
    EXPECT_EQ(serialOn(path("s1.chip")), 100u);
    EXPECT_EQ(sql("SELECT station, station_seq, operation, job, lot, serial, result, differences, "
                  "length(image_sha256), id IS NOT NULL, server_time IS NOT NULL, station_time <= server_time "
                  "FROM kestro.operations"),
              "s1|1|program|fw|L1|100|success|0|64|t|t|t\n");
    EXPECT_EQ(sql("SELECT serial, state, station, lot, operation_id IS NOT NULL FROM kestro.serials"),
              "100|programmed|s1|L1|t\n");
    // The journal had its line first, with the same number.
    const std::string journal = readFile(path("s1/journal.jsonl"));
    EXPECT_NE(journal.find("\"serial\":\"100\""), std::string::npos) << journal;
    // The local copy of the job is kept beside the journal.
    EXPECT_TRUE(fs::exists(path("s1/journal.jsonl.floor/jobs/fw.kjob")));
    // verify of the same chip against the released job: recorded too.
    const CommandResult v = cli("verify --job db:fw --quiet", station("s1", chip("s1.chip")));
    EXPECT_EQ(v.status, Ok) << v.out;
    EXPECT_EQ(sql("SELECT count(*) FROM kestro.operations WHERE operation = 'verify'"), "1\n");
}

// A station's folder shared by its operators' group (as its journal is): what the station keeps
// for the database is the group's too, and a link in its place is refused.
TEST_F(FloorTest, ASharedStationFolderKeepsItsFilesForTheGroup)
{
    init();
    release("fw");
    fs::create_directories(path("s1"));
    ::chmod(path("s1").c_str(), 02770);
    ASSERT_EQ(cli("program --quiet --job db:fw", station("s1", chip("a.chip"))).status, Ok);
    struct stat st {};
    ASSERT_EQ(::stat(path("s1/journal.jsonl.floor").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02770u);
    ASSERT_EQ(::stat(path("s1/journal.jsonl.floor/sequence").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    fs::create_directories(path("elsewhere"));
    fs::create_directories(path("s2"));
    fs::create_directory_symlink(path("elsewhere"), path("s2/journal.jsonl.floor"));
    const CommandResult r = cli("program --quiet --job db:fw", station("s2", chip("b.chip")));
    EXPECT_EQ(r.status, Usage) << r.out;
    EXPECT_NE(r.out.find("символическая ссылка"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(path("b.chip")));
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
}

// Refusals before any chip is touched: a retired job, an image changed in the database, a full
// lot, an unknown job or lot.
TEST_F(FloorTest, RefusedJobsTouchNoChip)
{
    init();
    release("fw", "1000:4:100:1:le", "--lot L1 --quantity 1");
    release("old");
    ASSERT_EQ(cli("job retire old", "KESTRO_DATABASE=" + quoted(as("eng1"))).status, Ok);
    ASSERT_EQ(cli("program --job db:fw --lot L1 --quiet", station("s1", chip("first.chip"))).status, Ok);

    struct Case {
        const char* name;
        std::string args;
        int status;
        const char* says;
    } cases[] = {
        {"retired", "--job db:old", Refused, "снято с производства"},
        {"lot full", "--job db:fw --lot L1", Refused, "заполнена"},
        {"unknown job", "--job db:nothing", Unknown, "задания nothing нет"},
        {"unknown lot", "--job db:fw --lot L9", Unknown, "партии L9"},
    };
    for (const Case& c : cases) {
        const CommandResult r = cli("program --quiet " + c.args, station("s1", chip("c.chip")));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("dbname=" + db_), std::string::npos) << c.name << ": " << r.out;
        EXPECT_FALSE(fs::exists(path("c.chip"))) << c.name << ": the chip was touched";
    }
    // The image's bytes changed in the database after its release.
    sql("UPDATE kestro.jobs SET image = image || '\\x00'::bytea WHERE name = 'fw'");
    const CommandResult r = cli("program --quiet --job db:fw", station("s1", chip("c.chip")));
    EXPECT_EQ(r.status, Refused) << r.out;
    EXPECT_NE(r.out.find("образ задания fw изменён"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(path("c.chip")));
    EXPECT_EQ(sql("SELECT count(*) FROM kestro.operations"), "1\n"); // nothing half-recorded
}

// Bad connections: each its own status and a message naming the database, never a password.
TEST_F(FloorTest, BadConnectionsAreNamedWithoutThePassword)
{
    init();
    release("fw");
    sql("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kestro_pw') THEN "
        "CREATE ROLE kestro_pw LOGIN PASSWORD 'right-horse'; END IF; END $$; GRANT kestro_station TO kestro_pw;");
    writeFile(path("pgpass"), "*:*:*:kestro_pw:wrong-battery\n");
    ::chmod(path("pgpass").c_str(), 0600);
    const std::string socket = server_->socketDir();
    struct Case {
        const char* name;
        std::string conninfo;
        std::string env;
        int status;
        std::string names; // in the message
    } cases[] = {
        {"unreachable", "host=" + path("nowhere").string() + " dbname=" + db_ + " user=st1", "", Unreachable,
         "host=" + path("nowhere").string()},
        {"wrong password", "host=" + socket + " dbname=" + db_ + " user=kestro_pw",
         "PGPASSFILE=" + path("pgpass").string(), Access, "user=kestro_pw"},
        {"no password", "host=" + socket + " dbname=" + db_ + " user=kestro_pw", "PGPASSFILE=/nonexistent", Access,
         "user=kestro_pw"},
        {"malformed", "host=" + socket + " dbname", "", Conninfo, "строка подключения"},
        {"password in the string", "host=" + socket + " dbname=" + db_ + " user=st1 password=wrong-battery", "",
         Conninfo, "dbname=" + db_},
        {"password in a URI", "postgresql://st1:wrong-battery@/" + db_ + "?host=" + socket, "", Conninfo,
         "dbname=" + db_},
        {"no such database", "host=" + socket + " dbname=nosuchdb user=st1", "", Access, "dbname=nosuchdb"},
        {"no schema", "host=" + socket + " dbname=postgres user=kestro_admin", "", Schema, "dbname=postgres"},
    };
    for (const Case& c : cases) {
        const CommandResult r =
            cli("program --quiet --job db:fw", station("s1", chip("c.chip"), c.conninfo) + " " + c.env);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find("kestro-cli: база данных"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_NE(r.out.find(c.names), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(r.out.find("wrong-battery"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_EQ(r.out.find("right-horse"), std::string::npos) << c.name << ": " << r.out;
        EXPECT_FALSE(fs::exists(path("c.chip"))) << c.name << ": the chip was touched";
    }
    // The same refusals of db init.
    const CommandResult r = cli("db init --database " + quoted("host=" + path("nowhere").string()));
    EXPECT_EQ(r.status, Unreachable) << r.out;
    EXPECT_EQ(sql("SELECT count(*) FROM kestro.operations"), "0\n");
}

// Without the database a station programs from its lease, its records waiting in the outbox; once
// the lease is used up it refuses before the chip (exit 4). Back online, every record arrives once
// and the numbers' states follow.
TEST_F(FloorTest, OfflineLeaseAndOutbox)
{
    init();
    release("fw", "1000:4:100:1:le", "--lease 2");
    // Online, the lease is filled first, then the chip takes its number.
    ASSERT_EQ(cli("program --quiet --job db:fw", station("s1", chip("a.chip"))).status, Ok);
    EXPECT_EQ(sql("SELECT string_agg(serial || ':' || state || ':' || leased, ',' ORDER BY serial) FROM kestro.serials"),
              "100:taken:true,101:taken:true,102:programmed:false\n");

    const std::string offline = "host=" + path("nowhere").string() + " dbname=" + db_ + " user=st1";
    // A lease past its time serves no more.
    const fs::path lease = path("s1/journal.jsonl.floor/lease-fw.json");
    const std::string held = readFile(lease);
    writeFile(lease, "{\"numbers\":[\"100\",\"101\"],\"until\":1}\n");
    const CommandResult late = cli("program --quiet --job db:fw", station("s1", chip("b.chip"), offline));
    EXPECT_EQ(late.status, Unreachable) << late.out;
    EXPECT_NE(late.out.find("срок"), std::string::npos) << late.out;
    EXPECT_FALSE(fs::exists(path("b.chip")));
    writeFile(lease, held);
    for (const char* c : {"b.chip", "c.chip"}) {
        const CommandResult r = cli("program --quiet --job db:fw", station("s1", chip(c), offline));
        ASSERT_EQ(r.status, Ok) << r.out;
        EXPECT_NE(r.out.find("недоступна"), std::string::npos) << r.out;
    }
    EXPECT_EQ(serialOn(path("b.chip")), 100u);
    EXPECT_EQ(serialOn(path("c.chip")), 101u);
    EXPECT_EQ(linesOf(readFile(path("s1/journal.jsonl.outbox"))).size(), 2u);
    const CommandResult spent = cli("program --quiet --job db:fw", station("s1", chip("d.chip"), offline));
    EXPECT_EQ(spent.status, Journal) << spent.out;
    EXPECT_NE(spent.out.find("исчерпан"), std::string::npos) << spent.out;
    EXPECT_FALSE(fs::exists(path("d.chip"))) << "the chip was touched";
    EXPECT_EQ(sql("SELECT count(*) FROM kestro.operations"), "1\n");

    // Online again: the outbox is sent first, once, then the chip.
    ASSERT_EQ(cli("program --quiet --job db:fw", station("s1", chip("d.chip"))).status, Ok);
    EXPECT_EQ(readFile(path("s1/journal.jsonl.outbox")), "");
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT id), count(DISTINCT serial) FROM kestro.operations"), "4|4|4\n");
    // The lease filled again (103, 104) before the chip took 105.
    EXPECT_EQ(serialOn(path("d.chip")), 105u);
    EXPECT_EQ(sql("SELECT string_agg(serial || ':' || state, ',' ORDER BY serial) FROM kestro.serials"),
              "100:programmed,101:programmed,102:programmed,103:taken,104:taken,105:programmed\n");
}

// A corrupt outbox is reported, not dropped and not sent; no chip is touched.
TEST_F(FloorTest, CorruptOutboxIsReported)
{
    init();
    release("fw");
    ASSERT_EQ(cli("program --quiet --job db:fw", station("s1", chip("a.chip"))).status, Ok);
    const std::string garbage = "{\"id\":\"not-a-uuid\"}\n";
    writeFile(path("s1/journal.jsonl.outbox"), garbage);
    const CommandResult r = cli("program --quiet --job db:fw", station("s1", chip("b.chip")));
    EXPECT_EQ(r.status, Outbox) << r.out;
    EXPECT_NE(r.out.find("journal.jsonl.outbox: строка 1"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(path("s1/journal.jsonl.outbox")), garbage);
    EXPECT_FALSE(fs::exists(path("b.chip")));
}

// Eight stations, each a gang of four, at once: 32 chips, 32 distinct numbers, 32 records.
TEST_F(FloorTest, EightGangsOfFourTakeDistinctNumbers)
{
    init();
    release("fw");
    std::vector<std::thread> stations;
    std::vector<CommandResult> results(8);
    for (int s = 0; s < 8; ++s) {
        std::string drives;
        for (int site = 0; site < 4; ++site)
            drives += (site ? ":" : "") + chip("s" + std::to_string(s) + "-" + std::to_string(site) + ".chip");
        const std::string env = station("s" + std::to_string(s), drives);
        stations.emplace_back([&, s, env] { results[size_t(s)] = cli("program --quiet --all --job db:fw", env); });
    }
    for (std::thread& t : stations)
        t.join();
    std::set<uint64_t> onChips;
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(results[size_t(s)].status, Ok) << results[size_t(s)].out;
        for (int site = 0; site < 4; ++site)
            onChips.insert(serialOn(path("s" + std::to_string(s) + "-" + std::to_string(site) + ".chip")));
    }
    EXPECT_EQ(onChips.size(), 32u);
    EXPECT_EQ(*onChips.begin(), 100u);
    EXPECT_EQ(*onChips.rbegin(), 131u);
    EXPECT_EQ(sql("SELECT count(*), count(DISTINCT serial), count(DISTINCT station) FROM kestro.operations "
                  "WHERE result = 'success'"),
              "32|32|8\n");
    EXPECT_EQ(sql("SELECT count(*) FROM kestro.serials WHERE state = 'programmed'"), "32\n");
}

// A station killed after taking its number and before its record reached the database (held up
// here on its own sequence file): the number stays taken by that station, in sight.
TEST_F(FloorTest, AKilledStationLeavesItsNumberInSight)
{
    init();
    release("fw");
    const std::string env = station("s1", chip("a.chip"));
    fs::create_directories(path("s1/journal.jsonl.floor"));
    ::chmod(path("s1/journal.jsonl.floor").c_str(), 0700);
    const int held = ::open(path("s1/journal.jsonl.floor/sequence").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(held);
        ::execl("/bin/sh", "sh", "-c",
                ("exec env " + env + " " + KESTRO_BIN_DIR + "/kestro-cli program --quiet --job db:fw >/dev/null 2>&1")
                    .c_str(),
                nullptr);
        ::_exit(127);
    }
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
        taken = server_->psql("SELECT count(*) FROM kestro.serials", db_).out == "1\n";
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL); // as a pulled plug would stop it
    waitChild(pid);
    ::close(held);
    ASSERT_TRUE(taken);
    EXPECT_EQ(sql("SELECT serial, state, station FROM kestro.serials"), "100|taken|s1\n");
    EXPECT_EQ(sql("SELECT count(*) FROM kestro.operations"), "0\n");
    // The next chip takes the next number: the taken one is never handed out again.
    ASSERT_EQ(cli("program --quiet --job db:fw", station("s1", chip("b.chip"))).status, Ok);
    EXPECT_EQ(serialOn(path("b.chip")), 101u);
    // The supervisor's serial audit shows that number, and it alone.
    EXPECT_EQ(sql("SELECT serial, station, leased FROM kestro.serial_audit"), "100|s1|f\n");
    const CommandResult shown = cli("floor", "KESTRO_DATABASE=" + quoted(admin()));
    ASSERT_EQ(shown.status, Ok) << shown.out;
    const size_t audit = shown.out.find("Серийные номера, взятые и не учтённые:");
    ASSERT_NE(audit, std::string::npos) << shown.out;
    const std::string rows = shown.out.substr(audit);
    EXPECT_TRUE(std::regex_search(rows, std::regex("\nfw +100 +- +s1 "))) << rows;
    EXPECT_EQ(rows.find("101"), std::string::npos) << rows;
}

// The database lost in the middle of a chip (held up here, its chip programmed, before its
// record): the chip's run still passes, its record waits in the outbox and arrives once later.
TEST_F(FloorTest, TheDatabaseLostMidChipInterruptsNothing)
{
    init();
    release("fw");
    fs::create_directories(path("s1/journal.jsonl.floor"));
    ::chmod(path("s1/journal.jsonl.floor").c_str(), 0700);
    const int held = ::open(path("s1/journal.jsonl.floor/sequence").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    CommandResult r;
    std::thread run([&] { r = cli("program --quiet --job db:fw", station("s1", chip("a.chip"))); });
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {
        taken = server_->psql("SELECT count(*) FROM kestro.serials", db_).out == "1\n";
        if (!taken)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool stopped = server_->stop("immediate");
    ::close(held); // the station goes on to its record
    run.join();
    ASSERT_TRUE(server_->start());
    ASSERT_TRUE(taken && stopped);
    EXPECT_EQ(r.status, Ok) << r.out;
    EXPECT_EQ(serialOn(path("a.chip")), 100u);
    EXPECT_EQ(linesOf(readFile(path("s1/journal.jsonl.outbox"))).size(), 1u);
    EXPECT_EQ(sql("SELECT count(*) FROM kestro.operations"), "0\n");
    ASSERT_EQ(cli("program --quiet --job db:fw", station("s1", chip("b.chip"))).status, Ok);
    EXPECT_EQ(sql("SELECT string_agg(serial || ':' || result, ',' ORDER BY serial) FROM kestro.operations"),
              "100:success,101:success\n");
    EXPECT_EQ(sql("SELECT string_agg(serial || ':' || state, ',' ORDER BY serial) FROM kestro.serials"),
              "100:programmed,101:programmed\n");
}

// The server stopped hard in the middle of a run of two stations and started again: every
// operation the journals hold arrives exactly once.
TEST_F(FloorTest, ServerCrashLosesNoRecord)
{
    init();
    release("fw", "1000:4:100:1:le", "--lease 4");
    auto runs = [&](int from, int to) {
        std::vector<std::thread> t;
        for (const char* s : {"a", "b"})
            t.emplace_back([&, s] {
                for (int i = from; i < to; ++i)
                    cli("program --quiet --job db:fw", station(s, chip(std::string(s) + std::to_string(i) + ".chip")));
            });
        for (std::thread& x : t)
            x.join();
    };
    runs(0, 2);
    ASSERT_TRUE(server_->stop("immediate"));
    runs(2, 5); // from the lease, into the outbox
    ASSERT_TRUE(server_->start());
    runs(5, 7);
    std::map<std::string, size_t> journalLines;
    for (const char* s : {"a", "b"})
        for (const std::string& l : linesOf(readFile(path(std::string(s) + "/journal.jsonl"))))
            if (l.find("\"operation\":\"program\"") != std::string::npos)
                ++journalLines[s];
    EXPECT_EQ(journalLines["a"], 7u);
    EXPECT_EQ(journalLines["b"], 7u);
    EXPECT_EQ(sql("SELECT station || ':' || count(*) || ':' || count(DISTINCT station_seq) FROM kestro.operations "
                  "GROUP BY station ORDER BY station"),
              "a:7:7\nb:7:7\n");
    EXPECT_EQ(sql("SELECT count(DISTINCT serial) FROM kestro.operations"), "14\n");
}

} // namespace
} // namespace kestro::test
