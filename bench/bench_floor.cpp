// A floor on one machine: S stations (default 8), each a loop of `kestro-cli program --all` on a
// gang of N emulated programmers (default 4, `sim=` chip files made blank before every round),
// against one throw-away PostgreSQL 15 server, for a set time. Then the same stations against a
// job file with its serial counter beside it (one machine, no database), for the same time.
// Prints the chips per minute of each, the time a chip takes at one site, the machine's load while
// it ran; then one station of one site, runs with and without the database in turn, for what the
// database adds to one run; and checks the floor's records: every passed chip a distinct serial
// number, one record per chip, nothing left open in the serial audit.
//
//   bench_floor [--seconds S] [--stations N] [--sites N] [--cli KESTRO-CLI] [--page FILE.html]
//               [--rejects yes]
//
// --rejects yes: now and then a chip arrives programmed already (its serial number differs), as
// parts sent back to the line do; those are refused for blocked bytes.
// --page keeps `kestro-cli floor --html` of the run (scripts/floor-screenshot.sh takes the
// README's picture from it). Needs root or a user PostgreSQL's initdb runs as (see PgServer.h).
#include "support/PgServer.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using kestro::test::PgServer;
using kestro::test::ScratchDir;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    double seconds = 60;
    int stations = 8;
    int sites = 4;
    std::string cli;
    std::string page;
    bool rejects = false; // now and then a chip comes programmed already (refused: blocked bytes)
};

// Busy and total jiffies of all CPUs, from /proc/stat.
struct CpuTimes {
    unsigned long long busy = 0, total = 0;
};
CpuTimes cpuTimes()
{
    std::ifstream f("/proc/stat");
    std::string cpu;
    unsigned long long v[8] = {};
    f >> cpu;
    for (auto& x : v)
        f >> x;
    CpuTimes t;
    for (int i = 0; i < 8; ++i)
        t.total += v[i];
    t.busy = t.total - v[3] - v[4]; // less idle and iowait
    return t;
}

// Runs argv with env added; its exit status (128 + signal), output to /dev/null.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out = "")
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        const int null = ::open("/dev/null", O_RDWR);
        const int to = out.empty() ? null : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(to, 1);
        if (!std::getenv("KESTRO_BENCH_VERBOSE"))
            ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return kestro::test::exitCode(kestro::test::waitChild(pid));
}

struct Tally {
    long rounds = 0, failedRounds = 0;
};

// One station's loop until `until`: every round its chips made blank, then one gang run.
Tally station(const Options& o, const fs::path& dir, const std::vector<std::string>& program,
              const std::vector<std::string>& env, Clock::time_point until)
{
    fs::create_directories(dir);
    std::string drives;
    for (int s = 1; s <= o.sites; ++s)
        drives += (s > 1 ? ":" : "") + std::string("sim=") + (dir / ("chip" + std::to_string(s) + ".bin")).string();
    std::vector<std::string> e = env;
    e.push_back("KESTRO_DRIVES=" + drives);
    e.push_back("XDG_STATE_HOME=" + dir.string());
    std::vector<std::string> argv = program;
    argv.insert(argv.end(), {"--journal", (dir / "journal.jsonl").string()});
    Tally t;
    const int k = std::atoi(dir.filename().string().substr(dir.filename().string().find('-') + 1).c_str());
    while (Clock::now() < until) {
        for (int s = 1; s <= o.sites; ++s)
            if (!o.rejects || t.rounds == 0 || (t.rounds * o.sites + s) % (k + 4) != 0)
                fs::remove(dir / ("chip" + std::to_string(s) + ".bin"));
        const int status = run(argv, e);
        ++t.rounds;
        if (status != 0)
            ++t.failedRounds;
    }
    return t;
}

struct Phase {
    double seconds = 0;
    long rounds = 0, failedRounds = 0;
    double cpuBusy = 0; // fraction of the machine's CPU time
    double loadBefore = 0, loadAfter = 0;
};

