#include "bridges/sqlstore/schema.h"

#include <array>
#include <string>

namespace kel::sqlstore {
namespace {

// Any constant shared by every node: the key of the migration lock.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(4919231377)";

constexpr std::array kMigrations{
    Migration{1,
              "CREATE TABLE smsc_message_ids ("
              " connection bytea NOT NULL, smsc_id bytea NOT NULL,"
              " gateway_id bytea NOT NULL, account bytea NOT NULL,"
              " sender bytea NOT NULL, recipient bytea NOT NULL,"
              " created_at timestamptz NOT NULL DEFAULT now(),"
              " PRIMARY KEY (connection, smsc_id));"
              "CREATE INDEX smsc_message_ids_created ON smsc_message_ids (created_at)"},
    Migration{2,
              "CREATE TABLE mms_message_ids ("
              " message_id bytea PRIMARY KEY, gateway_id bytea NOT NULL, vasp bytea NOT NULL,"
              " created_at timestamptz NOT NULL DEFAULT now());"
              "CREATE INDEX mms_message_ids_created ON mms_message_ids (created_at)"},
};

// $n parameters only; the retention in days is a parameter too. Texts are
// bytea: the gateway's texts are 8-bit in any code page, and a byte sequence
// the database's encoding rejects must never make an id unstorable.
constexpr std::array kStatements{
    PreparedSql{"add_smsc", 6,
                "INSERT INTO smsc_message_ids"
                " (connection, smsc_id, gateway_id, account, sender, recipient)"
                " VALUES ($1, $2, $3, $4, $5, $6)"
                " ON CONFLICT (connection, smsc_id) DO UPDATE SET"
                " gateway_id = EXCLUDED.gateway_id, account = EXCLUDED.account,"
                " sender = EXCLUDED.sender, recipient = EXCLUDED.recipient, created_at = now()"},
    PreparedSql{"get_smsc", 3,
                "SELECT gateway_id, account, sender, recipient,"
                " (extract(epoch FROM created_at) * 1000)::bigint"
                " FROM smsc_message_ids WHERE connection = $1 AND smsc_id = $2"
                " AND created_at >= now() - make_interval(days => $3::int)"},
    PreparedSql{"purge_smsc", 1,
                "DELETE FROM smsc_message_ids"
                " WHERE created_at < now() - make_interval(days => $1::int)"},
    PreparedSql{"add_mms", 3,
                "INSERT INTO mms_message_ids (message_id, gateway_id, vasp) VALUES ($1, $2, $3)"
                " ON CONFLICT (message_id) DO UPDATE SET gateway_id = EXCLUDED.gateway_id,"
                " vasp = EXCLUDED.vasp, created_at = now()"},
    PreparedSql{"get_mms", 2,
                "SELECT gateway_id, vasp FROM mms_message_ids WHERE message_id = $1"
                " AND created_at >= now() - make_interval(days => $2::int)"},
    PreparedSql{"purge_mms", 1,
                "DELETE FROM mms_message_ids"
                " WHERE created_at < now() - make_interval(days => $1::int)"},
};

Status RunInTransaction(PgSession& s, Deadline deadline, int* version) {
  Status st = s.Command(kMigrationLock, deadline);
  if (st.ok())
    st = s.Command(
        "CREATE TABLE IF NOT EXISTS kel_schema_version ("
        " version integer PRIMARY KEY, applied_at timestamptz NOT NULL DEFAULT now())",
        deadline);
  if (!st.ok()) return st;
  st = s.Prepare("schema_version", "SELECT coalesce(max(version), 0) FROM kel_schema_version", 0,
                 deadline);
  PgResult r;
  if (st.ok()) st = s.RunPrepared("schema_version", {}, deadline, &r);
  if (!st.ok()) return st;
  *version = r.rows() ? std::stoi(r.text(0, 0)) : 0;
  for (const Migration& m : kMigrations) {
    if (m.version <= *version) continue;
    st = s.Command(m.sql, deadline);
    if (st.ok())
      st = s.Command(
          "INSERT INTO kel_schema_version (version) VALUES (" + std::to_string(m.version) + ")",
          deadline);
    if (!st.ok()) return st;
    *version = m.version;
  }
  return Status::Ok();
}

}  // namespace

std::span<const Migration> Migrations() { return kMigrations; }
std::span<const PreparedSql> Statements() { return kStatements; }

Status Migrate(PgSession& s, Deadline deadline, int* version) {
  Status st = s.Command("BEGIN", deadline);
  if (!st.ok()) return st;
  st = RunInTransaction(s, deadline, version);
  if (!st.ok()) {
    if (s.connected()) (void)s.Command("ROLLBACK", deadline);
    return st;
  }
  return s.Command("COMMIT", deadline);
}

Status PrepareAll(PgSession& s, Deadline deadline) {
  for (const PreparedSql& p : kStatements) {
    Status st = s.Prepare(p.name, p.sql, p.params, deadline);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

}  // namespace kel::sqlstore
