// A station's run of a released job (program --job db:NAME): the job fetched and kept, its numbers
// taken from the database (or the station's lease without it), every operation recorded there (or
// in the outbox until the database is back).
#include "cli/Floor.h"

#include "cli/ChipRun.h"
#include "cli/Job.h"
#include "cli/SerialSource.h"
#include "cli/SmallFiles.h"
#include "floor/Connect.h"
#include "floor/Pg.h"
#include "floor/Schema.h"
#include "floor/Station.h"
#include "ops/RecordSink.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sys/stat.h>

namespace kestro {

using namespace floor;
using json = nlohmann::json;

namespace {

// The station's name in the database: KESTRO_STATION, else the host's name.
std::string stationId()
{
    const char* env = std::getenv("KESTRO_STATION");
    // An empty KESTRO_STATION counts as unset, so the host's name is used instead. The result is
    // sent to the database as the station's identity in every call and record below.
    return env && *env ? env : stationName();
}

// A station's run of a released job.
class StationRun final : public FloorRun, public SerialSource, public RecordSink {
public:
    // shared_ is declared before outbox_ and so is initialised first, which the Outbox needs here.
    // Reordering the members would hand the Outbox an unset flag. For a journal "/var/k/run.log"
    // the folder is "/var/k/run.log.floor" and the outbox is "/var/k/run.log.outbox".
    StationRun(std::string journal, std::string job, std::string lot)
        : shared_(sharedFolderOf(journal)), dir_(journal + ".floor"), outbox_(journal + ".outbox", shared_),
          job_(std::move(job)), lot_(std::move(lot)), station_(stationId())
    {
        // The job name has already passed validJobName in openFloorJob, so it can stand in a file
        // name. For job "A7" the files are dir_/jobs/A7.kjob and dir_/lease-A7.json.
        jobFile_ = dir_ + "/jobs/" + job_ + ".kjob";
        leaseFile_ = dir_ + "/lease-" + job_ + ".json";
    }
    ~StationRun() override
    {
        // Whatever waits in the outbox goes now that the run is over.
        std::lock_guard<std::mutex> hold(lock_);
        // The flush result and its error are dropped here. Lines that fail to go stay in the
        // outbox, and the next run's open sends them before any chip.
        if (db_.connected()) {
            std::string error;
            sendOutbox(error);
        }
    }

    int open(const Request& r, bool programming, std::ostream& err);

    const std::string& jobFile() const override { return jobFile_; }
    // A job without a serial column gives the caller no serial source at all.
    SerialSource* serials() override { return numbered_ ? this : nullptr; }
    RecordSink* sink() override { return this; }
    std::string recordError() const override
    {
        // recordError_ and refusal_ are written under lock_ by take and recorded, so they are read
        // under the same lock.
        std::lock_guard<std::mutex> hold(lock_);
        return recordError_;
    }
    int refusal() const override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return refusal_;
    }

    // SerialSource
    std::string where() const override { return "база данных " + name_; }
    bool take(uint64_t& number, std::string& error) override;
    bool peek(uint64_t& number, std::string& error) override;
    bool giveBack(uint64_t number, std::string& error) override;
    bool finished(uint64_t, bool, std::string&) override { return true; } // the record says it

    // RecordSink
    void recorded(const JournalEntry& e, bool journalWritten) override;

private:
    bool makeDirs(std::string& error) const;
    int fetch(const Request& r, std::ostream& err);
    int topUpLease(std::ostream& err);
    bool sendRows(const std::vector<std::string>& lines, std::string& error);
    bool sendOutbox(std::string& error);
    // Callers hold lock_. Of all the statuses seen, the one with the largest value is kept, so a
    // later failure with a smaller value does not hide an earlier one.
    void refuse(int status)
    {
        refusal_ = std::max(refusal_, status);
    }

