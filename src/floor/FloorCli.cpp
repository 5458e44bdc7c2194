// kestro-cli's commands for the engineer who runs the floor's database: db init (the schema made
// or brought up to date), job release (a job file and its image put into the database for every
// station) and job retire.
#include "cli/Floor.h"

#include "cli/Inputs.h"
#include "cli/Job.h"
#include "cli/Serial.h"
#include "cli/SmallFiles.h"
#include "floor/Connect.h"
#include "floor/Schema.h"

#include <memory>
#include <optional>
#include <ostream>

namespace kestro {

using namespace floor;

namespace {

// The part after the last '/', or the whole path when it has none: "jobs/a1.kjob" gives "a1.kjob".
// A backslash is not taken as a separator.
std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// Accepts only "db init". It connects without the schema check, since making or upgrading the
// schema is its job. initSchema reports the steps it applied and the version reached; an empty
// list means the schema was already current.
int runDb(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    // Any other action, or any word after "init", is a usage error.
    if (r.files[0] != "init" || r.files.size() != 1) {
        err << "kestro-cli: db: неизвестное действие \"" << r.files[0] << "\": есть только db init"
            << "\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    PgConnection db;
    std::string name;
    if (const int status = openFloorDatabase(r, db, name, err))
        return status;
    std::vector<std::string> applied;
    int version = 0;
    PgError e;
    if (!initSchema(db, applied, version, e))
        return sayFloorError(err, name, e);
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

// Checks run in order: the job file read, the name, the image reloaded and compared with the job's
// bank hash, the image file's raw bytes, the serial settings. Only after all of them does it
// connect and write, inside one transaction.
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
    // Without --name the file's base name is used with ".kjob" cut off: "line/a1.kjob" gives "a1".
    // A name of exactly ".kjob" keeps all five characters, because the cut needs more than five.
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
    // The file's own bytes, up to 64 << 20 = 67108864, are what the database stores. Their SHA-256
    // (imageSha) is kept beside the bank's hash, and both must match on a re-release.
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
    if (const int status = openCheckedFloorDatabase(r, db, where, err))
        return status;
    PgError e;
    const std::string imageSha = sha256Of(bytes);
    std::string refusal;
    int refusalStatus = ExitOk;
    // FOR UPDATE locks an existing row, so releases of one name run one after another. A refusal
    // sets refusalStatus and returns false, so the transaction rolls back and the caller can tell
    // a refusal from a database error.
    const bool ok = transaction(db, e, [&] {
        PgResult row;
        if (!db.exec("SELECT state, slot_sha256, image_sha256 FROM kestro.jobs WHERE name = $1 FOR UPDATE", {name},
                     row, e))
            return false;
        // nullopt becomes NULL, so coalesce applies the default. A new row gets lease size 0 and
        // 28800 seconds; an existing row keeps its values. --lease-hours 2 is sent as "7200".
        const PgValue lease = r.lease >= 0 ? PgValue(std::to_string(r.lease)) : std::nullopt;
        const PgValue hours = r.leaseHours > 0 ? PgValue(std::to_string(r.leaseHours * 3600)) : std::nullopt;
        // No row yet: the job is inserted as released. With serial settings, its pool starts at
        // start, steps by step and ends at largest().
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
            // An existing job is refused when retired, or when either hash differs. With both
            // hashes equal the release is repeated: state goes back to released, released_at keeps
            // its first time, and only the lease values that were given are replaced.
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
        // A lot with --quantity is inserted or has its quantity replaced. Without a quantity the
        // lot must already exist, and its absence is a usage error.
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
    // A refusal is reported with its own status. Anything else is the database error left in e.
    if (!ok) {
        if (refusalStatus != ExitOk) {
            err << "kestro-cli: база данных " << where << ": " << refusal << std::endl;
            return refusalStatus;
        }
        return sayFloorError(err, where, e);
    }
    out << "Задание " << name << " выпущено: образ " << baseName(job.image) << ", банк " << job.slot + 1
        << ", SHA-256 " << job.sha256;
    if (!r.lot.empty())
        out << "; партия " << r.lot;
    out << " (база данных " << where << ")" << std::endl;
    return ExitOk;
}

// Retiring twice succeeds and keeps the first retired_at. RETURNING yields a row only when the
// name exists, so zero rows means an unknown job (ExitDbUnknown). No check is made on whether the
// job was ever released.
int retireJob(const Request& r, std::ostream& out, std::ostream& err)
{
    const std::string name = r.files[1];
    PgConnection db;
    std::string where;
    if (const int status = openCheckedFloorDatabase(r, db, where, err))
        return status;
    PgError e;
    PgResult row;
    if (!db.exec("UPDATE kestro.jobs SET state = 'retired', retired_at = coalesce(retired_at, now()) WHERE name = $1 "
                 "RETURNING name",
                 {name}, row, e))
        return sayFloorError(err, where, e);
    if (row.rows() == 0) {
        err << "kestro-cli: база данных " << where << ": задания " << name << " нет" << std::endl;
        return ExitDbUnknown;
    }
    out << "Задание " << name << " снято с производства (база данных " << where << ")" << std::endl;
    return ExitOk;
}

} // namespace

int runJobFloor(const Request& r, std::ostream& out, std::ostream& err)
{
    // Both actions need exactly one word after the action: a file for release, a name for retire.
    if (r.files.size() != 2) {
        err << "kestro-cli: job " << r.files[0] << ": " << (r.files[0] == "release" ? "укажите файл задания" : "укажите имя задания")
            << "\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    // Any action other than "release" is handled as retire.
    return r.files[0] == "release" ? releaseJob(r, out, err) : retireJob(r, out, err);
}

} // namespace kestro
