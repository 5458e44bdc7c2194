/*
 * Loads libpq lazily and wraps it in a small connection and result API that sorts every failure
 * into a PgFailure. libpq() opens the library once per process and binds each function pointer;
 * check() refuses to go on unless every symbol was found, and connect() always calls check()
 * first, so no pointer is used unbound. A PgResult shares ownership of its pg_result and frees it
 * with PQclear. PgConnection::exec needs a live connection from connect(); without one it fails as
 * Unreachable.
 */
#include "floor/Pg.h"
#include "core/Hex.h"

#include <libpq-fe.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <type_traits>

namespace kestro::floor {

namespace {

// libpq, loaded when the floor's database is first used: kestro-cli's other commands start
// without it and its many libraries.
struct Libpq {
    // Each pointer takes its exact type from the libpq-fe.h declaration, so a call through it is
    // checked as a direct call would be.
    decltype(&::PQconninfoParse) PQconninfoParse = nullptr;
    decltype(&::PQconninfoFree) PQconninfoFree = nullptr;
    decltype(&::PQfreemem) PQfreemem = nullptr;
    decltype(&::PQconnectdbParams) PQconnectdbParams = nullptr;
    decltype(&::PQstatus) PQstatus = nullptr;
    decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
    decltype(&::PQconnectionNeedsPassword) PQconnectionNeedsPassword = nullptr;
    decltype(&::PQconnectionUsedPassword) PQconnectionUsedPassword = nullptr;
    decltype(&::PQfinish) PQfinish = nullptr;
    decltype(&::PQhost) PQhost = nullptr;
    decltype(&::PQport) PQport = nullptr;
    decltype(&::PQdb) PQdb = nullptr;
    decltype(&::PQuser) PQuser = nullptr;
    decltype(&::PQexec) PQexec = nullptr;
    decltype(&::PQexecParams) PQexecParams = nullptr;
    decltype(&::PQresultStatus) PQresultStatus = nullptr;
    decltype(&::PQresultErrorField) PQresultErrorField = nullptr;
    decltype(&::PQreset) PQreset = nullptr;
    decltype(&::PQclear) PQclear = nullptr;
    decltype(&::PQntuples) PQntuples = nullptr;
    decltype(&::PQgetisnull) PQgetisnull = nullptr;
    decltype(&::PQgetvalue) PQgetvalue = nullptr;
    decltype(&::PQgetlength) PQgetlength = nullptr;
    decltype(&::PQunescapeBytea) PQunescapeBytea = nullptr;
    // True only when the library opened and every one of the symbols below was found.
    bool loaded = false;
    // The reason reported as Unreachable when loading failed; empty when loaded.
    std::string error;
};

// std::call_once makes loading happen once even under concurrent first use, and a failed load is
// never tried again in the same process. The handle is never closed, so the bound pointers stay
// valid for the process's life.
const Libpq& libpq()
{
    static Libpq api;
    static std::once_flag once;
    std::call_once(once, [] {
        // RTLD_LOCAL keeps libpq's symbols out of the global namespace; RTLD_NOW resolves them all
        // here, so a broken library fails at this point rather than at some later call.
        void* h = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = ::dlerror();
            api.error = std::string("библиотека libpq (пакет libpq5) не загружена: ") + (e ? e : "");
            return;
        }
        bool all = true;
        auto bind = [&](auto& fn, const char* name) {
            // fn is a reference to a function pointer, so remove_reference_t yields the pointer
            // type that dlsym's void* is cast to.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
            // A missing symbol leaves its pointer null and clears `all`, but binding goes on, so
            // loaded is true only if every bind succeeded.
            all = all && fn;
        };
        bind(api.PQconninfoParse, "PQconninfoParse");
        bind(api.PQconninfoFree, "PQconninfoFree");
        bind(api.PQfreemem, "PQfreemem");
        bind(api.PQconnectdbParams, "PQconnectdbParams");
        bind(api.PQstatus, "PQstatus");
        bind(api.PQerrorMessage, "PQerrorMessage");
        bind(api.PQconnectionNeedsPassword, "PQconnectionNeedsPassword");
        bind(api.PQconnectionUsedPassword, "PQconnectionUsedPassword");
        bind(api.PQfinish, "PQfinish");
        bind(api.PQhost, "PQhost");
        bind(api.PQport, "PQport");
        bind(api.PQdb, "PQdb");
        bind(api.PQuser, "PQuser");
        bind(api.PQexec, "PQexec");
        bind(api.PQexecParams, "PQexecParams");
        bind(api.PQresultStatus, "PQresultStatus");
        bind(api.PQresultErrorField, "PQresultErrorField");
        bind(api.PQreset, "PQreset");
        bind(api.PQclear, "PQclear");
        bind(api.PQntuples, "PQntuples");
        bind(api.PQgetisnull, "PQgetisnull");
        bind(api.PQgetvalue, "PQgetvalue");
        bind(api.PQgetlength, "PQgetlength");
        bind(api.PQunescapeBytea, "PQunescapeBytea");
        api.loaded = all;
        if (!all)
            api.error = "библиотека libpq (пакет libpq5) без нужных функций";
    });
    return api;
}

} // namespace

