// What a supervisor looks at, read from the floor database's views (schema step 090-views.sql).
#pragma once
#include "cli/Commands.h"
#include "cli/FloorReport.h"
#include "floor/Pg.h"

#include <iosfwd>
#include <string>

namespace kestro {

namespace floor {
// Every view in one read-only snapshot; false with `error`.
bool readFloorReport(PgConnection& db, FloorReport& report, PgError& error);
} // namespace floor

// The request's database (--database, else KESTRO_DATABASE) connected; 0, or the exit status with
// the message said on `err` (naming the database, never its password).
int openFloorDatabase(const Request& r, floor::PgConnection& db, std::string& name, std::ostream& err);
// "kestro-cli: база данных NAME: reason" on `err`; the exit status for the failure.
int sayFloorError(std::ostream& err, const std::string& name, const floor::PgError& e);

} // namespace kestro
