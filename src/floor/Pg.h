// libpq behind a small class of our own: a connection named by a libpq connection string, URI or
// service name, statements with their values passed apart from the SQL text, and each failure
// sorted into what the operator can do about it. A password is never taken from the connection
// string (libpq's password file holds it) and never appears in a message.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace kestro::floor {

// Why a database step failed.
enum class PgFailure {
    None,
    Conninfo,    // the connection string is malformed or holds a password
    Unreachable, // no server answered (or the connection was lost)
    Access,      // the server refused: a wrong password, no such role or database, no permission
    Schema,      // no schema, or one at another version
    Refused,     // the statement was refused (a rule of the schema)
};

// A statement's values: text, or SQL NULL.
using PgValue = std::optional<std::string>;

class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* r);
    int rows() const;
    bool null(int row, int col) const;
    std::string text(int row, int col) const;
    std::string bytes(int row, int col) const; // a bytea column, as its bytes
    pg_result* get() const { return r_.get(); }

private:
    std::shared_ptr<pg_result> r_;
};

struct PgError {
    PgFailure failure = PgFailure::None;
    std::string sqlstate; // the server's code, when it answered
    std::string message;  // the reason, in the server's words or ours
};

class PgConnection {
public:
    // Checks the string: false with `error` (Conninfo) when libpq cannot parse it or it names a
    // password. `described` names the database by host, port, dbname, user or service.
    static bool check(const std::string& conninfo, std::string& described, PgError& error);

    PgConnection() = default;
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects (5 s at most unless the string says otherwise); false with `error`.
    bool connect(const std::string& conninfo, PgError& error);
    bool connected() const;
    // The database as messages name it: "host=... port=... dbname=... user=..." (never a password).
    const std::string& name() const { return name_; }

    // One statement, its $1.. values passed apart. false with `error`; a lost connection is tried
    // again once when `retry` (the statement must be harmless to repeat).
    bool exec(const std::string& sql, const std::vector<PgValue>& values, PgResult& result, PgError& error,
              bool retry = false);
    bool exec(const std::string& sql, PgError& error)
    {
        PgResult r;
        return exec(sql, {}, r, error);
    }

private:
    pg_conn* c_ = nullptr;
    std::string name_;
};

// Hex for a bytea value.
std::string byteaHex(const std::string& bytes);

} // namespace kestro::floor
