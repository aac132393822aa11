// The SMSC message-id store and the MMS notification records: MSGID.DB in
// the private data directory.
//
// Delivery receipts name a message by the SMSC's id; the store maps
// (connection, SMSC id) back to the gateway's id, the submitting account,
// sender, recipient and the time of the submission. MMS notifications are
// remembered by (connection, content location) so that a repeated one is
// recognised. Both live in one SQLite file in WAL mode with
// synchronous=NORMAL: a commit survives a crash of the process, readers never
// wait for the writer, and every look-up is a primary-key search.
//
// Connections come from a small pool (msgid_pool.h). Records older than
// "SMPPDataRetainDays" days of [RELAYCFG] (0 or empty: 15) are invisible to
// look-ups at once and deleted at most once an hour, after a write, so the
// cost is never paid per call. A damaged file fails each call with one line.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "userstore/internal.h"
#include "userstore/msgid_forms.h"
#include "userstore/msgid_pool.h"
#include "userstore/msgid_shared.h"
#include "userstore/userstore.h"

namespace userstore::msgid {
namespace {

// One purge turn per hour: PurgeIfDue moves the next due time to now + 3,600,000 ms, so writes in
// between skip the delete.
constexpr int64_t kPurgeIntervalMs = 3600 * 1000;
constexpr int64_t kDefaultRetainDays = 15;
// The cap keeps the retention in milliseconds within int64: 36500 days × 86,400,000 ms is
// 3,153,600,000,000 ms.
constexpr int64_t kMaxRetainDays = 36500;
// Every text is cut to this length, so a value read back still fits a caller's buffer of
// US_ID_SIZE with its terminating NUL.
constexpr size_t kMaxText = US_ID_SIZE - 1;

// Shared by all threads; 0 makes the first write after start or ResetMessageIds purge at once.
std::atomic<int64_t> g_next_purge_ms{0};

// Both kDone and kRow count as success; any other code goes through lease.Fail, which may keep a
// damaged connection from returning to the pool.
kel::Status Step(Lease& lease, sql::Statement& stmt, std::string_view doing) {
  int rc = stmt.Step();
  if (rc != sql::kDone && rc != sql::kRow) return lease.Fail(doing, rc);
  return kel::Status::Ok();
}

// Reports the error and yields false, which the int-returning callers pass on as 0.
bool Fail(const kel::Status& st) {
  internal::ReportError(st);
  return false;
}

// Null and empty are both refused, with a message naming the missing value.
kel::Status Require(const char* value, const char* what) {
  if (value == nullptr || *value == '\0')
    return kel::Status::Error(EINVAL, std::string("user store: no ") + what + " given");
  return kel::Status::Ok();
}

// A null pointer reads as an empty string.
std::string_view Text(const char* value) { return kel::CutTo(value ? value : "", kMaxText); }

kel::Status AddRow(Lease& lease, const char* connection, std::string_view key,
                   const char* gateway_id, const char* account, const char* sender,
                   const char* recipient, int64_t now) {
  // Parameters 1–6 are the six texts in column order; parameter 7 is the submission time in
  // wall-clock milliseconds.
  sql::Statement& add = lease->add_id;
  sql::StatementUse use(add);
  std::string_view fields[] = {Text(connection), kel::CutTo(key, kMaxText),
                               Text(gateway_id), Text(account),
                               Text(sender),     Text(recipient)};
  for (int i = 0; i < 6; ++i) add.BindText(i + 1, fields[i]);
  add.BindInt(7, now);
  return Step(lease, add, "record an SMSC message id");
}

// The keys an id is recorded and looked up under: the id, then its aliases.
std::vector<std::string> KeysOf(const char* connection, const char* smsc_id) {
  // The id itself always comes first; aliases are added only when the connection uses numeric
  // matching.
  std::vector<std::string> keys = {std::string(Text(smsc_id))};
  if (NumericMatching(connection))
    for (std::string& alias : NumericAliases(Text(smsc_id))) keys.push_back(std::move(alias));
  return keys;
}

int AddId(const char* connection, const char* smsc_id, const char* gateway_id, const char* account,
          const char* sender, const char* recipient) {
  kel::Status st = Require(connection, "connection name");
  if (st.ok()) st = Require(smsc_id, "SMSC message id");
  if (!st.ok()) return Fail(st);
  // Each key goes to the shared store first; only a key it does not accept (answer other than 1)
  // is written locally. Example: two keys, the shared store takes the first and refuses the
  // second, so one local row plus one pending mark.
  const USMessageIdBackend* shared = Backend();
  // Created lazily so that a call fully taken by the shared store never opens MSGID.DB.
  std::unique_ptr<Lease> lease;  // taken when the local store is needed
  int64_t now = NowMs();
  for (const std::string& key : KeysOf(connection, smsc_id)) {
    if (shared && shared->add_id(
                      std::string(Text(connection)).c_str(), key.c_str(),
                      std::string(Text(gateway_id)).c_str(), std::string(Text(account)).c_str(),
                      std::string(Text(sender)).c_str(), std::string(Text(recipient)).c_str()) == 1)
      continue;
    if (!lease) lease = std::make_unique<Lease>();
    if (!lease->status().ok()) return Fail(lease->status());
    st = AddRow(*lease, connection, key, gateway_id, account, sender, recipient, now);
    // The pending mark exists only with a shared store; without one the local row is the record.
    if (st.ok() && shared) st = MarkPending(*lease, Text(connection), key);
    if (!st.ok()) return Fail(st);
  }
  // The purge runs only if this call wrote locally.
  if (lease) PurgeIfDue(*lease, now);
  return 1;
}

// sql::kRow (the statement then holds the row), sql::kDone, or an error.
int FindRow(sql::Statement& get, const char* connection, std::string_view key) {
  get.BindText(1, Text(connection));
  get.BindText(2, kel::CutTo(key, kMaxText));
  // Rows older than the cutoff are treated as absent even before the hourly purge deletes them;
  // with 15 days the cutoff is now − 1,296,000,000 ms.
  get.BindInt(3, NowMs() - RetainMs());
  return get.Step();
}

void CopyRow(sql::Statement& get, char* gateway_id, char* account, char* sender, char* recipient,
             SMSDateTime* submit_time) {
  char* outputs[] = {gateway_id, account, sender, recipient};
  for (int i = 0; i < 4; ++i) internal::CopyToBuffer(get.ColumnText(i), outputs[i], US_ID_SIZE);
  if (submit_time) {
    int64_t ms = get.ColumnInt(4);
    // The stored milliseconds split into seconds and a remainder: 1,700,000,000,123 gives
    // 1,700,000,000 s and 123 ms.
    kel::LocalTime t = kel::ToLocal(ms / 1000, static_cast<int>(ms % 1000));
    *submit_time =
        SMSDateTime{static_cast<uint16_t>(t.year),    static_cast<uint16_t>(t.month),
                    static_cast<uint16_t>(t.weekday), static_cast<uint16_t>(t.day),
                    static_cast<uint16_t>(t.hour),    static_cast<uint16_t>(t.minute),
                    static_cast<uint16_t>(t.second),  static_cast<uint16_t>(t.millisecond)};
  }
}

void ClearOutputs(char* gateway_id, char* account, char* sender, char* recipient,
                  SMSDateTime* submit_time) {
  // Null outputs are skipped, so a caller may pass only the buffers it wants.
  for (char* out : {gateway_id, account, sender, recipient})
    if (out) *out = '\0';
  if (submit_time) *submit_time = SMSDateTime{};
}

// US_ID_FOUND, US_ID_NOT_FOUND or US_ID_UNAVAILABLE (userstore.h).
int GetId(const char* connection, const char* smsc_id, char* gateway_id, char* account,
          char* sender, char* recipient, SMSDateTime* submit_time) {
  // Cleared first so that every return that finds nothing leaves empty strings and a zero time.
  ClearOutputs(gateway_id, account, sender, recipient, submit_time);
  kel::Status st = Require(connection, "connection name");
  if (st.ok()) st = Require(smsc_id, "SMSC message id");
  if (!st.ok()) return Fail(st);
  std::vector<std::string> keys = KeysOf(connection, smsc_id);
  {
    Lease lease;
    if (!lease.status().ok()) return Fail(lease.status());
    for (const std::string& key : keys) {
      sql::Statement& get = lease->get_id;
      sql::StatementUse use(get);
      int rc = FindRow(get, connection, key);
      if (rc == sql::kDone) continue;
      // A step error, not a miss, ends the look-up at once instead of trying the next alias.
      if (rc != sql::kRow) return Fail(lease.Fail("look up an SMSC message id", rc));
      CopyRow(get, gateway_id, account, sender, recipient, submit_time);
      return US_ID_FOUND;
    }
  }
  const USMessageIdBackend* shared = Backend();
  if (!shared) return US_ID_NOT_FOUND;
  int result = US_ID_NOT_FOUND;
  std::string conn(Text(connection));
  // Any key whose answer is neither found nor not found makes the whole result unavailable, unless
  // a later key is found.
  for (const std::string& key : keys) {
    int rc = shared->get_id(conn.c_str(), key.c_str(), gateway_id, account, sender, recipient,
                            submit_time);
    if (rc == US_ID_FOUND) return US_ID_FOUND;
    // Cleared after each miss so that anything the shared store wrote is not left behind.
    ClearOutputs(gateway_id, account, sender, recipient, submit_time);
    if (rc != US_ID_NOT_FOUND) result = US_ID_UNAVAILABLE;
  }
  // A not-found result within five seconds of the shared store being unavailable comes back as
  // unavailable.
  return Settled(result);
}

int NoteExists(const char* connection, const char* location) {
  kel::Status st = Require(connection, "connection name");
  if (st.ok()) st = Require(location, "content location");
  if (!st.ok()) return Fail(st);
  Lease lease;
  if (!lease.status().ok()) return Fail(lease.status());
  sql::Statement& find = lease->find_note;
  sql::StatementUse use(find);
  // The connection and location are bound as given here, without the cut to kMaxText that Text
  // applies.
  find.BindText(1, connection);
  find.BindText(2, location);
  find.BindInt(3, NowMs() - RetainMs());
  int rc = find.Step();
  // A row within retention means the notification was already seen: 1; no row gives 0.
  if (rc == sql::kRow) return 1;
  if (rc != sql::kDone) return Fail(lease.Fail("look up an MMS notification", rc));
  return 0;
}

int NoteAdd(const char* connection, const char* location) {
  kel::Status st = Require(connection, "connection name");
  if (st.ok()) st = Require(location, "content location");
  if (!st.ok()) return Fail(st);
  Lease lease;
  if (!lease.status().ok()) return Fail(lease.status());
  int64_t now = NowMs();
  {
    sql::Statement& add = lease->add_note;
    sql::StatementUse use(add);
    add.BindText(1, connection);
    add.BindText(2, location);
    add.BindInt(3, now);
    st = Step(lease, add, "record an MMS notification");
    if (!st.ok()) return Fail(st);
  }
  PurgeIfDue(lease, now);
  return 1;
}

}  // namespace

int64_t NowMs() {
  kel::WallTime now = kel::WallNow();
  return now.seconds * 1000 + now.millisecond;
}

int64_t RetainMs() {
  // Read on every call, so a change to the setting applies to the next look-up. Example: "30"
  // gives 30 × 86,400,000 = 2,592,000,000 ms; 0, negative or empty fall back to 15 days.
  int64_t days = kel::ParseLeadingInt(IniGet(IniFile::kMain, "RELAYCFG", "SMPPDataRetainDays"));
  if (days <= 0) days = kDefaultRetainDays;
  if (days > kMaxRetainDays) days = kMaxRetainDays;
  return days * 86400 * 1000;
}

void PurgeIfDue(Lease& lease, int64_t now_ms) {
  int64_t due = g_next_purge_ms.load(std::memory_order_relaxed);
  // The compare-exchange lets one thread claim the turn; a thread that loses sees the new due time
  // and returns. The next turn is set before deleting, so a failed purge is not retried for an
  // hour.
  if (now_ms < due || !g_next_purge_ms.compare_exchange_strong(due, now_ms + kPurgeIntervalMs))
    return;
  int64_t cutoff = now_ms - RetainMs();
  // Tables are purged in this order; the first failure is reported and the rest wait for the next
  // turn.
  for (sql::Statement* purge : {&lease->purge_ids, &lease->purge_notes, &lease->purge_status}) {
    sql::StatementUse use(*purge);
    purge->BindInt(1, cutoff);
    kel::Status st = Step(lease, *purge, "delete expired records");
    if (!st.ok()) {
      internal::ReportError(st);
      return;
    }
  }
}

}  // namespace userstore::msgid