// All stations at once, each a child process; their tallies through a file each.
Phase runPhase(const Options& o, const fs::path& root, const std::vector<std::string>& program,
               const std::vector<std::string>& env, const std::string& stationPrefix)
{
    Phase p;
    double load[1] = {};
    ::getloadavg(load, 1);
    p.loadBefore = load[0];
    const CpuTimes c0 = cpuTimes();
    const auto start = Clock::now();
    const auto until = start + std::chrono::milliseconds(long(o.seconds * 1000));
    std::vector<pid_t> children;
    for (int k = 1; k <= o.stations; ++k) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<std::string> e = env;
            e.push_back("KESTRO_STATION=" + stationPrefix + std::to_string(k));
            // Stations 1..N/2 work on the first lot, the others on the second.
            std::vector<std::string> argv = program;
            if (argv.back() == "--lot")
                argv.push_back(k <= (o.stations + 1) / 2 ? "2026-12-A" : "2026-12-B");
            const fs::path dir = root / (stationPrefix + std::to_string(k));
            const Tally t = station(o, dir, argv, e, until);
            std::ofstream(dir / "tally") << t.rounds << " " << t.failedRounds << "\n";
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        kestro::test::waitChild(pid);
    p.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const CpuTimes c1 = cpuTimes();
    p.cpuBusy = c1.total > c0.total ? double(c1.busy - c0.busy) / double(c1.total - c0.total) : 0;
    ::getloadavg(load, 1);
    p.loadAfter = load[0];
    for (int k = 1; k <= o.stations; ++k) {
        std::ifstream f(root / (stationPrefix + std::to_string(k)) / "tally");
        long r = 0, failed = 0;
        f >> r >> failed;
        p.rounds += r;
        p.failedRounds += failed;
    }
    return p;
}

// Passed programming runs in the journals under root (lines of "operation":"program" and
// "result":"success").
long passedInJournals(const fs::path& root)
{
    long n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() != "journal.jsonl")
            continue;
        std::ifstream f(e.path());
        for (std::string line; std::getline(f, line);)
            n += line.find("\"operation\":\"program\"") != std::string::npos &&
                 line.find("\"result\":\"success\"") != std::string::npos;
    }
    return n;
}

// One station with one site, runs with and without the database taken in turn (so that the
// machine's other load falls on both alike): the median wall time of each, in ms.
std::pair<double, double> pairedRuns(const Options& o, const fs::path& dir, const std::vector<std::string>& withDb,
                                     const std::vector<std::string>& withoutDb, const std::vector<std::string>& dbEnv,
                                     int rounds)
{
    fs::create_directories(dir);
    const std::string chip = (dir / "chip.bin").string();
    std::vector<std::string> env = dbEnv;
    env.insert(env.end(), {"KESTRO_DRIVES=sim=" + chip, "XDG_STATE_HOME=" + dir.string(), "KESTRO_STATION=paired"});
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i)
        for (int which = 0; which < 2; ++which) {
            fs::remove(chip);
            std::vector<std::string> argv = which == 0 ? withDb : withoutDb;
            argv.insert(argv.end(), {"--journal", (dir / "journal.jsonl").string()});
            const auto t0 = Clock::now();
            run(argv, env);
            (which == 0 ? a : b).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    (void)o;
    return {median(a), median(b)};
}

