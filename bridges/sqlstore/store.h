// The store behind the C exports: settings, the connection pool, the
// one-second back-off after a failure, and the four operations.
#pragma once

#include <functional>
#include <string>

#include "bridges/sqlstore/pg_session.h"
#include "bridges/sqlstore/sqlstore.h"

namespace kel::sqlstore {

struct StoreSettings {
  std::string conninfo;
  std::string password;
  int timeout_ms = 2000;
  int retain_days = 15;
  bool synchronous_commit = false;
};

// Reads the [RELAYCFG] keys named in sqlstore.h.
StoreSettings ReadSettings(const std::string& conninfo, const std::string& password);

bool Open(const StoreSettings& settings, SqlStoreLogCallback log);
bool Available();
int AddSmsc(const char* connection, const char* smsc_id, const char* gateway_id,
            const char* account, const char* sender, const char* recipient);
int GetSmsc(const char* connection, const char* smsc_id, char* gateway_id, char* account,
            char* sender, char* recipient, SMSDateTime* submit_time);
int AddMms(const char* message_id, const char* gateway_id, const char* vasp);
int GetMms(const char* message_id, char* gateway_id, char* vasp);
int ApplyStatus(const SqlStatusRecord* changes, unsigned count, SqlStatusOut out, void* context);
int GetStatus(const char* id, SqlStatusOut out, void* context);
int SearchStatus(const SqlStatusQuery* query, SqlStatusOut out, void* context);
void CloseAll();

// One unit of work on a leased session: sets *result (1 / 0) and returns
// how the exchange went. A session that fails is dropped and the store is
// unavailable for a second. When a pooled session turns out to be dead the
// op runs once more on a fresh one, unless it cleared *retryable (it sent
// something that must not be done twice).
using StoreOp = std::function<Status(PgSession&, Deadline, int* result, bool* retryable)>;
// 1 / 0 as the op answered, -1 unavailable.
int RunOp(const StoreOp& op);

// The account table (one column per account field) is brought up to the
// field table, and its statements prepared, on every fresh session
// (accounts.cc).
Status MigrateAccountTable(PgSession& s, Deadline deadline);
Status PrepareAccountStatements(PgSession& s, Deadline deadline);

// The account calls of sqlstore.h (accounts.cc).
int AccountList(SqlAccountVisitor each, void* context, int64_t* generation);
int AccountGeneration(int64_t* generation);
int AccountPut(const SMSUserRecord* record, bool replace);
int AccountDelete(const char* name);
int AccountCharge(const char* account, int32_t count, int32_t day, int64_t day_limit, int32_t month,
                  int64_t month_limit, bool force, int64_t* balance);
int AccountRefund(const char* account, int32_t count, int32_t day, int32_t month, bool credits);
int AccountCredits(const char* account, int64_t* balance);
int AccountAddCredits(const char* account, int64_t amount, bool only_new, int64_t* balance);
int RoutingList(SqlRouteVisitor each, void* context);
int RoutingSet(const char* account, const char* addresses, bool replace);
int AccountUsage(const char* account, int32_t day, int32_t month, int64_t* today,
                 int64_t* month_total);

}  // namespace kel::sqlstore
