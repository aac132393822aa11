// The database schema as numbered migrations, and the prepared statements,
// declared once as data.
//
// A new connection brings the schema up to date once per process: under a
// transaction-scoped advisory lock (so two nodes starting together take
// turns) it applies, in order, every migration above the highest version in
// kel_schema_version, recording each. Migrations are only ever appended.
#pragma once

#include <span>
#include <string>

#include "bridges/sqlstore/pg_session.h"

namespace kel::sqlstore {

struct Migration {
  int version;
  const char* sql;
};

struct PreparedSql {
  const char* name;
  int params;
  const char* sql;
};

std::span<const Migration> Migrations();
std::span<const PreparedSql> Statements();

// Applies the missing migrations; the schema version reached in *version.
Status Migrate(PgSession& s, Deadline deadline, int* version);
// Runs `sql` (several commands) in one transaction under the migration lock.
Status MigrateWith(PgSession& s, Deadline deadline, const std::string& sql);
// Prepares every statement of Statements() on the session.
Status PrepareAll(PgSession& s, Deadline deadline);

}  // namespace kel::sqlstore