    bool shared_;
    std::string dir_;
    Outbox outbox_;
    std::string job_, lot_, station_, jobFile_, leaseFile_, name_;
    PgConnection db_;
    bool online_ = false;
    bool numbered_ = false;
    std::string sha256_; // the job's slot digest
    int leaseSize_ = 0;
    mutable std::mutex lock_;
    std::set<uint64_t> fromLease_;
    std::string recordError_;
    int refusal_ = ExitOk;
};

// The search starts at index 1 so a leading '/' gives no empty prefix. For "/a/b/j.floor" it makes
// "/a" and then "/a/b". mkdir results are ignored: a folder that already exists is fine, and
// stationFolder reports any real problem.
bool StationRun::makeDirs(std::string& error) const
{
    // The journal's folder may not be there yet: made as the journal makes it (0700).
    for (size_t at = dir_.find('/', 1); at != std::string::npos; at = dir_.find('/', at + 1))
        ::mkdir(dir_.substr(0, at).c_str(), 0700);
    // The jobs folder is checked only after the station folder itself has passed.
    return stationFolder(dir_, shared_, error) && stationFolder(dir_ + "/jobs", shared_, error);
}

int StationRun::open(const Request& r, bool programming, std::ostream& err)
{
    // This suffix ends every message from open, telling the operator the chip was not touched.
    const std::string untouched = ": микросхема не затронута.";
    std::string error;
    if (!makeDirs(error)) {
        err << "kestro-cli: " << error << untouched << std::endl;
        return ExitUsage;
    }
    PgError failed;
    const int status = openFloorDatabase(r, db_, name_, err, &failed, untouched);
    // Any status other than success or an unreachable database ends the run. When the database is
    // unreachable, `failed` keeps the reason for the offline messages below.
    if (status != ExitOk && status != ExitDbUnreachable)
        return status;
    if (status == ExitOk) {
        PgError e;
        if (!checkSchema(db_, e))
            return sayFloorError(err, name_, e, untouched);
        // online_ is set only after the schema has been checked. From here take and recorded go to
        // the database first.
        online_ = true;
        // The records of earlier runs go first: a corrupt outbox stops the station before any chip.
        size_t count = 0;
        // Every line waiting from earlier runs goes to sendRows in one call, so several go in one
        // transaction. The outbox is emptied only when that call succeeds.
        const Outbox::Flush f = outbox_.flush(
            [&](const std::vector<std::string>& lines, std::string& why) { return sendRows(lines, why); }, count, error);
        if (f == Outbox::Flush::Corrupt) {
            err << "kestro-cli: записи для базы данных " << name_ << " повреждены: " << error
                << ". Записи не отправлены и не удалены" << untouched << std::endl;
            return ExitOutbox;
        }
        if (f == Outbox::Flush::Failed) {
            err << "kestro-cli: записи для базы данных " << name_ << " не отправлены: " << error << untouched
                << std::endl;
            return ExitOutbox;
        }
        if (const int st = fetch(r, err))
            return st;
        PgResult ignored;
        // The result and error of station_seen are ignored; a failure here does not stop the run.
        db_.exec("SELECT kestro.station_seen($1, 0)", {station_}, ignored, e);
        // Numbers are reserved only for a programming run of a numbered job whose lease size is
        // positive.
        if (programming && numbered_ && leaseSize_ > 0)
            if (const int st = topUpLease(err))
                return st;
    } else {
        // Without the database: the local copy of the job, the lease's numbers, the outbox.
        struct stat st {};
        // Working offline needs the local job copy, which an earlier online fetch writes.
        if (::stat(jobFile_.c_str(), &st) != 0) {
            sayFloorError(err, name_, failed, "; копии задания " + job_ + " на участке нет" + untouched);
            return ExitDbUnreachable;
        }
        size_t count = 0;
        // A sender that always refuses only checks the outbox. Corrupt is handled, while the
        // expected Failed leaves every line in place for later.
        const Outbox::Flush f = outbox_.flush([](const std::vector<std::string>&, std::string&) { return false; },
                                              count, error);
        if (f == Outbox::Flush::Corrupt) {
            err << "kestro-cli: записи для базы данных " << name_ << " повреждены: " << error
                << ". Записи не отправлены и не удалены" << untouched << std::endl;
            return ExitOutbox;
        }
        Job job;
        if (!Job::read(jobFile_, job, error)) {
            err << error << untouched << std::endl;
            return ExitUsage;
        }
        // With no database, whether the job is numbered comes from the local copy's serial field.
        numbered_ = !job.serial.empty();
        if (programming && numbered_) {
            Lease lease;
            // These checks match the ones take makes, so a run that cannot get a number stops
            // before any chip. An empty lease is ExitJournal; an expired lease is
            // ExitDbUnreachable. The expiry is compared with the local clock.
            if (!readLease(leaseFile_, lease, error)) {
                err << "kestro-cli: " << error << untouched << std::endl;
                return ExitOutbox;
            }
            if (lease.numbers.empty()) {
                sayFloorError(err, name_, failed, "; запас серийных номеров для работы без базы данных исчерпан" + untouched);
                return ExitJournal;
            }
            if (lease.until <= std::time(nullptr)) {
                sayFloorError(err, name_, failed, "; срок работы без базы данных по запасу номеров истёк" + untouched);
                return ExitDbUnreachable;
            }
        } else if (programming && !numbered_) {
            // Without numbers the records wait in the outbox; the lot's count cannot be checked.
        }
        // The operator is told the run is offline and where its records go.
        err << "kestro-cli: база данных " << name_ << " недоступна: работа по копии задания " << job_
            << (numbered_ && programming ? " и запасу серийных номеров" : "") << ", записи - в " << outbox_.path()
            << std::endl;
    }
    return ExitOk;
}

int StationRun::fetch(const Request& r, std::ostream& err)
{
    const std::string untouched = ": микросхема не затронута.";
    PgError e;
    PgResult row;
    // The column indexes used below follow this select list: 0 state, 1 job_json, 2 image, 3
    // image_name, 4 image_sha256, 5 slot_sha256, 6 serial, 7 lease_size.
    if (!db_.exec("SELECT state, job_json, image, image_name, image_sha256, slot_sha256, serial, lease_size "
                  "FROM kestro.jobs WHERE name = $1",
                  {job_}, row, e))
        return sayFloorError(err, name_, e, untouched);
    if (row.rows() == 0) {
        err << "kestro-cli: база данных " << name_ << ": задания " << job_ << " нет" << untouched << std::endl;
        return ExitDbUnknown;
    }
    const std::string state = row.text(0, 0);
    // Only a released job runs. "retired" gets its own message, and any other state is reported as
    // not released.
    if (state != "released") {
        err << "kestro-cli: база данных " << name_ << ": задание " << job_
            << (state == "retired" ? " снято с производства" : " не выпущено") << untouched << std::endl;
        return ExitDbRefused;
    }
    const std::string image = row.bytes(0, 2);
    // The image's digest is computed again and compared with the one stored at release. A mismatch
    // refuses the job.
    if (const std::string sha = sha256Of(image); sha != row.text(0, 4)) {
        err << "kestro-cli: база данных " << name_ << ": образ задания " << job_ << " изменён: SHA-256 " << sha
            << ", при выпуске " << row.text(0, 4) << untouched << std::endl;
        return ExitDbRefused;
    }
    sha256_ = row.text(0, 5);
    // A NULL serial column means the job takes no serial numbers.
    numbered_ = !row.null(0, 6);
    leaseSize_ = std::stoi(row.text(0, 7));
    // The lot is checked only when one was given. Quantity 100 with 100 used counts as full, so
    // the check is used >= quantity.
    if (!lot_.empty()) {
        PgResult lot;
        if (!db_.exec("SELECT quantity, kestro.lot_used(job, lot) FROM kestro.lots WHERE job = $1 AND lot = $2",
                      {job_, lot_}, lot, e))
            return sayFloorError(err, name_, e, untouched);
        if (lot.rows() == 0) {
            err << "kestro-cli: база данных " << name_ << ": партии " << lot_ << " задания " << job_ << " нет"
                << untouched << std::endl;
            return ExitDbUnknown;
        }
        if (std::stoll(lot.text(0, 1)) >= std::stoll(lot.text(0, 0))) {
            err << "kestro-cli: база данных " << name_ << ": партия " << lot_ << " задания " << job_
                << " заполнена (" << lot.text(0, 0) << " шт.)" << untouched << std::endl;
            return ExitDbRefused;
        }
    }
    // The local copy: the image under its own name's extension (its format by name), the job
    // naming it.
    std::string imageName = row.text(0, 3);
    const size_t dot = imageName.find_last_of('.');
    // The image keeps the extension of its name, so "fw.hex" becomes dir_/jobs/A7.image.hex. A
    // name with no dot gives dir_/jobs/A7.image.
    const std::string imagePath = dir_ + "/jobs/" + job_ + ".image" + (dot == std::string::npos ? "" : imageName.substr(dot));
    json j;
    try {
        j = json::parse(row.text(0, 1));
    } catch (const json::exception&) {
        err << "kestro-cli: база данных " << name_ << ": задание " << job_ << " не JSON" << untouched << std::endl;
        return ExitDbRefused;
    }
    // The copy's "image" now names the local file instead of whatever the database's JSON held.
    j["image"] = imagePath;
    std::string error;
    // Written only when it changed: a station's every run finds its copy as it left it.
    auto keep = [&](const std::string& path, const std::string& content) {
        std::string now, why;
        // Reading one byte more than the new content means a longer file cannot match on a prefix.
        // Any read failure, whose reason is ignored, simply leads to a rewrite.
        if (readSmallFile(path, content.size() + 1, now, why) == SmallRead::Ok && now == content)
            return true;
        return replaceSmallFile(path, content, error);
    };
    // The image is kept before the job file, so a job file written here never names an image that
    // has not been written.
    if (!keep(imagePath, image) || !keep(jobFile_, j.dump(2) + "\n")) {
        err << "kestro-cli: копия задания " << job_ << " в " << dir_ << " не записана: " << error << untouched
            << std::endl;
        return ExitUsage;
    }
    (void)r;
    return ExitOk;
}

int StationRun::topUpLease(std::ostream& err)
{
    std::string error;
    FileLock held;
    // The lock spans the read, the additions and the write, so runs on one station do not
    // overwrite each other's lease.
    if (!held.acquire(leaseFile_ + ".lock", error)) {
        err << "kestro-cli: " << leaseFile_ << ".lock: " << error << std::endl;
        return ExitOutbox;
    }
    Lease lease;
    if (!readLease(leaseFile_, lease, error)) {
        err << "kestro-cli: " << error << ": микросхема не затронута." << std::endl;
        return ExitOutbox;
    }
    PgError e;
    PgResult r;
    // Numbers are taken one call at a time. With a lease size of 50 and 47 held, three calls are
    // made. The first failure ends the loop and keeps what was taken.
    while (int(lease.numbers.size()) < leaseSize_) {
        if (!db_.exec("SELECT kestro.take_serial($1, $2, NULL, true)", {job_, station_}, r, e))
            break; // used up or refused: the lease holds what it could take
        lease.numbers.push_back(std::stoull(r.text(0, 0)));
    }
    // If the renewal fails or returns no row, the earlier expiry stays.
    if (db_.exec("SELECT extract(epoch FROM kestro.renew_lease($1, $2, $3::int))::bigint",
                 {job_, station_, std::to_string(leaseSize_)}, r, e) && r.rows() == 1)
        lease.until = std::stoll(r.text(0, 0));
    // Sorting keeps the lease ascending, so take and peek always use its smallest number.
    std::sort(lease.numbers.begin(), lease.numbers.end());
    if (!writeLease(leaseFile_, lease, error)) {
        err << "kestro-cli: " << error << ": микросхема не затронута." << std::endl;
        return ExitOutbox;
    }
    return ExitOk;
}

bool StationRun::take(uint64_t& number, std::string& error)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (online_) {
        PgError e;
        PgResult r;
        // An empty lot is sent as SQL NULL.
        if (db_.exec("SELECT kestro.take_serial($1, $2, $3, false)",
                     {job_, station_, lot_.empty() ? PgValue() : PgValue(lot_)}, r, e)) {
            number = std::stoull(r.text(0, 0));
            return true;
        }
        if (e.failure != PgFailure::Unreachable) {
            error = where() + ": " + e.message;
            // Errors from a reachable database are final for this call. Two SQLSTATE codes map to
            // ExitDbUnknown and every other code to ExitDbRefused.
            refuse(e.sqlstate == "KS001" || e.sqlstate == "KS003" ? ExitDbUnknown : ExitDbRefused);
            return false;
        }
        // From this point on the run takes only from the lease, because online_ is never set back
        // to true.
        online_ = false; // lost: the lease serves from here on
    }
    FileLock held;
    Lease lease;
    if (!held.acquire(leaseFile_ + ".lock", error) || !readLease(leaseFile_, lease, error)) {
        refuse(ExitOutbox);
        return false;
    }
    if (lease.numbers.empty()) {
        error = where() + " недоступна, запас серийных номеров для работы без неё исчерпан";
        refuse(ExitJournal);
        return false;
    }
    if (lease.until <= std::time(nullptr)) {
        error = where() + " недоступна, срок работы по запасу серийных номеров истёк";
        refuse(ExitDbUnreachable);
        return false;
    }
    // The smallest number is taken and the shortened lease is written back under the lock.
    // fromLease_ remembers where the number came from, for giveBack.
    number = lease.numbers.front();
    lease.numbers.erase(lease.numbers.begin());
    if (!writeLease(leaseFile_, lease, error)) {
        refuse(ExitOutbox);
        return false;
    }
    fromLease_.insert(number);
    return true;
}