// PQclear is the deleter, so the result is freed when the last copy of this PgResult goes.
PgResult::PgResult(pg_result* r) : r_(r, libpq().PQclear) {}
int PgResult::rows() const { return r_ ? libpq().PQntuples(r_.get()) : 0; }
// With no result every cell counts as NULL, so text() and bytes() of a default PgResult return
// empty strings rather than touching libpq.
bool PgResult::null(int row, int col) const { return !r_ || libpq().PQgetisnull(r_.get(), row, col); }
std::string PgResult::text(int row, int col) const
{
    // The length comes from PQgetlength rather than from a terminating zero, so a value with
    // embedded NUL bytes is kept whole.
    return null(row, col) ? std::string() : std::string(libpq().PQgetvalue(r_.get(), row, col), libpq().PQgetlength(r_.get(), row, col));
}
std::string PgResult::bytes(int row, int col) const
{
    if (null(row, col))
        return {};
    size_t n = 0;
    // Results come in text format, so a bytea cell holds its escaped form; PQunescapeBytea decodes
    // it into a buffer libpq allocates, which must be released with PQfreemem.
    unsigned char* p = libpq().PQunescapeBytea(reinterpret_cast<const unsigned char*>(libpq().PQgetvalue(r_.get(), row, col)), &n);
    if (!p)
        return {};
    std::string out(reinterpret_cast<const char*>(p), n);
    libpq().PQfreemem(p);
    return out;
}

// The "\x" prefix marks PostgreSQL's hex input form for bytea; the digits that follow are lowerHex
// of the bytes.
std::string byteaHex(const std::string& bytes)
{
    return "\\x" + lowerHex(bytes);
}

namespace {

// libpq's message without its trailing line break and "FATAL:  " prefixes' doubled spaces.
std::string tidy(const char* text)
{
    // Example: "FATAL:  role \"op\" does not exist\n" loses its trailing break and one space of
    // the pair, giving "FATAL: role \"op\" does not exist". A break inside the text becomes "; ",
    // so the message fits on one line.
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    for (size_t p; (p = s.find('\n')) != std::string::npos;)
        s.replace(p, 1, "; ");
    // Each pass removes one space of the first pair found, so a run of any length ends as a single
    // space.
    for (size_t p; (p = s.find("  ")) != std::string::npos;)
        s.erase(p, 1);
    return s;
}

} // namespace

// `described` is set before any test, so a caller has something to name the database by even when
// the check fails.
bool PgConnection::check(const std::string& conninfo, std::string& described, PgError& error)
{
    described = "(строка подключения)";
    // A missing or incomplete libpq is reported as Unreachable, with the loader's reason as the
    // message.
    if (!libpq().loaded) {
        error = {PgFailure::Unreachable, "", libpq().error};
        return false;
    }
    char* err = nullptr;
    PQconninfoOption* opts = libpq().PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        error.failure = PgFailure::Conninfo;
        // libpq quotes the piece it could not take: that piece may be a password, so it is said
        // only of a string that names none.
        const bool secret = conninfo.find("pass") != std::string::npos || conninfo.find('@') != std::string::npos;
        error.message = "строка подключения к базе данных не разобрана" +
                        (secret || !err ? std::string() : " (" + tidy(err) + ")");
        if (err)
            libpq().PQfreemem(err);
        return false;
    }
    std::string name;
    bool password = false;
    // The outer loop runs over the wanted keys, so the description always has a fixed order:
    // "user=op dbname=floor host=db1" is described as "host=db1 dbname=floor user=op". Empty
    // values are skipped, so an empty password= does not count as a password.
    for (const char* wanted : {"service", "host", "hostaddr", "port", "dbname", "user", "password"})
        for (PQconninfoOption* o = opts; o->keyword; ++o) {
            if (!o->val || !*o->val || std::strcmp(o->keyword, wanted) != 0)
                continue;
            if (std::strcmp(wanted, "password") == 0)
                password = true;
            else
                name += (name.empty() ? "" : " ") + std::string(wanted) + "=" + o->val;
        }
    libpq().PQconninfoFree(opts);
    described = name.empty() ? "(параметры libpq по умолчанию)" : name;
    // A non-empty password is refused after the description is built, so the error can still name
    // the database without the secret.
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
        libpq().PQfinish(c_);
}

bool PgConnection::connected() const { return c_ && libpq().PQstatus(c_) == CONNECTION_OK; }

