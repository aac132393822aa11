// Accounts, credit balances and message counters in the shared database.
//
// The account table has one column per field of SMSUserRecord, taken from
// the user store's field table, so a field added to the record is added to
// the table by the next gateway that starts ("ADD COLUMN IF NOT EXISTS",
// under the migration lock). Texts are bytea like the id tables; the key is
// the lower-cased name. Every change of an account also counts up
// account_generation in the same statement, so a gateway re-reads the
// accounts only when one changed.
//
// A charge is one transaction of single-row statements, each with its limit
// in the WHERE clause (schema.cc); a refusal rolls the transaction back.
#include <cstring>
#include <string>

#include "bridges/sqlstore/schema.h"
#include "bridges/sqlstore/store.h"
#include "platform/text.h"
#include "userstore/account_fields.h"

namespace kel::sqlstore {
namespace {

using Param = PgSession::Param;
using userstore::accounts::Column;
using userstore::accounts::ColumnKind;
using userstore::accounts::kColumns;

// Names are cut to what UserName holds, less its terminator.
constexpr size_t kMaxName = sizeof(SMSUserRecord::UserName) - 1;
constexpr size_t kMaxAddresses = 4095;  // as an INI value

// The key is the name cut to kMaxName and lower-cased, so names that differ only in ASCII case
// share one row. A null name keys as empty.
Param Key(const char* name) { return Param{ToLowerAscii(CutTo(name ? name : "", kMaxName))}; }
Param Int(int64_t value) { return Param{std::to_string(value), false}; }

std::string Lower(const char* name) { return ToLowerAscii(name); }

const char* SqlType(ColumnKind kind) {
  return kind == ColumnKind::kText    ? "bytea NOT NULL DEFAULT ''::bytea"
         : kind == ColumnKind::kInt32 ? "integer NOT NULL DEFAULT 0"
                                      : "smallint NOT NULL DEFAULT 0";
}

std::string ColumnList() {
  std::string list;
  // Column names are the field names, lower-cased, in kColumns order; RecordParams and ReadRecord
  // follow the same order.
  for (const Column& c : kColumns) list += (list.empty() ? "" : ", ") + Lower(c.name);
  return list;
}

// Builds one statement that inserts or upserts the record and adds the number of rows written to
// account_generation, returning that number. With replace false, an existing name leaves both
// untouched and the result reads 0.
std::string PutSql(bool replace) {
  std::string sql =
      "WITH put AS (INSERT INTO account_records (name_key, " + ColumnList() + ") VALUES ($1";
  // $1 is the key, and column i of kColumns is parameter i + 2.
  int n = 2;
  for (const Column& c : kColumns) {
    (void)c;
    sql += ", $" + std::to_string(n++);
  }
  sql += ") ON CONFLICT (name_key) DO ";
  if (replace) {
    sql += "UPDATE SET ";
    for (const Column& c : kColumns) {
      // The address comparison finds the first column, which takes no leading comma.
      if (&c != &kColumns[0]) sql += ", ";
      sql += Lower(c.name) + " = EXCLUDED." + Lower(c.name);
    }
  } else {
    sql += "NOTHING";
  }
  return sql +
         " RETURNING 1) UPDATE account_generation SET n = n + (SELECT count(*) FROM put)"
         " WHERE id = 1 RETURNING (SELECT count(*) FROM put)";
}

std::vector<Param> RecordParams(const SMSUserRecord& r) {
  std::vector<Param> params{Key(r.UserName)};
  for (const Column& c : kColumns) {
    const char* field = userstore::accounts::FieldAt(r, c);
    if (c.kind == ColumnKind::kText) {
      // Text is taken up to its terminator but never beyond size - 1 octets, so a field without a
      // terminator is still bounded.
      params.push_back(Param{std::string(field, strnlen(field, c.size - 1))});
    } else if (c.kind == ColumnKind::kInt32) {
      int32_t value;
      // memcpy reads the int32 without assuming the field is aligned.
      memcpy(&value, field, sizeof value);
      params.push_back(Int(value));
    } else {
      // Other kinds are single octets read unsigned, so 0xFF is stored as 255.
      params.push_back(Int(static_cast<uint8_t>(*field)));
    }
  }
  return params;
}

void ReadRecord(const PgResult& r, int row, SMSUserRecord* out) {
  *out = SMSUserRecord{};
  int column = 0;
  for (const Column& c : kColumns) {
    char* field = userstore::accounts::FieldAt(out, c);
    if (c.kind == ColumnKind::kText) {
      std::string text = r.bytes(row, column);
      // Text stops at an embedded zero or at size - 1 octets, whichever comes first. find returns
      // npos when there is no zero, so min picks the limit.
      text = text.substr(0, std::min(text.find('\0'), c.size - 1));
      memcpy(field, text.data(), text.size());
    } else if (c.kind == ColumnKind::kInt32) {
      auto value = static_cast<int32_t>(ParseLeadingInt(r.text(row, column)));
      memcpy(field, &value, sizeof value);
    } else {
      *field = static_cast<char>(ParseLeadingInt(r.text(row, column)));
    }
    // Result columns come in kColumns order, the order in which ColumnList selects them.
    ++column;
  }
}

Status ReadGeneration(PgSession& s, Deadline deadline, int64_t* generation) {
  PgResult r;
  Status st = s.RunPrepared("account_generation", {}, deadline, &r);
  // No row reads as generation 0.
  if (st.ok() && generation) *generation = r.rows() ? ParseLeadingInt(r.text(0, 0)) : 0;
  return st;
}

// The end of a charge's transaction: COMMIT when it went through, else
// ROLLBACK; a refusal is an answer, not a failure of the store.
Status Finish(PgSession& s, Deadline deadline, Status st, bool commit) {
  // A failed statement is returned without sending COMMIT or ROLLBACK.
  if (!st.ok()) return st;
  return s.Command(commit ? "COMMIT" : "ROLLBACK", deadline);
}

bool Given(const char* name) { return name != nullptr && *name != '\0'; }

}  // namespace

Status MigrateAccountTable(PgSession& s, Deadline deadline) {
  std::string sql;
  // Every column is added with IF NOT EXISTS, so running the migration again on an up-to-date
  // table changes nothing.
  for (const Column& c : kColumns)
    sql += "ALTER TABLE account_records ADD COLUMN IF NOT EXISTS " + Lower(c.name) + " " +
           SqlType(c.kind) + ";";
  return MigrateWith(s, deadline, sql);
}

Status PrepareAccountStatements(PgSession& s, Deadline deadline) {
  Status st =
      s.Prepare("account_list", "SELECT " + ColumnList() + " FROM account_records", 0, deadline);
  // One parameter per column, plus the key.
  int params = static_cast<int>(std::size(kColumns)) + 1;
  if (st.ok()) st = s.Prepare("account_put", PutSql(true), params, deadline);
  if (st.ok()) st = s.Prepare("account_put_new", PutSql(false), params, deadline);
  return st;
}

int AccountList(SqlAccountVisitor each, void* context, int64_t* generation) {
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool*) {
    // One snapshot for the counter and the rows.
    Status st = s.Command("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", deadline);
    int64_t seen = 0;
    // The counter is read in the same snapshot as the rows, so a caller can compare it with
    // AccountGeneration later and re-read only after a change.
    if (st.ok()) st = ReadGeneration(s, deadline, &seen);
    PgResult r;
    if (st.ok()) st = s.RunPrepared("account_list", {}, deadline, &r);
    if (st.ok()) st = s.Command("COMMIT", deadline);
    if (!st.ok()) return st;
    for (int row = 0; row < r.rows(); ++row) {
      SMSUserRecord record;
      ReadRecord(r, row, &record);
      // Rows are visited after COMMIT, so a visitor never runs inside the transaction.
      if (each) each(context, &record);
    }
    if (generation) *generation = seen;
    *result = 1;
    return st;
  });
}

