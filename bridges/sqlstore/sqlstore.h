/* libsqlstore.so: the SMSC message-id store, the MMS id store and the
 * accounts with their credits and message counters, in a PostgreSQL database
 * shared by several gateways, over libpq.
 *
 * The service binds it by name when "SQLStoreConnection" in [RELAYCFG] holds
 * a libpq connection string (key/value or URI form) and registers the SMSC
 * calls with the user store, so every id any node records resolves on every
 * node. The password comes from the connection string, from
 * "SQLStorePassword" given to sqlStoreOpen(), or from libpq's password file
 * (~/.pgpass or $PGPASSFILE); it never appears in a log line: connection
 * strings are logged with the password masked.
 *
 * The schema is created on first use and kept by numbered migrations, applied
 * under an advisory lock so that nodes starting together do not race. All
 * SQL is prepared once per connection; values are only ever bound as
 * parameters. Connection names compare ignoring case (stored lower-cased).
 * Records older than "SMPPDataRetainDays" (0 or empty: 15) are invisible and
 * deleted at most once an hour.
 *
 * Every call is bounded by "SQLStoreTimeout" seconds of [RELAYCFG] (0 or
 * empty: 2): connecting, sending and waiting for the answer. A call that
 * fails or runs out of time drops its connection and makes the store
 * unavailable for one second, so callers fall back to their local store at
 * once instead of each waiting out the timeout. The change of state is
 * reported through the log callback once ("SQL store unavailable: ...",
 * "SQL store available again").
 *
 * Results: adds return 1 when stored, 0 when not; look-ups return 1 found,
 * 0 not found, -1 unavailable. Output buffers are SQLSTORE_TEXT_SIZE bytes.
 * Thread-safe: each call leases one pooled connection. No exception crosses
 * the C boundary. */
#ifndef KEL_SQLSTORE_H
#define KEL_SQLSTORE_H

#include "userstore/userstore.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SQLSTORE_API __attribute__((visibility("default")))
#define SQLSTORE_TEXT_SIZE US_ID_SIZE

#define SQLSTORE_INFO 0
#define SQLSTORE_WARNING 1
#define SQLSTORE_ERROR 2
typedef void (*SqlStoreLogCallback)(int severity, const char* line);

/* Takes the connection string (and a password, null or empty for none) and
 * the log callback. Non-zero when the string parses; the database need not
 * be reachable yet. Call once before any other call. */
SQLSTORE_API int sqlStoreOpen(const char* conninfo, const char* password, SqlStoreLogCallback log);
/* Non-zero while the store is reachable (as of the last call). */
SQLSTORE_API int sqlStoreAvailable(void);

SQLSTORE_API int sqlSMSCMessageIdAdd(const char* connection, const char* smsc_id,
                                     const char* gateway_id, const char* account,
                                     const char* sender, const char* recipient);
SQLSTORE_API int sqlSMSCMessageIdGet(const char* connection, const char* smsc_id, char* gateway_id,
                                     char* account, char* sender, char* recipient,
                                     SMSDateTime* submit_time);

/* MMS ids: the Message-ID an MMSC gave a submitted MMS -> the gateway's id
 * and the VASP that sent it, for routing delivery and read reports. */
SQLSTORE_API int sqlMMSMessageIdAdd(const char* mms_message_id, const char* gateway_id,
                                    const char* vasp);
SQLSTORE_API int sqlMMSMessageIdGet(const char* mms_message_id, char* gateway_id, char* vasp);

/* Message status records (the shape and merge rules of the user store's
 * status_store.h; texts are NUL-terminated, never null). Apply stores the
 * changes in one transaction and calls `out` with each change's record as
 * it then stands (null for an update_only change whose record does not
 * exist); the record lives only during the call. Get calls `out` (index 0)
 * with the record when found. Results: 1 done / found, 0 not found (Get),
 * -1 unavailable (nothing stored). */
typedef struct SqlStatusRecord {
  const char* id;
  const char* account;
  const char* recipient;
  const char* sender;
  const char* state;
  int state_rank;
  int64_t submitted_at, sent_at, done_at;
  const char* smsc_message_id;
  const char* connection;
  const char* error;
  const char* reference;
  const char* receipt_url;
  const char* report_url;
  int report_mask;
  int update_only;
} SqlStatusRecord;
typedef void (*SqlStatusOut)(void* context, unsigned index, const SqlStatusRecord* record);
SQLSTORE_API int sqlMessageStatusApply(const SqlStatusRecord* changes, unsigned count,
                                       SqlStatusOut out, void* context);