namespace userstore::internal {
void ResetMessageIds() {
  msgid::ResetPool();
  // Resetting the due time to 0 makes the next write purge again.
  msgid::g_next_purge_ms.store(0);
}
}  // namespace userstore::internal

using userstore::internal::NoThrow;

extern "C" {

US_API int SMSCMessageIdAdd(const char* connection, const char* smsc_id, const char* gateway_id,
                            const char* account, const char* sender, const char* recipient) {
  // An exception from the store reads as 0, the same as a failed add.
  return NoThrow(0, [&] {
    return userstore::msgid::AddId(connection, smsc_id, gateway_id, account, sender, recipient);
  });
}

US_API int SMSCMessageIdLookup(const char* connection, const char* smsc_id, char* gateway_id,
                               char* account, char* sender, char* recipient,
                               SMSDateTime* submit_time) {
  // An exception reads as unavailable rather than not found, so the caller can try again later.
  return NoThrow(US_ID_UNAVAILABLE, [&] {
    return userstore::msgid::GetId(connection, smsc_id, gateway_id, account, sender, recipient,
                                   submit_time);
  });
}

US_API int SMSCMessageIdGet2(const char* connection, const char* smsc_id, char* gateway_id,
                             char* account, char* sender, char* recipient,
                             SMSDateTime* submit_time) {
  // Reduces the three-way answer to 1 for found and 0 for not found or unavailable.
  return SMSCMessageIdLookup(connection, smsc_id, gateway_id, account, sender, recipient,
                             submit_time) == US_ID_FOUND;
}

US_API int SMSCMessageIdGet(const char* connection, const char* key, char* gateway_id,
                            char* account, char* sender, char* recipient) {
  return SMSCMessageIdGet2(connection, key, gateway_id, account, sender, recipient, nullptr);
}

US_API void UserStoreSetMessageIdBackend(const USMessageIdBackend* backend) {
  userstore::msgid::SetBackend(backend);
}

US_API unsigned SMSCMessageIdSync(unsigned limit) {
  // An exception reports 1 left, so a caller keeps syncing rather than believing nothing is
  // pending.
  return NoThrow(1u, [&] { return userstore::msgid::SyncPending(limit); });
}

US_API int MMSNotificationExist(const char* connection, const char* content_location) {
  return NoThrow(0, [&] { return userstore::msgid::NoteExists(connection, content_location); });
}

US_API int MMSNotificationAdd(const char* connection, const char* content_location) {
  return NoThrow(0, [&] { return userstore::msgid::NoteAdd(connection, content_location); });
}

}  // extern "C"
