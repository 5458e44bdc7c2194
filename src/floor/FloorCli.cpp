// kestro-cli and the floor's database: db init, job release and retire, and a station's run of a
// released job (program --job db:NAME): the job fetched and kept, its numbers taken from the
// database (or the station's lease without it), every operation recorded there (or in the
// outbox until the database is back).
#include "cli/Floor.h"

#include "cli/ChipRun.h"
#include "cli/CommandLine.h"
#include "cli/Inputs.h"
#include "cli/Job.h"
#include "cli/Serial.h"
#include "cli/SerialSource.h"
#include "cli/SmallFiles.h"
#include "floor/FloorViews.h"
#include "floor/Pg.h"
#include "floor/Schema.h"
#include "floor/Station.h"
#include "ops/Journal.h"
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

int statusOf(PgFailure f)
{
    switch (f) {
    case PgFailure::Conninfo: return ExitDbConninfo;
    case PgFailure::Unreachable: return ExitDbUnreachable;
    case PgFailure::Access: return ExitDbAccess;
    case PgFailure::Schema: return ExitDbSchema;
    case PgFailure::Refused: return ExitDbRefused;
    case PgFailure::None: break;
    }
    return ExitOk;
}

// The connection string the request names: --database, else KESTRO_DATABASE.
std::string conninfoOf(const Request& r)
{
    if (!r.database.empty())
        return r.database;
    const char* env = std::getenv("KESTRO_DATABASE");
    return env ? env : "";
}

// "kestro-cli: база данных NAME: reason", and the status for it.
int say(std::ostream& err, const std::string& name, const PgError& e, const std::string& tail = "")
{
    err << "kestro-cli: база данных " << name << ": " << e.message << tail << std::endl;
    return statusOf(e.failure);
}

// Connects to the request's database; 0, or the status with the message said.
int open(const Request& r, PgConnection& db, std::string& name, std::ostream& err, PgError* failed = nullptr,
         const std::string& tail = "")
{
    const std::string conninfo = conninfoOf(r);
    if (conninfo.empty()) {
        err << "kestro-cli: не указана база данных цеха: --database СТРОКА или KESTRO_DATABASE" << tail << std::endl;
        return ExitDbConninfo;
    }
    PgError e;
    if (!PgConnection::check(conninfo, name, e))
        return say(err, name, e, tail);
    if (!db.connect(conninfo, e)) {
        if (failed && e.failure == PgFailure::Unreachable) { // the caller may go on without it
            *failed = e;
            return statusOf(e.failure);
        }
        return say(err, name, e, tail);
    }
    name = db.name();
    return ExitOk;
}

// Connects and checks that the schema is the one this program knows; 0, or the status with the
// message said.
int openChecked(const Request& r, PgConnection& db, std::string& name, std::ostream& err)
{
    if (const int status = open(r, db, name, err))
        return status;
    PgError e;
    return checkSchema(db, e) ? ExitOk : say(err, name, e);
}

bool validJobName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string sha256Of(const std::string& bytes)
{
    return sha256Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// A step in one transaction: rolled back when it fails.
bool transaction(PgConnection& db, PgError& e, const std::function<bool()>& body)
{
    if (!db.exec("BEGIN", e))
        return false;
    if (body() && db.exec("COMMIT", e))
        return true;
    PgError ignored;
    db.exec("ROLLBACK", ignored);
    return false;
}

// The station's name in the database: KESTRO_STATION, else the host's name.
std::string stationId()
{
    const char* env = std::getenv("KESTRO_STATION");
    return env && *env ? env : stationName();
}

} // namespace