bool StationRun::peek(uint64_t& number, std::string& error)
{
    std::lock_guard<std::mutex> hold(lock_);
    PgError e;
    PgResult r;
    // Online, the next number is the smallest returned serial, and failing that the pool's next
    // value. Nothing is reserved by peeking.
    if (online_ && db_.exec("SELECT coalesce((SELECT min(serial) FROM kestro.serials WHERE job = $1 AND state = "
                            "'returned'), (SELECT next_value FROM kestro.serial_pools WHERE job = $1))",
                            {job_}, r, e) &&
        r.rows() == 1 && !r.null(0, 0)) {
        number = std::stoull(r.text(0, 0));
        return true;
    }
    Lease lease;
    if (readLease(leaseFile_, lease, error) && !lease.numbers.empty()) {
        number = lease.numbers.front();
        return true;
    }
    // An error from readLease is kept; the general message is used only when nothing else was
    // said.
    if (error.empty())
        error = where() + ": следующий номер не известен";
    return false;
}

bool StationRun::giveBack(uint64_t number, std::string& error)
{
    std::lock_guard<std::mutex> hold(lock_);
    // A number taken from the lease goes back into the lease file in sorted order. Every other
    // number goes back through the database.
    if (fromLease_.count(number)) {
        FileLock held;
        Lease lease;
        if (!held.acquire(leaseFile_ + ".lock", error) || !readLease(leaseFile_, lease, error))
            return false;
        lease.numbers.push_back(number);
        std::sort(lease.numbers.begin(), lease.numbers.end());
        fromLease_.erase(number);
        return writeLease(leaseFile_, lease, error);
    }
    PgError e;
    PgResult r;
    if (!db_.exec("SELECT kestro.give_back($1, $2::numeric, $3)", {job_, std::to_string(number), station_}, r, e,
                  true)) {
        error = where() + ": номер " + std::to_string(number) + " не возвращён: " + e.message;
        return false;
    }
    return true;
}