int AccountGeneration(int64_t* generation) {
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool*) {
    *result = 1;
    return ReadGeneration(s, deadline, generation);
  });
}

int AccountPut(const SMSUserRecord* record, bool replace) {
  // A record without a name is refused before any database work.
  if (record == nullptr || !Given(record->UserName)) return 0;
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool*) {
    PgResult r;
    Status st = s.RunPrepared(replace ? "account_put" : "account_put_new", RecordParams(*record),
                              deadline, &r);
    *result = st.ok() && r.rows() && ParseLeadingInt(r.text(0, 0)) > 0 ? 1 : 0;
    return st;
  });
}

int AccountDelete(const char* name) {
  if (!Given(name)) return 0;
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool*) {
    PgResult r;
    Status st = s.RunPrepared("account_delete", {Key(name)}, deadline, &r);
    *result = st.ok() && r.rows() && ParseLeadingInt(r.text(0, 0)) > 0 ? 1 : 0;
    return st;
  });
}

int AccountCharge(const char* account, int32_t count, int32_t day, int64_t day_limit, int32_t month,
                  int64_t month_limit, bool force, int64_t* balance) {
  if (balance) *balance = -1;
  // A negative count is refused and returns 0, with *balance left at -1.
  if (!Given(account) || count < 0) return 0;
  // A forced charge passes -1 as both limits to the day and month statements.
  if (force) day_limit = month_limit = -1;
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool* retryable) {
    Status st = s.Command("BEGIN", deadline);
    if (!st.ok()) return st;  // nothing sent that counts: a fresh session may try
    *retryable = false;
    PgResult r;
    st = s.RunPrepared("charge_day", {Key(account), Int(day), Int(count), Int(day_limit)}, deadline,
                       &r);
    // No row back means the day statement refused the charge. The transaction is rolled back, and
    // the result names the limit.
    if (st.ok() && r.rows() == 0) {
      *result = SQLSTORE_OVER_DAY_LIMIT;
      return Finish(s, deadline, st, false);
    }
    if (st.ok())
      st = s.RunPrepared("charge_month", {Key(account), Int(month), Int(count), Int(month_limit)},
                         deadline, &r);
    if (st.ok() && r.rows() == 0) {
      *result = SQLSTORE_OVER_MONTH_LIMIT;
      return Finish(s, deadline, st, false);
    }
    if (st.ok())
      st = s.RunPrepared(force ? "force_credit" : "take_credit", {Key(account), Int(count)},
                         deadline, &r);
    if (st.ok() && r.rows() == 0) {
      // Nothing taken: either there is no balance (nothing to take) or it
      // holds fewer than `count`.
      st = s.RunPrepared("get_credit", {Key(account)}, deadline, &r);
      // When there is no balance row, the charge is committed as SQLSTORE_CHARGED and *balance
      // stays -1.
      if (st.ok() && r.rows() > 0) {
        *result = SQLSTORE_OVER_CREDIT;
        return Finish(s, deadline, st, false);
      }
    } else if (st.ok() && balance) {
      *balance = ParseLeadingInt(r.text(0, 0));
    }
    *result = SQLSTORE_CHARGED;
    // The day counter, the month counter and the credit change are committed in one transaction.
    return Finish(s, deadline, st, true);
  });
}

