#include "floor/Connect.h"

#include "cli/CommandLine.h"
#include "floor/Schema.h"
#include "ops/Journal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ostream>

namespace kestro {

using namespace floor;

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

} // namespace

// "kestro-cli: база данных NAME: reason", and the status for it.
int sayFloorError(std::ostream& err, const std::string& name, const PgError& e, const std::string& tail)
{
    err << "kestro-cli: база данных " << name << ": " << e.message << tail << std::endl;
    return statusOf(e.failure);
}

// Connects to the request's database; 0, or the status with the message said.
int openFloorDatabase(const Request& r, PgConnection& db, std::string& name, std::ostream& err, PgError* failed,
                      const std::string& tail)
{
    const std::string conninfo = conninfoOf(r);
    if (conninfo.empty()) {
        err << "kestro-cli: не указана база данных цеха: --database СТРОКА или KESTRO_DATABASE" << tail << std::endl;
        return ExitDbConninfo;
    }
    PgError e;
    if (!PgConnection::check(conninfo, name, e))
        return sayFloorError(err, name, e, tail);
    if (!db.connect(conninfo, e)) {
        if (failed && e.failure == PgFailure::Unreachable) { // the caller may go on without it
            *failed = e;
            return statusOf(e.failure);
        }
        return sayFloorError(err, name, e, tail);
    }
    name = db.name();
    return ExitOk;
}

// Connects and checks that the schema is the one this program knows; 0, or the status with the
// message said.
int openCheckedFloorDatabase(const Request& r, PgConnection& db, std::string& name, std::ostream& err)
{
    if (const int status = openFloorDatabase(r, db, name, err))
        return status;
    PgError e;
    return checkSchema(db, e) ? ExitOk : sayFloorError(err, name, e);
}

bool validJobName(const std::string& name)
{
    if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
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

} // namespace kestro
