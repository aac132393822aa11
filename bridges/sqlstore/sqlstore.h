/* libsqlstore.so: the SMSC message-id store and the MMS id store in a
 * PostgreSQL database shared by several gateways, over libpq.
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

/* Closes every pooled connection (shutdown). Later calls connect again. */
SQLSTORE_API void sqlSMSCMessageIdCloseAll(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KEL_SQLSTORE_H */