// check() runs first, so a string holding a password is refused before any of it reaches a server,
// and name_ already holds the parsed description if the connection then fails.
bool PgConnection::connect(const std::string& conninfo, PgError& error)
{
    if (!check(conninfo, name_, error))
        return false;
    // A previous connection is closed before a new one replaces it.
    if (c_)
        libpq().PQfinish(c_);
    // The string expanded (dbname may be a whole string or URI); a short wait for the server unless
    // the string sets its own; our name for the server's log.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    // With expand_dbname set to 1, libpq parses the dbname value as a whole connection string or
    // URI. Settings there override the two earlier keys, so connect_timeout=5 and
    // application_name=kestro-cli act only as defaults.
    const char* vals[] = {"5", "kestro-cli", conninfo.c_str(), nullptr};
    c_ = libpq().PQconnectdbParams(keys, vals, 1);
    // On success name_ is rebuilt from what libpq actually used (host, port, database, user),
    // which may differ from the string when defaults or a service file filled in the gaps.
    if (c_ && libpq().PQstatus(c_) == CONNECTION_OK) {
        std::string name;
        auto add = [&](const char* key, const char* val) {
            if (val && *val)
                name += (name.empty() ? "" : " ") + std::string(key) + "=" + val;
        };
        add("host", libpq().PQhost(c_));
        add("port", libpq().PQport(c_));
        add("dbname", libpq().PQdb(c_));
        add("user", libpq().PQuser(c_));
        name_ = name;
        PgError ignored;
        // Notices below warning level are silenced for the session; if the SET fails the
        // connection is still used.
        exec("SET client_min_messages = warning", ignored);
        return true;
    }
    const std::string message = c_ ? tidy(libpq().PQerrorMessage(c_)) : "нет памяти";
    // A server that answered names its refusal; otherwise none was reached.
    const bool answered = message.find("FATAL:") != std::string::npos || (c_ && libpq().PQconnectionNeedsPassword(c_));
    error.failure = answered ? PgFailure::Access : PgFailure::Unreachable;
    // The server asked for a password and none was sent, so the only place one could come from,
    // the password file, had none.
    if (c_ && libpq().PQconnectionNeedsPassword(c_) && !libpq().PQconnectionUsedPassword(c_))
        error.message = "сервер требует пароль, а в файле паролей (~/.pgpass или PGPASSFILE) его нет";
    else
        error.message = message;
    if (c_)
        libpq().PQfinish(c_);
    // Resetting c_ makes connected() false and makes every later exec fail at once as Unreachable.
    c_ = nullptr;
    return false;
}

bool PgConnection::exec(const std::string& sql, const std::vector<PgValue>& values, PgResult& result, PgError& error,
                        bool retry)
{
    // The loop runs a second time only after a lost connection was reset successfully with `retry`
    // set; every other path returns on the first pass.
    for (int attempt = 0;; ++attempt) {
        if (!c_) {
            error = {PgFailure::Unreachable, "", "нет соединения с базой данных"};
            return false;
        }
        // The pointers point into `values`, which must outlive the call; an empty optional becomes
        // a null pointer, which PQexecParams sends as SQL NULL.
        std::vector<const char*> params;
        for (const PgValue& v : values)
            params.push_back(v ? v->c_str() : nullptr);
        // Without values a script of several statements may run; with them, one statement.
        result = PgResult(params.empty()
                              ? libpq().PQexec(c_, sql.c_str())
                              : libpq().PQexecParams(c_, sql.c_str(), int(params.size()), nullptr, params.data(), nullptr,
                                             nullptr, 0));
        // Only a command or row result counts as success; any other status, such as one for COPY
        // or an empty query, is handled as a failure below.
        const ExecStatusType st = libpq().PQresultStatus(result.get());
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
            return true;
        // After a failed statement, CONNECTION_BAD means the connection itself is gone rather than
        // the statement being refused.
        if (libpq().PQstatus(c_) == CONNECTION_BAD) {
            if (retry && attempt == 0) {
                // PQreset reconnects with the same settings; the statement is sent again only if
                // that worked, which is why it must be harmless to repeat.
                libpq().PQreset(c_);
                if (libpq().PQstatus(c_) == CONNECTION_OK)
                    continue;
            }
            error = {PgFailure::Unreachable, "", "соединение с базой данных потеряно: " + tidy(libpq().PQerrorMessage(c_))};
            return false;
        }
        const char* state = libpq().PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
        error.sqlstate = state ? state : "";
        const char* primary = libpq().PQresultErrorField(result.get(), PG_DIAG_MESSAGE_PRIMARY);
        // The server's primary message is preferred; without one, the connection's own error text
        // is used.
        error.message = primary ? primary : tidy(libpq().PQerrorMessage(c_));
        // PostgreSQL's SQLSTATE 42501 (insufficient privilege) and class 28 (authorization) are
        // sorted as Access; 42P01 (undefined table), 3F000 (invalid schema name) and 42883
        // (undefined function) as Schema; any other code as Refused. rfind(..., 0) == 0 is a
        // prefix test.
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