int AccountRefund(const char* account, int32_t count, int32_t day, int32_t month, bool credits) {
  // Zero and negative counts refund nothing and return 0.
  if (!Given(account) || count <= 0) return 0;
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool* retryable) {
    Status st = s.Command("BEGIN", deadline);
    if (!st.ok()) return st;
    *retryable = false;
    // The counters for the given day and month are counted back, and the credit only when credits
    // is set, all in one transaction.
    st = s.RunPrepared("refund_day", {Key(account), Int(day), Int(count)}, deadline, nullptr);
    if (st.ok())
      st = s.RunPrepared("refund_month", {Key(account), Int(month), Int(count)}, deadline, nullptr);
    if (st.ok() && credits)
      st = s.RunPrepared("refund_credit", {Key(account), Int(count)}, deadline, nullptr);
    *result = 1;
    return Finish(s, deadline, st, true);
  });
}

int AccountCredits(const char* account, int64_t* balance) {
  if (balance) *balance = 0;
  if (!Given(account)) return 0;
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool*) {
    PgResult r;
    Status st = s.RunPrepared("get_credit", {Key(account)}, deadline, &r);
    // An account with no balance row returns 0, with *balance at 0.
    if (st.ok() && r.rows() > 0) {
      if (balance) *balance = ParseLeadingInt(r.text(0, 0));
      *result = 1;
    }
    return st;
  });
}