std::string scalar(const PgServer& pg, const std::string& sql)
{
    const auto r = pg.psql(sql, "floor");
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return r.status == 0 ? s : "(" + s + ")";
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    o.cli = (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "kestro-cli").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--seconds")
            o.seconds = std::max(1.0, std::atof(v.c_str()));
        else if (a == "--stations")
            o.stations = std::max(1, std::atoi(v.c_str()));
        else if (a == "--sites")
            o.sites = std::clamp(std::atoi(v.c_str()), 1, 7);
        else if (a == "--cli")
            o.cli = v;
        else if (a == "--page")
            o.page = fs::absolute(v).string();
        else if (a == "--rejects")
            o.rejects = v == "yes";
        else {
            std::fprintf(stderr, "usage: bench_floor [--seconds S] [--stations N] [--sites N] [--cli KESTRO-CLI] "
                                 "[--page FILE.html] [--rejects yes]\n");
            return 2;
        }
    }
    if (::access(o.cli.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "kestro-cli not found at %s (--cli PATH)\n", o.cli.c_str());
        return 2;
    }
    const fs::path examples = fs::path(KESTRO_SOURCE_DIR) / "examples" / "firmware.hex";
    if (!PgServer::available()) {
        std::fprintf(stderr, "PostgreSQL 15 is not installed (%s/initdb)\n", PgServer::Bin);
        return 2;
    }
    PgServer pg;
    if (!pg.running() || !pg.createDatabase("floor")) {
        std::fprintf(stderr, "the throw-away PostgreSQL server did not start:\n%s\n", pg.log().c_str());
        return 1;
    }
    ScratchDir scratch("kestro-bench-floor");
    ::chmod(scratch.path().c_str(), 0755);
    const fs::path root = scratch.path();
    const std::string conninfo = pg.conninfo("floor");
    const std::vector<std::string> dbEnv = {"KESTRO_DATABASE=" + conninfo};

    // The job: the example image, a 4-byte serial number at 0x300, two lots.
    const std::string job = (root / "line3.kjob").string();
    struct Step {
        std::vector<std::string> argv;
        const char* what;
    } steps[] = {
        {{o.cli, "db", "init"}, "db init"},
        {{o.cli, "job", "create", "-o", job, "--quiet", "--serial", "300:4:1000000:1:le", examples.string()},
         "job create"},
        {{o.cli, "job", "release", job, "--lot", "2026-12-A", "--quantity", "100000"}, "job release (lot A)"},
        {{o.cli, "job", "release", job, "--lot", "2026-12-B", "--quantity", "100000"}, "job release (lot B)"},
    };
    for (const auto& s : steps)
        if (const int status = run(s.argv, dbEnv); status != 0) {
            std::fprintf(stderr, "%s failed with exit status %d\n", s.what, status);
            return 1;
        }

    std::printf("floor: %d stations x %d sites of sim= programmers, %.0f s a phase, one PostgreSQL 15 on this "
                "machine (%ld CPUs)\n",
                o.stations, o.sites, o.seconds, ::sysconf(_SC_NPROCESSORS_ONLN));
    const Phase db = runPhase(o, root / "db", {o.cli, "program", "--all", "--quiet", "--job", "db:line3", "--lot"},
                              dbEnv, "station-");
    const long dbPassed = std::atol(
        scalar(pg, "SELECT count(*) FROM kestro.operations WHERE operation = 'program' AND result = 'success';").c_str());
    const long journalPassed = passedInJournals(root / "db");
    const std::string distinct = scalar(
        pg, "SELECT count(DISTINCT serial) FROM kestro.operations WHERE operation = 'program' AND result = 'success';");
    const std::string duplicates = scalar(pg, "SELECT count(*) - count(DISTINCT id) FROM kestro.operations;");
    const std::string open = scalar(pg, "SELECT count(*) FROM kestro.serial_audit WHERE NOT leased;");
    if (!o.page.empty())
        run({o.cli, "floor", "--html", o.page}, dbEnv);

    // The same floor without a database: one job file, its counter beside it under a lock.
    const Phase local = runPhase(o, root / "local", {o.cli, "program", "--all", "--quiet", "--job", job}, {}, "local-");
    const long localPassed = passedInJournals(root / "local");

    auto report = [&](const char* name, const Phase& p, long passed) {
        const double perMinute = passed * 60.0 / p.seconds;
        const double chipMs = passed ? p.seconds * 1000.0 * o.stations * o.sites / passed : 0;
        std::printf("%-28s %6ld chips in %5.1f s: %7.0f chips/min; %6.1f ms a chip at one site; rounds %ld "
                    "(failed %ld); CPU busy %3.0f %%, load %.1f -> %.1f\n",
                    name, passed, p.seconds, perMinute, chipMs, p.rounds, p.failedRounds, p.cpuBusy * 100,
                    p.loadBefore, p.loadAfter);
        return chipMs;
    };
    report("with the database", db, dbPassed);
    report("job file, no database", local, localPassed);
    const auto [one, oneLocal] = pairedRuns(o, root / "paired",
                                            {o.cli, "program", "--quiet", "--job", "db:line3", "--lot", "2026-12-A"},
                                            {o.cli, "program", "--quiet", "--job", job}, dbEnv, 15);
    std::printf("one chip, one kestro-cli run, 15 runs of each in turn (median): %.1f ms with the database, %.1f ms "
                "with the job file: the database adds %.1f ms a run (connection, the job fetched and checked, the "
                "number taken, the record sent)\n",
                one, oneLocal, one - oneLocal);
    std::printf("records: %ld passed in the database, %ld in the stations' journals; distinct serial numbers %s; "
                "doubled records %s; numbers open in the audit %s\n",
                dbPassed, journalPassed, distinct.c_str(), duplicates.c_str(), open.c_str());
    const bool whole = dbPassed == journalPassed && distinct == std::to_string(dbPassed) && duplicates == "0";
    if (!whole)
        std::printf("FAILED: the records do not add up\n");
    return whole ? 0 : 1;
}