int runDb(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    if (r.files[0] != "init" || r.files.size() != 1) {
        err << "kestro-cli: db: неизвестное действие \"" << r.files[0] << "\": есть только db init"
            << "\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    PgConnection db;
    std::string name;
    if (const int status = open(r, db, name, err))
        return status;
    std::vector<std::string> applied;
    int version = 0;
    PgError e;
    if (!initSchema(db, applied, version, e))
        return say(err, name, e);
    if (applied.empty()) {
        out << "Схема базы данных " << name << " уже версии " << version << std::endl;
    } else {
        out << "Схема базы данных " << name << ": версия " << version << " (шаги:";
        for (const std::string& s : applied)
            out << " " << s;
        out << ")" << std::endl;
    }
    return ExitOk;
}

namespace {

int releaseJob(const Request& r, std::ostream& out, std::ostream& err)
{
    const std::string file = r.files[1];
    Job job;
    std::string error;
    if (!Job::read(file, job, error)) {
        err << error << std::endl;
        return ExitUsage;
    }
    std::string name = r.name;
    if (name.empty()) {
        name = baseName(file);
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".kjob") == 0)
            name.erase(name.size() - 5);
    }
    if (!validJobName(name)) {
        err << "kestro-cli: job release: имя задания \"" << name
            << "\" недопустимо: до 64 латинских букв, цифр, '.', '_' и '-', первая - буква или цифра (--name ИМЯ)"
            << std::endl;
        return ExitUsage;
    }
    // The image as program would load it: still the job's.
    Request load;
    job.applyTo(load);
    const auto image = std::make_unique<ImageBytes>();
    if (!loadForChip(load, *image, error)) {
        err << "kestro-cli: задание " << file << ": " << error << std::endl;
        return ExitUsage;
    }
    if (const std::string now = slotSha256(*image, job.slot); now != job.sha256) {
        err << "kestro-cli: задание " << file << ": образ изменился после создания задания: файл " << job.image
            << ", SHA-256 банка " << job.slot + 1 << " " << now << ", в задании " << job.sha256 << std::endl;
        return ExitUsage;
    }
    std::string bytes, reason;
    if (readSmallFile(job.image, 64 << 20, bytes, reason) != SmallRead::Ok) {
        err << "kestro-cli: задание " << file << ": образ " << job.image << ": " << reason << std::endl;
        return ExitUsage;
    }
    std::optional<SerialSettings> serial;
    if (!job.serial.empty()) {
        SerialSettings s;
        if (!SerialSettings::parse(job.serial, s, error)) {
            err << "kestro-cli: задание " << file << ": " << error << std::endl;
            return ExitUsage;
        }
        serial = s;
    }
    PgConnection db;
    std::string where;
    if (const int status = openChecked(r, db, where, err))
        return status;
    PgError e;
    const std::string imageSha = sha256Of(bytes);
    std::string refusal;
    int refusalStatus = ExitOk;
    const bool ok = transaction(db, e, [&] {
        PgResult row;
        if (!db.exec("SELECT state, slot_sha256, image_sha256 FROM kestro.jobs WHERE name = $1 FOR UPDATE", {name},
                     row, e))
            return false;
        const PgValue lease = r.lease >= 0 ? PgValue(std::to_string(r.lease)) : std::nullopt;
        const PgValue hours = r.leaseHours > 0 ? PgValue(std::to_string(r.leaseHours * 3600)) : std::nullopt;
        if (row.rows() == 0) {
            PgResult done;
            if (!db.exec("INSERT INTO kestro.jobs (name, state, job_json, image, image_name, image_sha256, "
                         "slot_sha256, serial, lease_size, lease_seconds, released_at) VALUES ($1, 'released', $2, "
                         "$3::bytea, $4, $5, $6, $7, coalesce($8::int, 0), coalesce($9::int, 28800), now())",
                         {name, job.toJson(), byteaHex(bytes), baseName(job.image), imageSha, job.sha256,
                          serial ? PgValue(serial->text()) : std::nullopt, lease, hours},
                         done, e))
                return false;
            if (serial && !db.exec("INSERT INTO kestro.serial_pools (job, next_value, step, last_value) VALUES ($1, "
                                   "$2::numeric, $3::numeric, $4::numeric)",
                                   {name, std::to_string(serial->start), std::to_string(serial->step),
                                    std::to_string(serial->largest())},
                                   done, e))
                return false;
        } else {
            const std::string state = row.text(0, 0);
            if (state == "retired") {
                refusal = "задание " + name + " снято с производства: выпустите его под другим именем (--name)";
                refusalStatus = ExitDbRefused;
                return false;
            }
            if (row.text(0, 1) != job.sha256 || row.text(0, 2) != imageSha) {
                refusal = "задание " + name + " уже выпущено с другим образом (SHA-256 банка " + row.text(0, 1) +
                          "): выпустите новое под другим именем (--name)";
                refusalStatus = ExitDbRefused;
                return false;
            }
            PgResult done;
            if (!db.exec("UPDATE kestro.jobs SET state = 'released', released_at = coalesce(released_at, now()), "
                         "lease_size = coalesce($2::int, lease_size), lease_seconds = coalesce($3::int, "
                         "lease_seconds) WHERE name = $1",
                         {name, lease, hours}, done, e))
                return false;
        }
        if (!r.lot.empty()) {
            PgResult lot;
            if (r.quantity > 0) {
                if (!db.exec("INSERT INTO kestro.lots (job, lot, quantity) VALUES ($1, $2, $3::int) ON CONFLICT "
                             "(job, lot) DO UPDATE SET quantity = excluded.quantity",
                             {name, r.lot, std::to_string(r.quantity)}, lot, e))
                    return false;
            } else {
                if (!db.exec("SELECT 1 FROM kestro.lots WHERE job = $1 AND lot = $2", {name, r.lot}, lot, e))
                    return false;
                if (lot.rows() == 0) {
                    refusal = "партии " + r.lot + " задания " + name + " нет: укажите её размер (--quantity N)";
                    refusalStatus = ExitUsage;
                    return false;
                }
            }
        }
        return true;
    });
    if (!ok) {
        if (refusalStatus != ExitOk) {
            err << "kestro-cli: база данных " << where << ": " << refusal << std::endl;
            return refusalStatus;
        }
        return say(err, where, e);
    }
    out << "Задание " << name << " выпущено: образ " << baseName(job.image) << ", банк " << job.slot + 1
        << ", SHA-256 " << job.sha256;
    if (!r.lot.empty())
        out << "; партия " << r.lot;
    out << " (база данных " << where << ")" << std::endl;
    return ExitOk;
}

