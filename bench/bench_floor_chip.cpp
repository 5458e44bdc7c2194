// What the floor's database adds to each chip, against a PostgreSQL 15 server on the same machine
// (a throw-away one of the bench's own, unix socket):
//   the two statements a station runs per chip (a serial number taken, the record inserted), on
//   one connection: median and 95th percentile (goal: at most 5 ms together);
//   whole in-process runs of `program --job` on the emulated programmer, a released job from the
//   database against the same job as a local file with its counter: the median difference per
//   chip (it also holds the connection, the job's fetch and its local copy, once a run).
#include "cli/CommandLine.h"
#include "floor/Pg.h"
#include "support/PgServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace kestro;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

int cli(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    const int status = runCli(args, out, err);
    if (status != 0)
        std::fprintf(stderr, "kestro-cli %s: %d\n%s%s", args[0].c_str(), status, out.str().c_str(), err.str().c_str());
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const int chips = argc > 1 ? std::atoi(argv[1]) : 200;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
    test::PgServer server;
    if (!server.running()) {
        std::fprintf(stderr, "no PostgreSQL server could be started\n%s", server.log().c_str());
        return 1;
    }
    test::ScratchDir dir("kestro-bench-floor");
    const std::string db = server.conninfo();
    const std::string job = (dir / "fw.kjob").string();
    if (cli({"db", "init", "--database", db}) != 0 ||
        cli({"job", "create", "--quiet", "-o", job, "--serial", "1000:4:1:1:le",
             std::string(KESTRO_SOURCE_DIR) + "/examples/firmware.hex"}) != 0 ||
        cli({"job", "release", job, "--database", db}) != 0)
        return 1;

    // A new connection and its first number (a new server process, its caches cold): what each
    // kestro-cli process pays once.
    floor::PgError e;
    std::vector<double> opening;
    for (int i = 0; i < 20; ++i) {
        floor::PgConnection fresh;
        floor::PgResult r;
        const auto t0 = Clock::now();
        if (!fresh.connect(db, e) ||
            !fresh.exec("SELECT kestro.take_serial($1, $2, NULL, false)", {std::string("fw"), std::string("b")}, r, e))
            return std::fprintf(stderr, "%s\n", e.message.c_str()), 1;
        opening.push_back(ms(t0, Clock::now()));
    }
    std::printf("a new connection and its first number, 20 times: median %.2f ms (p95 %.2f)\n",
                percentile(opening, 0.5), percentile(opening, 0.95));

    // The statements alone, as a station runs them for each chip.
    floor::PgConnection c;
    if (!c.connect(db, e)) {
        std::fprintf(stderr, "%s\n", e.message.c_str());
        return 1;
    }
    std::vector<double> take, record, both;
    for (int i = 0; i < chips; ++i) {
        floor::PgResult r;
        const auto t0 = Clock::now();
        if (!c.exec("SELECT kestro.take_serial($1, $2, NULL, false)", {std::string("fw"), std::string("bench")}, r, e))
            return std::fprintf(stderr, "%s\n", e.message.c_str()), 1;
        const auto t1 = Clock::now();
        if (!c.exec("INSERT INTO kestro.operations (id, station, station_seq, operator, program, operation, job, "
                    "image_sha256, serial, result, station_time) VALUES (gen_random_uuid(), 'bench', $1::bigint, "
                    "'bench', 'kestro-cli', 'program', 'fw', 'x', $2::numeric, 'success', now()) ON CONFLICT (id) DO "
                    "NOTHING",
                    {std::to_string(i + 1), r.text(0, 0)}, r, e))
            return std::fprintf(stderr, "%s\n", e.message.c_str()), 1;
        const auto t2 = Clock::now();
        take.push_back(ms(t0, t1));
        record.push_back(ms(t1, t2));
        both.push_back(ms(t0, t2));
    }
    std::printf("per chip, %d chips on one connection: take %.2f ms (p95 %.2f), record %.2f ms (p95 %.2f), "
                "together %.2f ms (p95 %.2f); goal at most 5 ms\n",
                chips, percentile(take, 0.5), percentile(take, 0.95), percentile(record, 0.5), percentile(record, 0.95),
                percentile(both, 0.5), percentile(both, 0.95));

    // Whole runs: the released job against the local job file, in turn.
    ::setenv("KESTRO_JOURNAL", (dir / "journal.jsonl").c_str(), 1);
    ::setenv("KESTRO_STATION", "bench", 1);
    ::setenv("KESTRO_DATABASE", db.c_str(), 1);
    std::vector<double> floorRuns, localRuns;
    for (int i = 0; i < runs; ++i) {
        for (bool fromDb : {true, false}) {
            const std::string chip = (dir / ("chip" + std::to_string(i) + (fromDb ? "d" : "l") + ".bin")).string();
            ::setenv("KESTRO_DRIVES", ("sim=" + chip).c_str(), 1);
            const auto t0 = Clock::now();
            if (cli({"program", "--quiet", "--job", fromDb ? "db:fw" : job}) != 0)
                return 1;
            (fromDb ? floorRuns : localRuns).push_back(ms(t0, Clock::now()));
        }
    }
    const double f = percentile(floorRuns, 0.5), l = percentile(localRuns, 0.5);
    std::printf("whole runs, %d each: released job %.2f ms, local job %.2f ms: %.2f ms more per chip (with the "
                "connection and the job's fetch); goal at most 5 ms\n",
                runs, f, l, f - l);
    return 0;
}
