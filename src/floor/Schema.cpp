/*
 * Brings the floor database's schema up to the version this program's steps make, and checks that
 * it is there. initSchema first makes the kestro schema and its version table in a transaction of
 * their own, then runs each step in a separate transaction. Every one of those transactions first
 * takes the same transaction-level advisory lock and re-reads the recorded version, so two
 * concurrent inits apply each step only once. checkSchema only reads that version and compares it
 * with knownSchemaVersion.
 */
#include "floor/Schema.h"

#include <algorithm>

namespace kestro::floor {

int knownSchemaVersion()
{
    // The maximum rather than the last entry, so the array's order does not decide the result;
    // with no steps the result is 0.
    int v = 0;
    for (size_t i = 0; i < SchemaStepCount; ++i)
        v = std::max(v, SchemaSteps[i].version);
    return v;
}

namespace {

// The version the database is at: 0 when the table is empty or missing.
bool currentVersion(PgConnection& db, int& version, PgError& error)
{
    PgResult r;
    if (!db.exec("SELECT coalesce(max(version), 0) FROM kestro.schema_version", {}, r, error))
        return false;
    // coalesce makes the query return exactly one row, with 0 for an empty table; a missing table
    // fails the exec instead.
    version = std::stoi(r.text(0, 0));
    return true;
}

std::string newerSchema(int version)
{
    return "схема базы данных версии " + std::to_string(version) + " новее, чем знает эта программа (" +
           std::to_string(knownSchemaVersion()) + "): обновите kestro-cli";
}

} // namespace

bool initSchema(PgConnection& db, std::vector<std::string>& applied, int& version, PgError& error)
{
    // One db init at a time on this database: the others wait for its steps.
    const char* lock = "SELECT pg_advisory_xact_lock(7236454852431)";
    // The advisory lock is released at COMMIT or ROLLBACK, so it is held only while the schema and
    // version table are made and read.
    if (!db.exec("BEGIN", error) || !db.exec(lock, error) ||
        !db.exec("CREATE SCHEMA IF NOT EXISTS kestro", error) ||
        !db.exec("CREATE TABLE IF NOT EXISTS kestro.schema_version (version int PRIMARY KEY, name text NOT NULL, "
                 "applied_at timestamptz NOT NULL DEFAULT now())",
                 error) ||
        !currentVersion(db, version, error) || !db.exec("COMMIT", error)) {
        PgError ignored;
        db.exec("ROLLBACK", ignored);
        return false;
    }
    // A newer database is refused before any step runs, so nothing is written to it.
    if (version > knownSchemaVersion()) {
        error = {PgFailure::Schema, "", newerSchema(version)};
        return false;
    }
    for (size_t i = 0; i < SchemaStepCount; ++i) {
        const SchemaStep& step = SchemaSteps[i];
        PgResult r;
        int now = 0;
        // The version is read again under the lock: if another init applied this step meanwhile,
        // now >= step.version and only BEGIN and COMMIT run. The step's SQL and its version row
        // commit together or not at all.
        const bool ok = db.exec("BEGIN", error) && db.exec(lock, error) && currentVersion(db, now, error) &&
                        (now >= step.version ||
                         (db.exec(step.sql, error) &&
                          db.exec("INSERT INTO kestro.schema_version (version, name) VALUES ($1, $2)",
                                  {std::to_string(step.version), std::string(step.name)}, r, error))) &&
                        db.exec("COMMIT", error);
        if (!ok) {
            PgError ignored;
            db.exec("ROLLBACK", ignored);
            // The failing step's name is put before the reason; error.failure keeps the class exec
            // gave it.
            error.message = "шаг схемы " + std::string(step.name) + ": " + error.message;
            return false;
        }
        if (now < step.version)
            applied.push_back(step.name);
        // On return `version` is the highest version seen or applied, so it is correct even when
        // every step was skipped.
        version = std::max(now, step.version);
    }
    return true;
}

bool checkSchema(PgConnection& db, PgError& error)
{
    int version = 0;
    if (!currentVersion(db, version, error)) {
        // A Schema failure here is the version table or kestro schema being absent, so the message
        // points to db init.
        if (error.failure == PgFailure::Schema)
            error.message = "схема kestro не создана (kestro-cli db init): " + error.message;
        return false;
    }
    if (version == knownSchemaVersion())
        return true;
    error.failure = PgFailure::Schema;
    error.message = version > knownSchemaVersion()
                        ? newerSchema(version)
                        : "схема базы данных версии " + std::to_string(version) + ", программа ждёт " +
                              std::to_string(knownSchemaVersion()) + ": выполните kestro-cli db init";
    return false;
}

} // namespace kestro::floor
