#include "floor/Pg.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstring>

namespace kestro::floor {

PgResult::PgResult(pg_result* r) : r_(r, PQclear) {}
int PgResult::rows() const { return r_ ? PQntuples(r_.get()) : 0; }
bool PgResult::null(int row, int col) const { return !r_ || PQgetisnull(r_.get(), row, col); }
std::string PgResult::text(int row, int col) const
{
    return null(row, col) ? std::string() : std::string(PQgetvalue(r_.get(), row, col), PQgetlength(r_.get(), row, col));
}
std::string PgResult::bytes(int row, int col) const
{
    if (null(row, col))
        return {};
    size_t n = 0;
    unsigned char* p = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r_.get(), row, col)), &n);
    if (!p)
        return {};
    std::string out(reinterpret_cast<const char*>(p), n);
    PQfreemem(p);
    return out;
}

std::string byteaHex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

namespace {

// libpq's message without its trailing line break and "FATAL:  " prefixes' doubled spaces.
std::string tidy(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    for (size_t p; (p = s.find('\n')) != std::string::npos;)
        s.replace(p, 1, "; ");
    for (size_t p; (p = s.find("  ")) != std::string::npos;)
        s.erase(p, 1);
    return s;
}

} // namespace

bool PgConnection::check(const std::string& conninfo, std::string& described, PgError& error)
{
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        error.failure = PgFailure::Conninfo;
        // libpq quotes the piece it could not take: that piece may be a password, so it is said
        // only of a string that names none.
        const bool secret = conninfo.find("pass") != std::string::npos || conninfo.find('@') != std::string::npos;
        error.message = "строка подключения к базе данных не разобрана" +
                        (secret || !err ? std::string() : " (" + tidy(err) + ")");
        if (err)
            PQfreemem(err);
        return false;
    }
    std::string name;
    bool password = false;
    for (const char* wanted : {"service", "host", "hostaddr", "port", "dbname", "user", "password"})
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            if (!o->val || !*o->val || std::strcmp(o->keyword, wanted) != 0)
                continue;
            if (std::strcmp(wanted, "password") == 0)
                password = true;
            else
                name += (name.empty() ? "" : " ") + std::string(wanted) + "=" + o->val;
        }
    PQconninfoFree(opts);
    described = name.empty() ? "(параметры libpq по умолчанию)" : name;
    if (password) {
        error.failure = PgFailure::Conninfo;
        error.message = "пароль в строке подключения не допускается: его место в файле паролей "
                        "(~/.pgpass или PGPASSFILE)";
        return false;
    }
    return true;
}

PgConnection::~PgConnection()
{
    if (c_)
        PQfinish(c_);
}

bool PgConnection::connected() const { return c_ && PQstatus(c_) == CONNECTION_OK; }

bool PgConnection::connect(const std::string& conninfo, PgError& error)
{
    if (!check(conninfo, name_, error))
        return false;
    if (c_)
        PQfinish(c_);
    // The string expanded (dbname may be a whole string or URI); a short wait for the server unless
    // the string sets its own; our name for the server's log.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* vals[] = {"5", "kestro-cli", conninfo.c_str(), nullptr};
    c_ = PQconnectdbParams(keys, vals, 1);
    if (c_ && PQstatus(c_) == CONNECTION_OK) {
        std::string name;
        auto add = [&](const char* key, const char* val) {
            if (val && *val)
                name += (name.empty() ? "" : " ") + std::string(key) + "=" + val;
        };
        add("host", PQhost(c_));
        add("port", PQport(c_));
        add("dbname", PQdb(c_));
        add("user", PQuser(c_));
        name_ = name;
        PgError ignored;
        exec("SET client_min_messages = warning", ignored);
        return true;
    }
    const std::string message = c_ ? tidy(PQerrorMessage(c_)) : "нет памяти";
    // A server that answered names its refusal; otherwise none was reached.
    const bool answered = message.find("FATAL:") != std::string::npos || (c_ && PQconnectionNeedsPassword(c_));
    error.failure = answered ? PgFailure::Access : PgFailure::Unreachable;
    if (c_ && PQconnectionNeedsPassword(c_) && !PQconnectionUsedPassword(c_))
        error.message = "сервер требует пароль, а в файле паролей (~/.pgpass или PGPASSFILE) его нет";
    else
        error.message = message;
    if (c_)
        PQfinish(c_);
    c_ = nullptr;
    return false;
}

bool PgConnection::exec(const std::string& sql, const std::vector<PgValue>& values, PgResult& result, PgError& error,
                        bool retry)
{
    for (int attempt = 0;; ++attempt) {
        if (!c_) {
            error = {PgFailure::Unreachable, "", "нет соединения с базой данных"};
            return false;
        }
        std::vector<const char*> params;
        for (const PgValue& v : values)
            params.push_back(v ? v->c_str() : nullptr);
        // Without values a script of several statements may run; with them, one statement.
        result = PgResult(params.empty()
                              ? PQexec(c_, sql.c_str())
                              : PQexecParams(c_, sql.c_str(), int(params.size()), nullptr, params.data(), nullptr,
                                             nullptr, 0));
        const ExecStatusType st = PQresultStatus(result.get());
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
            return true;
        if (PQstatus(c_) == CONNECTION_BAD) {
            if (retry && attempt == 0) {
                PQreset(c_);
                if (PQstatus(c_) == CONNECTION_OK)
                    continue;
            }
            error = {PgFailure::Unreachable, "", "соединение с базой данных потеряно: " + tidy(PQerrorMessage(c_))};
            return false;
        }
        const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        error.sqlstate = state ? state : "";
        const char* primary = PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
        error.message = primary ? primary : tidy(PQerrorMessage(c_));
        if (error.sqlstate == "42501" || error.sqlstate.rfind("28", 0) == 0)
            error.failure = PgFailure::Access;
        else if (error.sqlstate == "42P01" || error.sqlstate == "3F000" || error.sqlstate == "42883")
            error.failure = PgFailure::Schema;
        else
            error.failure = PgFailure::Refused;
        return false;
    }
}

} // namespace kestro::floor
