// Pooled sessions, each connected, migrated (once per process) and prepared
// before first use. A pooled session that lost its connection (the server
// restarted) is replaced by a fresh one within the same call. A call that
// still fails drops every pooled session and starts a one-second back-off in
// which calls answer "unavailable" at once; the first call after it tries
// the database again.
#include "bridges/sqlstore/store.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "bridges/sqlstore/schema.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::sqlstore {
namespace {

// How long after a failed call every call answers -1 without touching the database.
constexpr int64_t kBackoffMs = 1000;
// Time between two purges of expired records, counted from the call that ran the last purge.
constexpr int64_t kPurgeIntervalMs = 3600 * 1000;
// Idle sessions kept for reuse. Give drops any session beyond this count instead of pooling it.
constexpr size_t kMaxIdle = 16;
// Leaves one byte for the terminating NUL in a SQLSTORE_TEXT_SIZE output buffer. Inputs are cut to
// the same length, so any value stored also fits a buffer when it is read back.
constexpr size_t kMaxText = SQLSTORE_TEXT_SIZE - 1;
constexpr int kMaxTimeoutSeconds = 60;

using Param = PgSession::Param;

// A monotonic clock, so a change of the wall clock neither stretches nor cuts short the back-off
// or the purge interval. These values are only compared with each other, never turned into
// calendar times.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A null text becomes "". Unlike Number and Text, this leaves the second Param field at its
// default.
Param Bytes(const char* text) { return Param{std::string(CutTo(text ? text : "", kMaxText))}; }
Param Number(int value) { return Param{std::to_string(value), false}; }

// Also stops at the first NUL byte: "ab\0cd" comes out as "ab". `out` must hold SQLSTORE_TEXT_SIZE
// bytes.
void CopyOut(const std::string& value, char* out) {
  if (!out) return;
  std::string_view v = CutTo(value, kMaxText);
  v = v.substr(0, v.find('\0'));
  v.copy(out, v.size());
  out[v.size()] = '\0';
}

class Store {
 public:
  // The string is checked before the lock is taken, so a string that does not parse leaves any
  // earlier settings as they were.
  bool Open(const StoreSettings& settings, SqlStoreLogCallback log) {
    if (!ConnectionStringParses(settings.conninfo)) return false;
    std::lock_guard lock(mu_);
    settings_ = settings;
    params_ = MakeConnectParams(settings.conninfo, settings.password);
    log_ = log;
    opened_ = true;
    return true;
  }

  // Starts true, and afterwards reflects only the outcome of the most recent Run.
  bool Available() const { return available_.load(); }

  // Runs `op` on a leased session: 1 / 0 as op answers, -1 unavailable.
  int Run(const StoreOp& op) {
    // During a back-off the call returns at once. This is what lets callers fall back quickly
    // instead of each waiting out the timeout.
    if (!opened_ || NowMs() < down_until_ms_.load()) return -1;
    // The retry below uses this same deadline, so a call that needs two attempts still ends within
    // timeout_ms.
    Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.timeout_ms);
    int result = 0;
    bool retryable = true;
    // Null when the pool is empty. The op then does not run; st carries ENOTCONN, and the check
    // below builds a fresh session instead.
    std::unique_ptr<PgSession> s = Take();
    Status st = s ? op(*s, deadline, &result, &retryable) : Status::Error(ENOTCONN, "no session");
    // A pooled session may have lost its server (a restart): one fresh try,
    // unless the op got far enough that repeating it could do it twice.
    if (!st.ok() && (!s || !s->connected()) && retryable) {
      // Clears anything the failed first attempt wrote, so the answer comes only from the second
      // run.
      result = 0;
      st = Fresh(deadline, &s);
      if (st.ok()) st = op(*s, deadline, &result, &retryable);
    }
    // A failed session, pooled or fresh, is destroyed here rather than given back.
    if (!st.ok()) {
      Down(st);
      return -1;
    }
    Up();
    Give(std::move(s));
    return result;
  }

  // Deletes expired records when the hourly turn has come.
  Status PurgeIfDue(PgSession& s, Deadline deadline) {
    // The compare-exchange lets only one caller per interval win the turn; every other caller
    // returns Ok. Because the field starts at 0, the first call after start purges. The next turn
    // is already moved forward, so a failed purge waits a full hour.
    int64_t now = NowMs(), due = next_purge_ms_.load();
    if (now < due || !next_purge_ms_.compare_exchange_strong(due, now + kPurgeIntervalMs))
      return Status::Ok();
    // Each purge statement gets the retention in days as its only parameter.
    for (const char* purge : {"purge_smsc", "purge_mms", "purge_status"}) {
      Status st = s.RunPrepared(purge, {Number(settings_.retain_days)}, deadline, nullptr);
      if (!st.ok()) return st;
    }
    return Status::Ok();
  }

