// The C entry points of sqlstore.h; no exception crosses them.
#include "bridges/sqlstore/sqlstore.h"
#include "bridges/sqlstore/store.h"

namespace {

// Runs body and returns its result, or returns failed if body throws anything. Because the
// function is noexcept, no exception can unwind into the C caller. R comes from failed, so each
// body's result is converted to int.
template <class R, class F>
R NoThrow(R failed, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return failed;
  }
}

}  // namespace

namespace ss = kel::sqlstore;

extern "C" {

SQLSTORE_API int sqlStoreOpen(const char* conninfo, const char* password, SqlStoreLogCallback log) {
  return NoThrow(0, [&] {
    // A null or empty connection string is refused with 0 before anything is opened. A null
    // password is passed on as an empty string.
    if (conninfo == nullptr || *conninfo == '\0') return 0;
    return ss::Open(ss::ReadSettings(conninfo, password ? password : ""), log) ? 1 : 0;
  });
}

SQLSTORE_API int sqlStoreAvailable(void) { return ss::Available() ? 1 : 0; }

SQLSTORE_API int sqlSMSCMessageIdAdd(const char* connection, const char* smsc_id,
                                     const char* gateway_id, const char* account,
                                     const char* sender, const char* recipient) {
  // A thrown exception reads as 0 here, as in the open and MMS add calls. The lookups and the
  // calls below report an exception as -1.
  return NoThrow(
      0, [&] { return ss::AddSmsc(connection, smsc_id, gateway_id, account, sender, recipient); });
}

SQLSTORE_API int sqlSMSCMessageIdGet(const char* connection, const char* smsc_id, char* gateway_id,
                                     char* account, char* sender, char* recipient,
                                     SMSDateTime* submit_time) {
  // gateway_id, account, sender, recipient and submit_time are output buffers that GetSmsc fills.
  return NoThrow(-1, [&] {
    return ss::GetSmsc(connection, smsc_id, gateway_id, account, sender, recipient, submit_time);
  });
}

SQLSTORE_API int sqlMMSMessageIdAdd(const char* mms_message_id, const char* gateway_id,
                                    const char* vasp) {
  return NoThrow(0, [&] { return ss::AddMms(mms_message_id, gateway_id, vasp); });
}

SQLSTORE_API int sqlMMSMessageIdGet(const char* mms_message_id, char* gateway_id, char* vasp) {
  return NoThrow(-1, [&] { return ss::GetMms(mms_message_id, gateway_id, vasp); });
}

// count records are read from changes; out and context are passed through unchanged.
SQLSTORE_API int sqlMessageStatusApply(const SqlStatusRecord* changes, unsigned count,
                                       SqlStatusOut out, void* context) {
  return NoThrow(-1, [&] { return ss::ApplyStatus(changes, count, out, context); });
}

SQLSTORE_API int sqlMessageStatusGet(const char* id, SqlStatusOut out, void* context) {
  return NoThrow(-1, [&] { return ss::GetStatus(id, out, context); });
}

SQLSTORE_API int sqlMessageStatusSearch(const SqlStatusQuery* query, SqlStatusOut out,
                                        void* context) {
  return NoThrow(-1, [&] { return ss::SearchStatus(query, out, context); });
}

SQLSTORE_API int sqlAccountList(SqlAccountVisitor each, void* context, int64_t* generation) {
  return NoThrow(-1, [&] { return ss::AccountList(each, context, generation); });
}

SQLSTORE_API int sqlAccountGeneration(int64_t* generation) {
  return NoThrow(-1, [&] { return ss::AccountGeneration(generation); });
}

// C int flags become bool, so any non-zero replace counts as true. force, credits and only_new
// below are converted the same way.
SQLSTORE_API int sqlAccountPut(const SMSUserRecord* record, int replace) {
  return NoThrow(-1, [&] { return ss::AccountPut(record, replace != 0); });
}

SQLSTORE_API int sqlAccountDelete(const char* name) {
  return NoThrow(-1, [&] { return ss::AccountDelete(name); });
}

SQLSTORE_API int sqlAccountCharge(const char* account, int32_t count, int32_t day,
                                  int64_t day_limit, int32_t month, int64_t month_limit, int force,
                                  int64_t* balance) {
  return NoThrow(-1, [&] {
    return ss::AccountCharge(account, count, day, day_limit, month, month_limit, force != 0,
                             balance);
  });
}

SQLSTORE_API int sqlAccountRefund(const char* account, int32_t count, int32_t day, int32_t month,
                                  int credits) {
  return NoThrow(-1, [&] { return ss::AccountRefund(account, count, day, month, credits != 0); });
}

// balance is an out-parameter handed straight to AccountCredits. When an exception is caught, this
// wrapper returns -1 and does not touch balance.
SQLSTORE_API int sqlAccountCredits(const char* account, int64_t* balance) {
  return NoThrow(-1, [&] { return ss::AccountCredits(account, balance); });
}

SQLSTORE_API int sqlAccountAddCredits(const char* account, int64_t amount, int only_new,
                                      int64_t* balance) {
  return NoThrow(-1,
                 [&] { return ss::AccountAddCredits(account, amount, only_new != 0, balance); });
}

SQLSTORE_API int sqlAccountUsage(const char* account, int32_t day, int32_t month, int64_t* today,
                                 int64_t* month_total) {
  return NoThrow(-1, [&] { return ss::AccountUsage(account, day, month, today, month_total); });
}

SQLSTORE_API int sqlRoutingList(SqlRouteVisitor each, void* context) {
  return NoThrow(-1, [&] { return ss::RoutingList(each, context); });
}

SQLSTORE_API int sqlRoutingSet(const char* account, const char* addresses, int replace) {
  return NoThrow(-1, [&] { return ss::RoutingSet(account, addresses, replace != 0); });
}

// CloseAll returns nothing, so the lambda returns 0 to give NoThrow an int result, which is then
// dropped. Any exception is swallowed.
SQLSTORE_API void sqlSMSCMessageIdCloseAll(void) {
  NoThrow(0, [] {
    ss::CloseAll();
    return 0;
  });
}

}  // extern "C"
