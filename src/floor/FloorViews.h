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

} // namespace kestro
