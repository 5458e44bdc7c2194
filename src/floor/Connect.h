// kestro-cli's connection to the floor's database, as every floor command makes it: the
// connection string from --database or KESTRO_DATABASE, failures said on the error stream with the
// database's name (never its password) and the exit status for them.
#pragma once
#include "cli/Commands.h"
#include "floor/Pg.h"

#include <functional>
#include <iosfwd>
#include <string>

namespace kestro {

// "kestro-cli: база данных NAME: reason" (and `tail`) on `err`; the exit status for the failure.
int sayFloorError(std::ostream& err, const std::string& name, const floor::PgError& e, const std::string& tail = "");

// The request's database connected; 0, or the exit status with the message said. With
// `unreachable`, a server out of reach is left to the caller: its error there, nothing said.
int openFloorDatabase(const Request& r, floor::PgConnection& db, std::string& name, std::ostream& err,
                      floor::PgError* unreachable = nullptr, const std::string& tail = "");

// Connected, and its schema the one this program knows; 0, or the status with the message said.
int openCheckedFloorDatabase(const Request& r, floor::PgConnection& db, std::string& name, std::ostream& err);

// A job's name as the database keeps it: letters, digits, '.', '_', '-', a letter or digit first.
bool validJobName(const std::string& name);

std::string sha256Of(const std::string& bytes);

// `body` in one transaction: rolled back when it fails.
bool transaction(floor::PgConnection& db, floor::PgError& e, const std::function<bool()>& body);

} // namespace kestro