// ON CONFLICT (id) DO NOTHING makes sending again harmless. A record whose UUID is already stored,
// for example one flushed again from the outbox, inserts nothing.
const char* const InsertRow =
    "INSERT INTO kestro.operations (id, station, station_seq, operator, program, operation, job, lot, image_sha256, "
    "serial, result, differences, blocked, not_written, device, duration_ms, station_time) VALUES ($1::uuid, $2, "
    "$3::bigint, $4, $5, $6, $7, $8, $9, $10::numeric, $11, $12::int, $13::int, $14::int, $15, $16::bigint, "
    "$17::timestamptz) ON CONFLICT (id) DO NOTHING";

bool StationRun::sendRows(const std::vector<std::string>& lines, std::string& error)
{
    PgError e;
    // A missing or null field becomes SQL NULL. A string goes in as it is, and any other value
    // goes as its JSON text, so station_seq 42 becomes "42" for the ::bigint cast.
    auto text = [](const json& j, const char* key) -> PgValue {
        const auto it = j.find(key);
        if (it == j.end() || it->is_null())
            return std::nullopt;
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    auto all = [&] {
        for (const std::string& line : lines) {
            const json j = json::parse(line);
            PgResult r;
            if (!db_.exec(InsertRow,
                          {text(j, "id"), text(j, "station"), text(j, "station_seq"), text(j, "operator"),
                           text(j, "program"), text(j, "operation"), text(j, "job"), text(j, "lot"),
                           text(j, "image_sha256"), text(j, "serial"), text(j, "result"), text(j, "differences"),
                           text(j, "blocked"), text(j, "not_written"), text(j, "device"), text(j, "duration_ms"),
                           text(j, "station_time")},
                          r, e))
                return false;
        }
        return true;
    };
    // One record is one statement; several go in one transaction.
    const bool ok = lines.size() == 1 ? all() : transaction(db_, e, all);
    if (!ok)
        error = where() + ": " + e.message;
    return ok;
}

bool StationRun::sendOutbox(std::string& error)
{
    size_t count = 0;
    return outbox_.flush([&](const std::vector<std::string>& lines, std::string& why) { return sendRows(lines, why); },
                         count, error) == Outbox::Flush::Ok;
}

void StationRun::recorded(const JournalEntry& e, bool)
{
    std::lock_guard<std::mutex> hold(lock_);
    json j;
    std::string error;
    uint64_t seq = 0;
    // The sequence file under dir_ is shared by every run of the station. If taking a number
    // fails, only recordError_ is set.
    if (!nextSequence(dir_ + "/sequence", shared_, seq, error)) {
        recordError_ = error;
        return;
    }
    j["id"] = newUuid();
    j["station"] = station_;
    j["station_seq"] = seq;
    j["operator"] = e.operatorName;
    j["program"] = e.program;
    j["operation"] = e.operation;
    j["job"] = job_;
    // Empty strings become JSON null, so the database gets NULL rather than "".
    j["lot"] = lot_.empty() ? json() : json(lot_);
    j["image_sha256"] = e.sha256.empty() ? json() : json(e.sha256);
    j["serial"] = e.serial.empty() ? json() : json(e.serial);
    j["result"] = e.result;
    j["differences"] = e.differences;
    j["blocked"] = e.blocked;
    j["not_written"] = e.notWritten;
    j["device"] = e.device;
    j["duration_ms"] = e.durationMs;
    j["station_time"] = e.time;
    // Invalid UTF-8 in any field is replaced rather than making dump throw.
    const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
    // A failed send switches the run to offline for good, and this and every later record goes to
    // the outbox.
    if (online_) {
        if (sendRows({line}, error))
            return;
        online_ = false;
    }
    if (!outbox_.append(line, error))
        recordError_ = "запись операции не отправлена в базу данных и не сохранена: " + error;
}

} // namespace

int openFloorJob(const Request& r, bool programming, std::unique_ptr<FloorRun>& run, std::ostream& err)
{
    if (!isFloorJob(r.job)) {
        err << "kestro-cli: --database и --lot служат заданию из базы данных: --job db:ИМЯ" << std::endl;
        return ExitUsage;
    }
    // This drops the three-character prefix, so "db:A7" becomes "A7".
    const std::string name = r.job.substr(3);
    if (!validJobName(name)) {
        err << "kestro-cli: имя задания \"" << name << "\" недопустимо: микросхема не затронута." << std::endl;
        return ExitUsage;
    }
    // The run is handed to the caller only when open succeeds. Otherwise it is destroyed here, and
    // its destructor sends the outbox if the database is connected.
    auto station = std::make_unique<StationRun>(requestedJournal(r), name, r.lot);
    if (const int status = station->open(r, programming, err))
        return status;
    run = std::move(station);
    return ExitOk;
}

} // namespace kestro
