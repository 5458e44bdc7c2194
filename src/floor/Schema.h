// The floor database's schema: numbered steps applied in order, each in its own transaction and
// recorded in kestro.schema_version; a database at a newer version than this program knows is
// left alone.
#pragma once
#include "floor/Pg.h"

#include <cstddef>
#include <string>

namespace kestro::floor {

struct SchemaStep {
    int version;
    const char* name;
    const char* sql;
};
extern const SchemaStep SchemaSteps[];
extern const size_t SchemaStepCount;

// The version this program's steps make.
int knownSchemaVersion();

// Creates or brings up to date the schema (idempotent). `applied`: the steps run now. false with
// `error`: a newer schema (Schema), no permission (Access), a lost server.
bool initSchema(PgConnection& db, std::vector<std::string>& applied, int& version, PgError& error);

// The schema is there at this program's version; false with `error` (Schema) otherwise.
bool checkSchema(PgConnection& db, PgError& error);

} // namespace kestro::floor