SQLSTORE_API int sqlMessageStatusGet(const char* id, SqlStatusOut out, void* context);
/* A search of the status records, newest first (submission time, then id,
 * descending). Every non-empty text and non-zero time narrows it: `id`,
 * `account` and `state` exactly, `from` and `to` (Unix seconds, inclusive)
 * the submission time, and `phone` the recipient or the sender, exactly or,
 * ending in '*', by its prefix. Records older than the store keeps are not
 * found. At most `limit` records (at most 1000) after skipping `offset`
 * go to `out`, numbered from 0. 1 done, -1 unavailable. */
typedef struct SqlStatusQuery {
  const char* phone;
  const char* id;
  const char* account;
  const char* state;
  int64_t from, to;
  unsigned offset, limit;
} SqlStatusQuery;
SQLSTORE_API int sqlMessageStatusSearch(const SqlStatusQuery* query, SqlStatusOut out,
                                        void* context);

/* ---- Accounts, credit balances and message counters --------------------
 *
 * With the store in use every gateway keeps its accounts here: one row per
 * account (one column per field of SMSUserRecord, userstore/account_fields.h),
 * its credit balance (the row's presence means the account has one) and its
 * message counters per day (day = yyyymmdd) and per month (month = yyyymm).
 * Names compare ignoring ASCII letter case. Results: 1 done / found, 0 not,
 * -1 unavailable (nothing changed, or for a charge: unknown, see below). */

/* Each account as it is now, through `each`; *generation the change counter
 * the list belongs to. 1 listed, -1 unavailable. */
typedef void (*SqlAccountVisitor)(void* context, const SMSUserRecord* record);
SQLSTORE_API int sqlAccountList(SqlAccountVisitor each, void* context, int64_t* generation);
/* The change counter: it grows with every stored or deleted account. */
SQLSTORE_API int sqlAccountGeneration(int64_t* generation);
/* Stores the record under its name. replace 0: only when no account of that
 * name exists (0 when one does). */
SQLSTORE_API int sqlAccountPut(const SMSUserRecord* record, int replace);
/* Deletes the account with its credit balance and counters; 0 when none. */
SQLSTORE_API int sqlAccountDelete(const char* name);

#define SQLSTORE_CHARGED 1
#define SQLSTORE_OVER_DAY_LIMIT 2
#define SQLSTORE_OVER_MONTH_LIMIT 3
#define SQLSTORE_OVER_CREDIT 4
/* Takes `count` messages at once, in one transaction: adds them to the day's
 * and the month's counters unless that passes day_limit / month_limit (-1:
 * none), and takes them from the credit balance unless it holds fewer (no
 * balance: nothing to take). Two gateways charging one account at the same
 * moment are served one after the other, so a balance is spent once and a
 * limit holds for the sum of the gateways. SQLSTORE_CHARGED or the first
 * limit that refused (nothing changed); *balance the balance left, -1 when
 * the account has none. force non-zero: always charges, the balance not
 * below 0 (messages already accepted while the store was away). -1 when the
 * store could not be asked or the answer was lost. */
SQLSTORE_API int sqlAccountCharge(const char* account, int32_t count, int32_t day,
                                  int64_t day_limit, int32_t month, int64_t month_limit, int force,
                                  int64_t* balance);
/* Gives back `count` messages of a charge (counters of that day and month
 * not below 0; credits only when `credits` is non-zero). */
SQLSTORE_API int sqlAccountRefund(const char* account, int32_t count, int32_t day, int32_t month,
                                  int credits);
/* The balance: 1 with *balance, 0 when the account has none. */
SQLSTORE_API int sqlAccountCredits(const char* account, int64_t* balance);
/* Adds `amount` (negative: takes away, not below 0, at most 2^31-1) to the
 * balance, creating it; the new balance in *balance. only_new non-zero:
 * sets the balance to `amount` only when the account has none yet (0 when it
 * has). */
SQLSTORE_API int sqlAccountAddCredits(const char* account, int64_t amount, int only_new,
                                      int64_t* balance);
/* Messages counted on `day` and in `month`. */
SQLSTORE_API int sqlAccountUsage(const char* account, int32_t day, int32_t month, int64_t* today,
                                 int64_t* month_total);

/* Inbound routing: per account the addresses it takes (the value of its
 * line in [Inbound SMS Routing]). Each line through `each`, in name order. */
typedef void (*SqlRouteVisitor)(void* context, const char* account, const char* addresses);
SQLSTORE_API int sqlRoutingList(SqlRouteVisitor each, void* context);
/* Sets the account's addresses; null deletes the line (0 when none).
 * replace 0: only when the account has no line yet (0 when it has). */
SQLSTORE_API int sqlRoutingSet(const char* account, const char* addresses, int replace);

/* Closes every pooled connection (shutdown). Later calls connect again. */
SQLSTORE_API void sqlSMSCMessageIdCloseAll(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KEL_SQLSTORE_H */