int retireJob(const Request& r, std::ostream& out, std::ostream& err)
{
    const std::string name = r.files[1];
    PgConnection db;
    std::string where;
    if (const int status = openChecked(r, db, where, err))
        return status;
    PgError e;
    PgResult row;
    if (!db.exec("UPDATE kestro.jobs SET state = 'retired', retired_at = coalesce(retired_at, now()) WHERE name = $1 "
                 "RETURNING name",
                 {name}, row, e))
        return say(err, where, e);
    if (row.rows() == 0) {
        err << "kestro-cli: база данных " << where << ": задания " << name << " нет" << std::endl;
        return ExitDbUnknown;
    }
    out << "Задание " << name << " снято с производства (база данных " << where << ")" << std::endl;
    return ExitOk;
}

} // namespace

int openFloorDatabase(const Request& r, PgConnection& db, std::string& name, std::ostream& err)
{
    return open(r, db, name, err);
}

int sayFloorError(std::ostream& err, const std::string& name, const PgError& e) { return say(err, name, e); }

int runJobFloor(const Request& r, std::ostream& out, std::ostream& err)
{
    if (r.files.size() != 2) {
        err << "kestro-cli: job " << r.files[0] << ": " << (r.files[0] == "release" ? "укажите файл задания" : "укажите имя задания")
            << "\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    return r.files[0] == "release" ? releaseJob(r, out, err) : retireJob(r, out, err);
}

namespace {

// A station's run of a released job.
class StationRun final : public FloorRun, public SerialSource, public RecordSink {
public:
    StationRun(std::string journal, std::string job, std::string lot)
        : shared_(sharedFolderOf(journal)), dir_(journal + ".floor"), outbox_(journal + ".outbox", shared_),
          job_(std::move(job)), lot_(std::move(lot)), station_(stationId())
    {
        jobFile_ = dir_ + "/jobs/" + job_ + ".kjob";
        leaseFile_ = dir_ + "/lease-" + job_ + ".json";
    }
    ~StationRun() override
    {
        // Whatever waits in the outbox goes now that the run is over.
        std::lock_guard<std::mutex> hold(lock_);
        if (db_.connected()) {
            std::string error;
            sendOutbox(error);
        }
    }

    int open(const Request& r, bool programming, std::ostream& err);

    const std::string& jobFile() const override { return jobFile_; }
    SerialSource* serials() override { return numbered_ ? this : nullptr; }
    RecordSink* sink() override { return this; }
    std::string recordError() const override
    {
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

bool StationRun::makeDirs(std::string& error) const
{
    // The journal's folder may not be there yet: made as the journal makes it (0700).
    for (size_t at = dir_.find('/', 1); at != std::string::npos; at = dir_.find('/', at + 1))
        ::mkdir(dir_.substr(0, at).c_str(), 0700);
    return stationFolder(dir_, shared_, error) && stationFolder(dir_ + "/jobs", shared_, error);
}

int StationRun::open(const Request& r, bool programming, std::ostream& err)
{
    const std::string untouched = ": микросхема не затронута.";
    std::string error;
    if (!makeDirs(error)) {
        err << "kestro-cli: " << error << untouched << std::endl;
        return ExitUsage;
    }
    PgError failed;
    const int status = kestro::open(r, db_, name_, err, &failed, untouched);
    if (status != ExitOk && status != ExitDbUnreachable)
        return status;
    if (status == ExitOk) {
        PgError e;
        if (!checkSchema(db_, e))
            return say(err, name_, e, untouched);
        online_ = true;
        // The records of earlier runs go first: a corrupt outbox stops the station before any chip.
        size_t count = 0;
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
        db_.exec("SELECT kestro.station_seen($1, 0)", {station_}, ignored, e);
        if (programming && numbered_ && leaseSize_ > 0)
            if (const int st = topUpLease(err))
                return st;
    } else {
        // Without the database: the local copy of the job, the lease's numbers, the outbox.
        struct stat st {};
        if (::stat(jobFile_.c_str(), &st) != 0) {
            say(err, name_, failed, "; копии задания " + job_ + " на участке нет" + untouched);
            return ExitDbUnreachable;
        }
        size_t count = 0;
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
        numbered_ = !job.serial.empty();
        if (programming && numbered_) {
            Lease lease;
            if (!readLease(leaseFile_, lease, error)) {
                err << "kestro-cli: " << error << untouched << std::endl;
                return ExitOutbox;
            }
            if (lease.numbers.empty()) {
                say(err, name_, failed, "; запас серийных номеров для работы без базы данных исчерпан" + untouched);
                return ExitJournal;
            }
            if (lease.until <= std::time(nullptr)) {
                say(err, name_, failed, "; срок работы без базы данных по запасу номеров истёк" + untouched);
                return ExitDbUnreachable;
            }
        } else if (programming && !numbered_) {
            // Without numbers the records wait in the outbox; the lot's count cannot be checked.
        }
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
    if (!db_.exec("SELECT state, job_json, image, image_name, image_sha256, slot_sha256, serial, lease_size "
                  "FROM kestro.jobs WHERE name = $1",
                  {job_}, row, e))
        return say(err, name_, e, untouched);
    if (row.rows() == 0) {
        err << "kestro-cli: база данных " << name_ << ": задания " << job_ << " нет" << untouched << std::endl;
        return ExitDbUnknown;
    }
    const std::string state = row.text(0, 0);
    if (state != "released") {
        err << "kestro-cli: база данных " << name_ << ": задание " << job_
            << (state == "retired" ? " снято с производства" : " не выпущено") << untouched << std::endl;
        return ExitDbRefused;
    }
    const std::string image = row.bytes(0, 2);
    if (const std::string sha = sha256Of(image); sha != row.text(0, 4)) {
        err << "kestro-cli: база данных " << name_ << ": образ задания " << job_ << " изменён: SHA-256 " << sha
            << ", при выпуске " << row.text(0, 4) << untouched << std::endl;
        return ExitDbRefused;
    }
    sha256_ = row.text(0, 5);
    numbered_ = !row.null(0, 6);
    leaseSize_ = std::stoi(row.text(0, 7));
    if (!lot_.empty()) {
        PgResult lot;
        if (!db_.exec("SELECT quantity, kestro.lot_used(job, lot) FROM kestro.lots WHERE job = $1 AND lot = $2",
                      {job_, lot_}, lot, e))
            return say(err, name_, e, untouched);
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
    const std::string imagePath = dir_ + "/jobs/" + job_ + ".image" + (dot == std::string::npos ? "" : imageName.substr(dot));
    json j;
    try {
        j = json::parse(row.text(0, 1));
    } catch (const json::exception&) {
        err << "kestro-cli: база данных " << name_ << ": задание " << job_ << " не JSON" << untouched << std::endl;
        return ExitDbRefused;
    }
    j["image"] = imagePath;
    std::string error;
    // Written only when it changed: a station's every run finds its copy as it left it.
    auto keep = [&](const std::string& path, const std::string& content) {
        std::string now, why;
        if (readSmallFile(path, content.size() + 1, now, why) == SmallRead::Ok && now == content)
            return true;
        return replaceSmallFile(path, content, error);
    };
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
    while (int(lease.numbers.size()) < leaseSize_) {
        if (!db_.exec("SELECT kestro.take_serial($1, $2, NULL, true)", {job_, station_}, r, e))
            break; // used up or refused: the lease holds what it could take
        lease.numbers.push_back(std::stoull(r.text(0, 0)));
    }
    if (db_.exec("SELECT extract(epoch FROM kestro.renew_lease($1, $2, $3::int))::bigint",
                 {job_, station_, std::to_string(leaseSize_)}, r, e) && r.rows() == 1)
        lease.until = std::stoll(r.text(0, 0));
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
        if (db_.exec("SELECT kestro.take_serial($1, $2, $3, false)",
                     {job_, station_, lot_.empty() ? PgValue() : PgValue(lot_)}, r, e)) {
            number = std::stoull(r.text(0, 0));
            return true;
        }
        if (e.failure != PgFailure::Unreachable) {
            error = where() + ": " + e.message;
            refuse(e.sqlstate == "KS001" || e.sqlstate == "KS003" ? ExitDbUnknown : ExitDbRefused);
            return false;
        }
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
    if (error.empty())
        error = where() + ": следующий номер не известен";
    return false;
}

bool StationRun::giveBack(uint64_t number, std::string& error)
{
    std::lock_guard<std::mutex> hold(lock_);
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

const char* const InsertRow =
    "INSERT INTO kestro.operations (id, station, station_seq, operator, program, operation, job, lot, image_sha256, "
    "serial, result, differences, blocked, not_written, device, duration_ms, station_time) VALUES ($1::uuid, $2, "
    "$3::bigint, $4, $5, $6, $7, $8, $9, $10::numeric, $11, $12::int, $13::int, $14::int, $15, $16::bigint, "
    "$17::timestamptz) ON CONFLICT (id) DO NOTHING";

bool StationRun::sendRows(const std::vector<std::string>& lines, std::string& error)
{
    PgError e;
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
    const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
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
    const std::string name = r.job.substr(3);
    if (!validJobName(name)) {
        err << "kestro-cli: имя задания \"" << name << "\" недопустимо: микросхема не затронута." << std::endl;
        return ExitUsage;
    }
    auto station = std::make_unique<StationRun>(requestedJournal(r), name, r.lot);
    if (const int status = station->open(r, programming, err))
        return status;
    run = std::move(station);
    return ExitOk;
}

} // namespace kestro