  int retain_days() const { return settings_.retain_days; }

  // Clears only the idle pool. Sessions leased at this moment come back later through Give.
  void CloseAll() {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

 private:
  // Takes from the back, so the session used most recently is reused first.
  std::unique_ptr<PgSession> Take() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<PgSession> s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }

  void Give(std::unique_ptr<PgSession> s) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(s));
  }

  // The steps run in order and stop at the first failure. Statements are prepared after the
  // migration because they name the tables it creates. *out is left untouched unless every step
  // succeeds.
  Status Fresh(Deadline deadline, std::unique_ptr<PgSession>* out) {
    auto s = std::make_unique<PgSession>();
    Status st = s->Connect(params_, deadline);
    // Fixes the text form in which bytea columns arrive, whatever the server's default is.
    if (st.ok()) st = s->Command("SET bytea_output = 'hex'", deadline);
    // Notices ("already exists, skipping") are no news to the gateway.
    if (st.ok()) st = s->Command("SET client_min_messages = warning", deadline);
    // Off unless SQLStoreSynchronousCommit is set. With it off, a commit returns before the server
    // has flushed it, so a server crash can lose the latest commits.
    if (st.ok() && !settings_.synchronous_commit)
      st = s->Command("SET synchronous_commit = off", deadline);
    if (st.ok()) st = MigrateOnce(*s, deadline);
    if (st.ok()) st = PrepareAll(*s, deadline);
    if (st.ok()) st = PrepareAccountStatements(*s, deadline);
    if (st.ok()) *out = std::move(s);
    return st;
  }

  // The flag is checked before and after taking the lock. Only the first session of the process
  // migrates, and sessions connecting at the same time wait for it. A failure leaves the flag
  // false, so the next fresh session tries again.
  Status MigrateOnce(PgSession& s, Deadline deadline) {
    if (migrated_.load()) return Status::Ok();
    std::lock_guard lock(migrate_mu_);
    if (migrated_.load()) return Status::Ok();
    int version = 0;
    Status st = Migrate(s, deadline, &version);
    if (st.ok()) st = MigrateAccountTable(s, deadline);
    if (!st.ok()) return st;
    migrated_ = true;
    Log(SQLSTORE_INFO, "SQL store ready (" + MaskedConnectionString(settings_.conninfo) +
                           "), schema version " + std::to_string(version));
    return st;
  }

  // The pooled sessions most likely share the failure: they go too.
  void Down(const Status& why) {
    // The back-off starts before the pool is cleared. The exchange below makes only the change
    // from available to unavailable write a log line, not every failed call.
    down_until_ms_ = NowMs() + kBackoffMs;
    CloseAll();
    if (available_.exchange(false))
      Log(SQLSTORE_WARNING, "SQL store unavailable (" + MaskedConnectionString(settings_.conninfo) +
                                "): " + why.message() +
                                "; message ids are kept in the local store until it is back");
  }

  void Up() {
    // Logs only on the change from unavailable to available.
    if (!available_.exchange(true)) Log(SQLSTORE_INFO, "SQL store available again");
  }

  void Log(int severity, const std::string& line) {
    if (log_) log_(severity, line.c_str());
  }

  std::mutex mu_;
  StoreSettings settings_;  // set by Open before any other call
  ConnectParams params_;
  SqlStoreLogCallback log_ = nullptr;
  bool opened_ = false;
  std::vector<std::unique_ptr<PgSession>> idle_;  // guarded by mu_
  std::mutex migrate_mu_;
  std::atomic<bool> migrated_{false};
  // Starts true, so the first failure after start is reported.
  std::atomic<bool> available_{true};
  std::atomic<int64_t> down_until_ms_{0};
  std::atomic<int64_t> next_purge_ms_{0};
};

Store& TheStore() {
  // Never destroyed, so a call made while the process exits still finds a live store.
  static auto* store = new Store;  // lives as long as the process
  return *store;
}

// Cut, then lower-cased: "SMSC-A" and "smsc-a" give the same key.
std::string ConnectionKey(const char* connection) {
  return ToLowerAscii(CutTo(connection ? connection : "", kMaxText));
}

