/* Message status records in MSGID.DB, beside the SMSC message-id records
 * they are expired with ("SMPPDataRetainDays" of [RELAYCFG], 0 or empty: 15).
 *
 * A record is keyed by the gateway's message id. A change is written as a
 * partial record merged into the stored one by fixed rules, so changes that
 * reach the store out of order (a receipt resolved before the SMSC's answer
 * was written) still leave the right record:
 *   - a text field, the report mask and sent_at replace the stored value
 *     only when given (non-empty, non-zero); submitted_at keeps the first;
 *   - state, done_at and the rank move only when the change's state_rank is
 *     at least the stored rank; a change with state_rank -1 moves nothing
 *     (an intermediate report), and on a new record it still sets `state`.
 * All changes of one call are one transaction (holding the write lock from
 * its start): each record is read once, its changes in the call are merged
 * in memory by these rules and it is written once, leaving the record (and
 * handing back after each change) what applying them one by one would.
 * Values are bound as parameters only. Thread-safe (pooled connections, see msgid_pool.h);
 * errors are reported like the other calls (UserStoreLastError()). */
#ifndef KEL_USERSTORE_STATUS_STORE_H
#define KEL_USERSTORE_STATUS_STORE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "userstore/userstore.h"

namespace userstore {

struct StatusRecord {
  std::string id;
  std::string account;
  std::string recipient;
  std::string sender;
  std::string state;         // the state's name
  int state_rank = 0;        // see above; not read back
  int64_t submitted_at = 0;  // Unix seconds, 0 unknown
  int64_t sent_at = 0;
  int64_t done_at = 0;
  std::string smsc_message_id;
  std::string connection;
  std::string error;
  std::string reference;
  std::string receipt_url;
  std::string report_url;
  int report_mask = 0;
  // Where the message's queue files are, for a message whose location is
  // kept here (the SMPP server's): one path below the queue root per line;
  // a change with none leaves the stored ones. This node's store only.
  std::string files;
  bool update_only = false;  // a change for an existing record only (not read back)
};

/* Merges each change into its record in one transaction; *now receives each
 * record as it stands after its change, in the order of `changes` (an empty
 * id for an update_only change whose record does not exist). False (nothing
 * stored) on failure. */
US_API bool ApplyStatusChanges(const std::vector<StatusRecord>& changes,
                               std::vector<StatusRecord>* now);

/* Records kept here while the shared store (userstore.h, "Shared message-id
 * store") could not take them: ApplyStatusChanges that also marks each
 * record pending (update_only is not honoured: the record may live only in
 * the shared store); up to `limit` pending records as they stand (with their
 * state_rank); and forgetting one once the shared store has it. */
US_API bool ApplyPendingStatusChanges(const std::vector<StatusRecord>& changes,
                                      std::vector<StatusRecord>* now);
US_API std::vector<StatusRecord> PendingStatusRecords(unsigned limit);
US_API bool ForgetPendingStatus(std::string_view id);

/* US_ID_FOUND, US_ID_NOT_FOUND (also for an expired record) or
 * US_ID_UNAVAILABLE (the file cannot be read). */
US_API int ReadStatusRecord(std::string_view id, StatusRecord* out);

/* The administration site's message search. Every filter given (non-empty,
 * non-zero) must match: `phone` the recipient or the sender, with a trailing
 * '*' standing for any rest (a prefix search over the index, never a scan);
 * `id`, `account` and `state` exactly; submitted_at within [from, to].
 * Records come newest first (submitted_at, then id, descending), `offset`
 * skipped, at most `limit` (capped at 1000). Values are bound as parameters
 * only. Expired records are not found. False (and *out empty) on failure. */
struct StatusQuery {
  std::string phone;
  std::string id;
  std::string account;
  std::string state;
  int64_t from = 0;  // Unix seconds, inclusive; 0 none
  int64_t to = 0;    // Unix seconds, inclusive; 0 none
  unsigned offset = 0;
  unsigned limit = 50;
};
US_API bool SearchStatusRecords(const StatusQuery& query, std::vector<StatusRecord>* out);

/* The first text after every text beginning with `prefix` in byte order
 * ("" when there is none: the prefix is empty or all 0xFF bytes). */
US_API std::string StatusPrefixEnd(std::string_view prefix);

}  // namespace userstore

#endif /* KEL_USERSTORE_STATUS_STORE_H */