int AccountAddCredits(const char* account, int64_t amount, bool only_new, int64_t* balance) {
  if (balance) *balance = 0;
  if (!Given(account)) return 0;
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool* retryable) {
    // BEGIN finds a dead pooled session before anything is added.
    Status st = s.Command("BEGIN", deadline);
    if (!st.ok()) return st;
    *retryable = false;  // adding twice would add twice
    PgResult r;
    // init_credit runs for only_new and add_credit otherwise. With no row back the result stays 0,
    // but the transaction is still committed.
    st = s.RunPrepared(only_new ? "init_credit" : "add_credit", {Key(account), Int(amount)},
                       deadline, &r);
    if (st.ok() && r.rows() > 0) {
      if (balance) *balance = ParseLeadingInt(r.text(0, 0));
      *result = 1;
    }
    return Finish(s, deadline, st, true);
  });
}

int AccountUsage(const char* account, int32_t day, int32_t month, int64_t* today,
                 int64_t* month_total) {
  if (today) *today = 0;
  if (month_total) *month_total = 0;
  if (!Given(account)) return 0;
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool*) {
    PgResult r;
    Status st = s.RunPrepared("usage", {Key(account), Int(day), Int(month)}, deadline, &r);
    if (st.ok() && r.rows() > 0) {
      if (today) *today = ParseLeadingInt(r.text(0, 0));
      // The usage row holds today's count in column 0 and the month's total in column 1.
      if (month_total) *month_total = ParseLeadingInt(r.text(0, 1));
      *result = 1;
    }
    return st;
  });
}

int RoutingList(SqlRouteVisitor each, void* context) {
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool*) {
    PgResult r;
    Status st = s.RunPrepared("route_list", {}, deadline, &r);
    if (!st.ok()) return st;
    for (int row = 0; row < r.rows(); ++row) {
      // Both columns are bytea. They are read as raw octets and passed on as C strings, so an
      // embedded zero cuts them short for the visitor.
      std::string user = r.bytes(row, 0), addresses = r.bytes(row, 1);
      if (each) each(context, user.c_str(), addresses.c_str());
    }
    *result = 1;
    return st;
  });
}

int RoutingSet(const char* account, const char* addresses, bool replace) {
  if (!Given(account)) return 0;
  return RunOp([&](PgSession& s, Deadline deadline, int* result, bool*) {
    PgResult r;
    // A null addresses deletes the account's route. Otherwise route_set or route_set_new runs with
    // the key, the account name cut to kMaxName in its own case, and the addresses cut to
    // kMaxAddresses.
    Status st = addresses == nullptr
                    ? s.RunPrepared("route_delete", {Key(account)}, deadline, &r)
                    : s.RunPrepared(replace ? "route_set" : "route_set_new",
                                    {Key(account), Param{std::string(CutTo(account, kMaxName))},
                                     Param{std::string(CutTo(addresses, kMaxAddresses))}},
                                    deadline, &r);
    *result = st.ok() && r.rows() > 0 ? 1 : 0;
    return st;
  });
}

}  // namespace kel::sqlstore