bool Given(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

StoreSettings ReadSettings(const std::string& conninfo, const std::string& password) {
  using userstore::IniFile;
  using userstore::IniGet;
  StoreSettings s;
  s.conninfo = conninfo;
  s.password = password;
  // An empty, zero or negative value gives 2 seconds and anything above 60 gives 60: "5" becomes
  // 5000 ms.
  int64_t timeout = ParseLeadingInt(IniGet(IniFile::kMain, "RELAYCFG", "SQLStoreTimeout"));
  if (timeout <= 0) timeout = 2;
  if (timeout > kMaxTimeoutSeconds) timeout = kMaxTimeoutSeconds;
  s.timeout_ms = static_cast<int>(timeout * 1000);
  int64_t days = ParseLeadingInt(IniGet(IniFile::kMain, "RELAYCFG", "SMPPDataRetainDays"));
  // Zero or less gives 15 days; the upper bound is 36500.
  s.retain_days = days <= 0 ? 15 : days > 36500 ? 36500 : static_cast<int>(days);
  s.synchronous_commit = ParseBool(IniGet(IniFile::kMain, "RELAYCFG", "SQLStoreSynchronousCommit"));
  return s;
}

bool Open(const StoreSettings& settings, SqlStoreLogCallback log) {
  return TheStore().Open(settings, log);
}

bool Available() { return TheStore().Available(); }

int AddSmsc(const char* connection, const char* smsc_id, const char* gateway_id,
            const char* account, const char* sender, const char* recipient) {
  // A missing connection or id answers 0 without touching the database.
  if (!Given(connection) || !Given(smsc_id)) return 0;
  Store& store = TheStore();
  // The op leaves retryable true, so after a lost connection the insert runs again on a fresh
  // session. The expired-record purge runs on the same session after the insert.
  int rc = store.Run([&](PgSession& s, Deadline deadline, int* result, bool*) {
    Status st = s.RunPrepared("add_smsc",
                              {Param{ConnectionKey(connection)}, Bytes(smsc_id), Bytes(gateway_id),
                               Bytes(account), Bytes(sender), Bytes(recipient)},
                              deadline, nullptr);
    if (st.ok()) st = store.PurgeIfDue(s, deadline);
    *result = 1;
    return st;
  });
  // An unavailable store (-1) is reported as 0, "not stored", as adds promise.
  return rc == 1 ? 1 : 0;
}

int GetSmsc(const char* connection, const char* smsc_id, char* gateway_id, char* account,
            char* sender, char* recipient, SMSDateTime* submit_time) {
  // The outputs are cleared first, so a caller sees empty texts on not found and on unavailable
  // alike.
  for (char* out : {gateway_id, account, sender, recipient})
    if (out) *out = '\0';
  if (submit_time) *submit_time = SMSDateTime{};
  if (!Given(connection) || !Given(smsc_id)) return 0;
  Store& store = TheStore();
  return store.Run([&](PgSession& s, Deadline deadline, int* result, bool*) {
    PgResult r;
    Status st = s.RunPrepared(
        "get_smsc", {Param{ConnectionKey(connection)}, Bytes(smsc_id), Number(store.retain_days())},
        deadline, &r);
    // No row leaves result at 0, and Run then returns 0, "not found".
    if (!st.ok() || r.rows() == 0) return st;
    char* outputs[] = {gateway_id, account, sender, recipient};
    for (int i = 0; i < 4; ++i) CopyOut(r.bytes(0, i), outputs[i]);
    if (submit_time) {
      // Column 4 holds milliseconds: 1700000000123 splits into 1700000000 seconds and 123 ms
      // before conversion to local time.
      int64_t ms = ParseLeadingInt(r.text(0, 4));
      LocalTime t = ToLocal(ms / 1000, static_cast<int>(ms % 1000));
      *submit_time =
          SMSDateTime{static_cast<uint16_t>(t.year),    static_cast<uint16_t>(t.month),
                      static_cast<uint16_t>(t.weekday), static_cast<uint16_t>(t.day),
                      static_cast<uint16_t>(t.hour),    static_cast<uint16_t>(t.minute),
                      static_cast<uint16_t>(t.second),  static_cast<uint16_t>(t.millisecond)};
    }
    *result = 1;
    return st;
  });
}

// Unlike AddSmsc, this runs no purge.
int AddMms(const char* message_id, const char* gateway_id, const char* vasp) {
  if (!Given(message_id)) return 0;
  int rc = TheStore().Run([&](PgSession& s, Deadline deadline, int* result, bool*) {
    *result = 1;
    return s.RunPrepared("add_mms", {Bytes(message_id), Bytes(gateway_id), Bytes(vasp)}, deadline,
                         nullptr);
  });
  return rc == 1 ? 1 : 0;
}

// Clears both outputs first and reads only records within the retention period, in the same way as
// GetSmsc.
int GetMms(const char* message_id, char* gateway_id, char* vasp) {
  for (char* out : {gateway_id, vasp})
    if (out) *out = '\0';
  if (!Given(message_id)) return 0;
  Store& store = TheStore();
  return store.Run([&](PgSession& s, Deadline deadline, int* result, bool*) {
    PgResult r;
    Status st =
        s.RunPrepared("get_mms", {Bytes(message_id), Number(store.retain_days())}, deadline, &r);
    if (!st.ok() || r.rows() == 0) return st;
    CopyOut(r.bytes(0, 0), gateway_id);
    CopyOut(r.bytes(0, 1), vasp);
    *result = 1;
    return st;
  });
}

namespace {

// Unlike Bytes, the value is not cut to kMaxText.
Param Text(const char* text) { return Param{text ? text : "", false}; }
Param Integer(int64_t value) { return Param{std::to_string(value), false}; }

// Parameters $1 to $16 of apply_status, in this order.
std::vector<Param> StatusParams(const SqlStatusRecord& c) {
  return {Bytes(c.id),
          Bytes(c.account),
          Bytes(c.recipient),
          Bytes(c.sender),
          Text(c.state),
          Integer(c.state_rank),
          Integer(c.submitted_at),
          Integer(c.sent_at),
          Integer(c.done_at),
          Bytes(c.smsc_message_id),
          Bytes(c.connection),
          Bytes(c.error),
          Bytes(c.reference),
          Bytes(c.receipt_url),
          Bytes(c.report_url),
          Integer(c.report_mask)};
}

// The columns of RETURNING and of get_status, in that order; `texts` keeps
// the strings the record points to.
SqlStatusRecord StatusRow(const PgResult& r, std::vector<std::string>* texts, int row = 0) {
  // The record's texts point into *texts, so a record is valid only until the next StatusRow call
  // on the same vector. Columns 0-3 and 8-13 land in t[0] to t[9] and the state in t[10]; columns
  // 5-7 and 14 are parsed as numbers.
  texts->clear();
  for (int column : {0, 1, 2, 3, 8, 9, 10, 11, 12, 13}) texts->push_back(r.bytes(row, column));
  texts->push_back(r.text(row, 4));  // state
  const std::vector<std::string>& t = *texts;
  SqlStatusRecord out{};
  out.id = t[0].c_str();
  out.account = t[1].c_str();
  out.recipient = t[2].c_str();
  out.sender = t[3].c_str();
  out.state = t[10].c_str();
  out.submitted_at = ParseLeadingInt(r.text(row, 5));
  out.sent_at = ParseLeadingInt(r.text(row, 6));
  out.done_at = ParseLeadingInt(r.text(row, 7));
  out.smsc_message_id = t[4].c_str();
  out.connection = t[5].c_str();
  out.error = t[6].c_str();
  out.reference = t[7].c_str();
  out.receipt_url = t[8].c_str();
  out.report_url = t[9].c_str();
  out.report_mask = static_cast<int>(ParseLeadingInt(r.text(row, 14)));
  return out;
}

// The changes inside one transaction; the rows they left in *rows (an empty
// result for an update_only change without a record).
Status ApplyInTransaction(PgSession& s, Deadline deadline, const SqlStatusRecord* changes,
                          unsigned count, int retain_days, std::vector<PgResult>* rows) {
  Status st = s.Command("BEGIN", deadline);
  for (unsigned i = 0; st.ok() && i < count; ++i) {
    // Every change gets its own result slot, even one that is skipped, so rows[i] always belongs
    // to changes[i].
    PgResult& r = rows->emplace_back();
    if (changes[i].update_only) {
      st = s.RunPrepared("get_status", {Bytes(changes[i].id), Number(retain_days)}, deadline, &r);
      // With no record, an update_only change is skipped and keeps an empty result.
      if (!st.ok() || r.rows() == 0) continue;
    }
    // Writes the RETURNING row over the get_status result in the same slot.
    st = s.RunPrepared("apply_status", StatusParams(changes[i]), deadline, &r);
  }
  if (st.ok()) return s.Command("COMMIT", deadline);
  // The rollback's own result is ignored; the first error is the one returned.
  if (s.connected()) (void)s.Command("ROLLBACK", deadline);
  return st;
}

}  // namespace

int ApplyStatus(const SqlStatusRecord* changes, unsigned count, SqlStatusOut out, void* context) {
  // An empty batch succeeds without touching the database.
  if (count == 0) return 1;
  Store& store = TheStore();
  std::vector<PgResult> rows;
  int rc = store.Run([&](PgSession& s, Deadline deadline, int* result, bool*) {
    // Cleared because Run may call the op a second time on a fresh session.
    rows.clear();
    Status st = ApplyInTransaction(s, deadline, changes, count, store.retain_days(), &rows);
    if (st.ok()) st = store.PurgeIfDue(s, deadline);
    *result = 1;
    return st;
  });
  if (rc != 1) return -1;
  std::vector<std::string> texts;
  // Callbacks run after Run has given the session back, so a slow callback holds no connection.
  for (unsigned i = 0; i < count && i < rows.size(); ++i) {
    if (rows[i].rows() == 0) {
      if (out) out(context, i, nullptr);
      continue;
    }
    SqlStatusRecord now = StatusRow(rows[i], &texts);
    if (out) out(context, i, &now);
  }
  return 1;
}

int GetStatus(const char* id, SqlStatusOut out, void* context) {
  if (!Given(id)) return 0;
  Store& store = TheStore();
  PgResult r;
  int rc = store.Run([&](PgSession& s, Deadline deadline, int* result, bool*) {
    Status st = s.RunPrepared("get_status", {Bytes(id), Number(store.retain_days())}, deadline, &r);
    *result = st.ok() && r.rows() > 0 ? 1 : 0;
    return st;
  });
  if (rc != 1) return rc;
  std::vector<std::string> texts;
  SqlStatusRecord now = StatusRow(r, &texts);
  if (out) out(context, 0, &now);
  return 1;
}

namespace {

// The most rows one search returns, whatever limit is asked for.
constexpr unsigned kMaxSearchRows = 1000;

// The first text after every text beginning with `prefix` in byte order, ""
// when there is none (all 0xFF bytes).
std::string PrefixEnd(std::string_view prefix) {
  // Trailing 0xFF bytes are dropped and the last remaining byte is raised by one: "4477" gives
  // "4478", and "ab\xFF" gives "ac".
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

}  // namespace

int SearchStatus(const SqlStatusQuery* q, SqlStatusOut out, void* context) {
  if (!q) return -1;
  std::string_view phone = q->phone ? q->phone : "";
  std::string lo, hi;
  // 0: no phone filter. 1: the range [lo, hi). 2: a prefix with no upper bound, because its end
  // would be all 0xFF bytes. "4477*" gives lo "4477", hi "4478" and 1. "*" alone gives 0.
  int number = 0;  // as the statements' $11
  if (phone.ends_with('*')) {
    phone.remove_suffix(1);
    if (!phone.empty()) {
      lo = CutTo(phone, kMaxText);
      hi = PrefixEnd(lo);
      number = hi.empty() ? 2 : 1;
    }
  } else if (!phone.empty()) {
    lo = CutTo(phone, kMaxText);
    hi = lo + '\0';  // [number, number + NUL) holds the number alone
    number = 1;
  }
  // A given id takes precedence over the phone. A prefix whose end cannot be formed (number 2)
  // uses the time statement, which still receives lo and number.
  const char* statement = Given(q->id)  ? "search_status_id"
                          : number == 1 ? "search_status_number"
                                        : "search_status_time";
  Store& store = TheStore();
  // All three statements get the same eleven parameters in this order. A limit of 5000 is sent as
  // 1000.
  std::vector<Param> params = {Bytes(q->id),
                               Bytes(q->account),
                               Text(q->state),
                               Integer(q->from),
                               Integer(q->to),
                               Number(store.retain_days()),
                               Integer(std::min(q->limit, kMaxSearchRows)),
                               Integer(q->offset),
                               Param{lo},
                               Param{hi},
                               Number(number)};
  PgResult r;
  int rc = store.Run([&](PgSession& s, Deadline deadline, int* result, bool*) {
    Status st = s.RunPrepared(statement, params, deadline, &r);
    *result = 1;
    return st;
  });
  if (rc != 1) return -1;
  std::vector<std::string> texts;
  // Rows go out numbered from 0 in result order. Each record is valid only during its own
  // callback, because `texts` is reused for the next row.
  for (int row = 0; row < r.rows(); ++row) {
    SqlStatusRecord found = StatusRow(r, &texts, row);
    if (out) out(context, static_cast<unsigned>(row), &found);
  }
  return 1;
}

void CloseAll() { TheStore().CloseAll(); }

// Runs an op defined outside this file under the same lease, retry and back-off rules as the calls
// above.
int RunOp(const StoreOp& op) { return TheStore().Run(op); }

}  // namespace kel::sqlstore
