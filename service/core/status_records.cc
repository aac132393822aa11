// The status writer: a bounded queue of changes and one thread that stores
// them in batches (see status_records.h).

#include "service/core/status_records.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/bindings.h"
#include "service/core/debug_log.h"
#include "service/core/shared_store.h"
#include "service/core/threads.h"
#include "userstore/status_store.h"

namespace kel::core {
namespace {

constexpr const char* kSource = "ThreadWriteMessageStatus";
constexpr auto kReadWait = std::chrono::seconds(2);
constexpr int kWriteAttempts = 3;
constexpr auto kRetryDelay = std::chrono::seconds(1);
constexpr auto kDeferredRound = std::chrono::seconds(2);
constexpr auto kDeferredFor = std::chrono::minutes(2);
// How long the writer, woken by a change, lets more gather before it takes
// the batch: a message's "queued" and "sent" then often share one batch and
// one write, and a busy gateway commits once per batch instead of once or
// twice per message.
constexpr auto kGather = std::chrono::milliseconds(5);

// Rank of a state for the store's merge rules: a change moves the state
// only when its rank is at least the stored one, so a late "sent" never
// undoes a receipt's outcome. -1: a report without a state change.
constexpr int kNoStateChange = -1;
int RankOf(MessageState state) {
  switch (state) {
    case MessageState::kQueued:
      return 0;
    case MessageState::kSent:
      return 1;
    default:
      return 2;
  }
}

using SteadyClock = std::chrono::steady_clock;

struct Change {
  userstore::StatusRecord fields;
  int report_type = 0;
  std::string answer;
  // A receipt for a record not (yet) stored is tried again until then: the
  // submitting node's record may still be on its way (its writer, or its
  // copy after the shared store was away).
  SteadyClock::time_point retry_until{};
  SteadyClock::time_point retry_at{};
  bool quiet = false;  // moves nothing a listener is told of (the files' place)
};

// Takes the record's texts (a record handed back by the store is read once).
MessageStatus FromStore(userstore::StatusRecord&& r) {
  MessageStatus s;
  s.id = std::move(r.id);
  s.account = std::move(r.account);
  s.recipient = std::move(r.recipient);
  s.sender = std::move(r.sender);
  if (!MessageStateFromName(r.state, &s.state)) s.state = MessageState::kQueued;
  s.submitted_at = r.submitted_at;
  s.sent_at = r.sent_at;
  s.done_at = r.done_at;
  s.smsc_message_id = std::move(r.smsc_message_id);
  s.connection = std::move(r.connection);
  s.error = std::move(r.error);
  s.reference = std::move(r.reference);
  s.receipt_url = std::move(r.receipt_url);
  s.report_url = std::move(r.report_url);
  s.report_mask = r.report_mask;
  s.files = std::move(r.files);
  return s;
}

// ---- The shared store (PostgreSQL through libsqlstore.so) -------------------

SqlStatusRecord ToShared(const userstore::StatusRecord& r) {
  SqlStatusRecord c{};
  c.id = r.id.c_str();
  c.account = r.account.c_str();
  c.recipient = r.recipient.c_str();
  c.sender = r.sender.c_str();
  c.state = r.state.c_str();
  c.state_rank = r.state_rank;
  c.submitted_at = r.submitted_at;
  c.sent_at = r.sent_at;
  c.done_at = r.done_at;
  c.smsc_message_id = r.smsc_message_id.c_str();
  c.connection = r.connection.c_str();
  c.error = r.error.c_str();
  c.reference = r.reference.c_str();
  c.receipt_url = r.receipt_url.c_str();
  c.report_url = r.report_url.c_str();
  c.report_mask = r.report_mask;
  c.update_only = r.update_only ? 1 : 0;
  return c;
}

userstore::StatusRecord FromShared(const SqlStatusRecord& c) {
  userstore::StatusRecord r;
  r.id = c.id;
  r.account = c.account;
  r.recipient = c.recipient;
  r.sender = c.sender;
  r.state = c.state;
  r.submitted_at = c.submitted_at;
  r.sent_at = c.sent_at;
  r.done_at = c.done_at;
  r.smsc_message_id = c.smsc_message_id;
  r.connection = c.connection;
  r.error = c.error;
  r.reference = c.reference;
  r.receipt_url = c.receipt_url;
  r.report_url = c.report_url;
  r.report_mask = c.report_mask;
  return r;
}

// Each record the shared store hands back, in *out at its index.
void CollectShared(void* context, unsigned index, const SqlStatusRecord* record) {
  auto* out = static_cast<std::vector<userstore::StatusRecord>*>(context);
  if (index >= out->size()) out->resize(index + 1);
  if (record) (*out)[index] = FromShared(*record);
}

// The changes in the shared store: true when stored there.
bool ApplyShared(const std::vector<userstore::StatusRecord>& changes,
                 std::vector<userstore::StatusRecord>* now) {
  if (!SharedStoreInUse()) return false;
  std::vector<SqlStatusRecord> shared;
  shared.reserve(changes.size());
  for (const userstore::StatusRecord& c : changes) shared.push_back(ToShared(c));
  now->assign(changes.size(), userstore::StatusRecord{});
  return Libraries().sqlstore.sqlMessageStatusApply(
             shared.data(), static_cast<unsigned>(shared.size()), &CollectShared, now) == 1;
}

userstore::StatusRecord StateChange(std::string_view id, MessageState state) {
  userstore::StatusRecord r;
  r.id = id;
  r.state = MessageStateName(state);
  r.state_rank = RankOf(state);
  if (IsFinalState(state)) r.done_at = UnixNow();
  return r;
}

class Writer {
 public:
  void Start() {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
    std::lock_guard lock(mu_);
    running_ = false;
  }

  void Add(Change change) {
    std::unique_lock lock(mu_);
    if (!running_ || stopping_) return;
    if (queue_.size() >= kStatusQueueLimit) {
      if (dropped_++ % 1000 == 0) {
        lock.unlock();
        DebugLine(kSource, "Status record queue full: changes are being dropped");
      }
      return;
    }
    queue_.push_back(std::move(change));
    ++queued_;
    // While the writer gathers, only a full batch needs it at once.
    bool wake = !gathering_ || queue_.size() >= kStatusBatch;
    lock.unlock();
    if (wake) work_.notify_one();
  }

  // Waits until every change queued before the call is stored (or dropped
  // by a failed write), at most `limit`.
  void WaitWritten(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    uint64_t target = queued_;
    written_cv_.wait_for(lock, limit, [&] { return written_ >= target || !running_; });
  }

 private:
  void Run() {
    ThreadScope scope(kSource);
    std::vector<Change> batch;
    for (;;) {
      size_t fresh = 0;  // taken from the queue (the rest: deferred ones due again)
      {
        std::unique_lock lock(mu_);
        auto due = [&] {
          for (const Change& c : deferred_)
            if (c.retry_at <= SteadyClock::now()) return true;
          return false;
        };
        work_.wait_for(lock, deferred_.empty() ? std::chrono::hours(1) : kDeferredRound,
                       [&] { return !queue_.empty() || stopping_ || due(); });
        if (queue_.empty() && stopping_) return;  // everything written
        if (!queue_.empty() && !stopping_ && queue_.size() < kStatusBatch) {
          gathering_ = true;
          work_.wait_for(lock, kGather, [&] { return queue_.size() >= kStatusBatch || stopping_; });
          gathering_ = false;
        }
        batch.clear();
        TakeDue(&batch);
        fresh = std::min(queue_.size(), kStatusBatch);
        std::move(queue_.begin(), queue_.begin() + static_cast<long>(fresh),
                  std::back_inserter(batch));
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(fresh));
      }
      if (batch.empty()) continue;  // woken for deferred changes not yet due
      std::vector<Change> misses = Store(&batch);
      {
        std::lock_guard lock(mu_);
        written_ += fresh;
        for (Change& c : misses)
          if (deferred_.size() < kStatusQueueLimit) deferred_.push_back(std::move(c));
      }
      written_cv_.notify_all();
    }
  }

  // Moves the deferred changes that are due into *batch. mu_ held.
  void TakeDue(std::vector<Change>* batch) {
    SteadyClock::time_point now = SteadyClock::now();
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      if (it->retry_at <= now) {
        batch->push_back(std::move(*it));
        it = deferred_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Stores the batch and tells the listeners; returns the update_only
  // changes that found no record and may still find one later.
  static std::vector<Change> Store(std::vector<Change>* batch) {
    std::vector<userstore::StatusRecord> changes, now;
    changes.reserve(batch->size());
    // The fields move into the batch's list and back into a change kept
    // for a later round; every other change is done with them.
    for (Change& c : *batch) changes.push_back(std::move(c.fields));
    // With a shared store the records go there; while it cannot take them
    // they are kept locally, marked for a later copy (SyncStatusRecords).
    bool stored = ApplyShared(changes, &now);
    // A busy or full disk may pass: the batch is tried again before it is
    // given up (the queue keeps taking changes meanwhile).
    for (int attempt = 0; attempt < kWriteAttempts && !stored; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kRetryDelay);
      stored = SharedStoreInUse() ? userstore::ApplyPendingStatusChanges(changes, &now)
                                  : userstore::ApplyStatusChanges(changes, &now);
    }
    std::vector<Change> misses;
    if (!stored) {
      DebugLinef(kSource, "%u status change(s) not stored: %s",
                 static_cast<unsigned>(batch->size()), UserStoreLastError());
      return misses;
    }
    SteadyClock::time_point at = SteadyClock::now();
    for (size_t i = 0; i < batch->size() && i < now.size(); ++i) {
      Change& c = (*batch)[i];
      if (!now[i].id.empty()) {
        if (!c.quiet) NotifyStatusListeners(FromStore(std::move(now[i])), c.report_type, c.answer);
        continue;
      }
      if (c.retry_until == SteadyClock::time_point{}) c.retry_until = at + kDeferredFor;
      if (at >= c.retry_until) continue;
      c.retry_at = at + kDeferredRound;
      c.fields = std::move(changes[i]);
      misses.push_back(std::move(c));
    }
    return misses;
  }

  std::mutex mu_;
  std::condition_variable work_, written_cv_;
  std::deque<Change> queue_;      // guarded by mu_
  std::vector<Change> deferred_;  // guarded by mu_: update_only changes waiting for their record
  uint64_t queued_ = 0;           // guarded by mu_: changes ever queued
  uint64_t written_ = 0;          // guarded by mu_: changes ever taken and stored (or failed)
  uint64_t dropped_ = 0;          // guarded by mu_
  bool running_ = false;          // guarded by mu_
  bool stopping_ = false;         // guarded by mu_
  bool gathering_ = false;        // guarded by mu_: the writer waits kGather for more
  std::thread thread_;
};

Writer& TheWriter() {
  static auto* writer = new Writer;  // lives as long as the process
  return *writer;
}

void Queue(userstore::StatusRecord fields, int report_type, std::string_view answer) {
  TheWriter().Add(Change{std::move(fields), report_type, std::string(answer)});
}

// The word after `key` (such as "stat:") in a receipt text, upper-cased.
std::string WordAfter(std::string_view text, std::string_view key) {
  size_t at = FindNoCase(text, key);
  if (at == std::string_view::npos) return "";
  size_t end = at + key.size();
  while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20) ++end;
  return ToUpperAscii(text.substr(at + key.size(), end - at - key.size()));
}

}  // namespace

void RecordSubmitted(const MessageStatus& record) {
  userstore::StatusRecord r = StateChange(record.id, MessageState::kQueued);
  r.account = record.account;
  r.recipient = record.recipient;
  r.sender = record.sender;
  r.submitted_at = record.submitted_at ? record.submitted_at : UnixNow();
  r.reference = record.reference;
  r.receipt_url = record.receipt_url;
  r.report_url = record.report_url;
  r.report_mask = record.report_mask;
  Queue(std::move(r), 0, "");
}

void RecordSent(std::string_view id, std::string_view connection, std::string_view smsc_id) {
  userstore::StatusRecord r = StateChange(id, MessageState::kSent);
  r.sent_at = UnixNow();
  r.connection = connection;
  r.smsc_message_id = smsc_id;
  Queue(std::move(r), kReportAccepted, smsc_id);
}

void RecordMessageFiles(std::string_view id, std::string_view files) {
  userstore::StatusRecord r;
  r.id = id;
  r.state = MessageStateName(MessageState::kQueued);
  r.state_rank = kNoStateChange;
  r.files = files;
  r.update_only = true;  // queued after the message's own record
  Change change{std::move(r), 0, ""};
  change.quiet = true;
  TheWriter().Add(std::move(change));
}

void RecordSendFailure(std::string_view id, std::string_view connection, std::string_view error,
                       SendEnd end) {
  userstore::StatusRecord r;
  int report = 0;
  if (end == SendEnd::kRetrying) {
    r.id = id;
    r.state = MessageStateName(MessageState::kQueued);
    r.state_rank = kNoStateChange;
  } else {
    bool rejected = end == SendEnd::kRejected;
    r = StateChange(id, rejected ? MessageState::kRejected : MessageState::kFailed);
    report = rejected ? kReportRejected : kReportNotDelivered;
  }
  r.connection = connection;
  r.error = error;
  Queue(std::move(r), report, error);
}

ReceiptReport ClassifyReceipt(std::string_view text, bool delivered, bool failed) {
  struct Word {
    const char* word;
    MessageState state;
  };
  static constexpr Word kFinal[] = {
      {"DELIVRD", MessageState::kDelivered},     {"EXPIRED", MessageState::kExpired},
      {"UNDELIV", MessageState::kUndeliverable}, {"REJECTD", MessageState::kUndeliverable},
      {"DELETED", MessageState::kUndeliverable}, {"UNKNOWN", MessageState::kUndeliverable},
  };
  std::string word = WordAfter(text, "stat:");
  MessageState state;
  if (!word.empty()) {
    const Word* hit = nullptr;
    for (const Word& w : kFinal)
      if (word == w.word) hit = &w;
    if (!hit) return ReceiptReport{};
    state = hit->state;
  } else if (delivered) {
    state = MessageState::kDelivered;
  } else if (failed) {
    state = MessageState::kUndeliverable;
  } else {
    return ReceiptReport{};
  }
  int report = state == MessageState::kDelivered ? kReportDelivered : kReportNotDelivered;
  return ReceiptReport{true, state, report};
}

void RecordReceipt(std::string_view id, const ReceiptReport& report, std::string_view text) {
  userstore::StatusRecord r;
  if (report.final) {
    r = StateChange(id, report.state);
    if (report.state != MessageState::kDelivered) {
      // "UNDELIV err:0B1": the receipt's own words for why.
      r.error = WordAfter(text, "stat:");
      std::string err = WordAfter(text, "err:");
      if (!err.empty()) r.error += (r.error.empty() ? "err:" : " err:") + err;
    }
  } else {
    r.id = id;
    r.state = MessageStateName(MessageState::kSent);
    r.state_rank = kNoStateChange;
  }
  // A receipt never makes a record: one that names no message the gateway
  // keeps a record of (its id unresolved) changes nothing.
  r.update_only = true;
  Queue(std::move(r), report.report_type, text);
}

namespace {

// The record of `id` in the shared store (when one is in use) and the
// local one; the one further along wins, the shared one on a tie.
int ReadRecord(std::string_view id, userstore::StatusRecord* out) {
  userstore::StatusRecord local;
  int local_rc = userstore::ReadStatusRecord(id, &local);
  if (!SharedStoreInUse()) {
    if (local_rc == US_ID_FOUND) *out = std::move(local);
    return local_rc;
  }
  std::vector<userstore::StatusRecord> shared(1);
  std::string key(id);
  int shared_rc = Libraries().sqlstore.sqlMessageStatusGet(key.c_str(), &CollectShared, &shared);
  if (shared_rc != 1 && local_rc != US_ID_FOUND) return shared_rc == 0 ? local_rc : shared_rc;
  MessageState a = MessageState::kQueued, b = MessageState::kQueued;
  bool use_local =
      shared_rc != 1 || (MessageStateFromName(local.state, &a) &&
                         MessageStateFromName(shared[0].state, &b) && RankOf(a) > RankOf(b));
  if (use_local && local_rc != US_ID_FOUND) return US_ID_NOT_FOUND;
  *out = use_local ? std::move(local) : std::move(shared[0]);
  return US_ID_FOUND;
}

}  // namespace

SearchSource SearchMessageStatus(const userstore::StatusQuery& query,
                                 std::vector<userstore::StatusRecord>* out) {
  out->clear();
  if (SharedStoreInUse()) {
    SqlStatusQuery q{query.phone.c_str(), query.id.c_str(), query.account.c_str(),
                     query.state.c_str(), query.from,       query.to,
                     query.offset,        query.limit};
    if (Libraries().sqlstore.sqlMessageStatusSearch(&q, &CollectShared, out) == 1)
      return SearchSource::kShared;
    DebugLine("MessageSearch",
              "The shared store cannot be reached: this node's records are searched");
    out->clear();
    return userstore::SearchStatusRecords(query, out) ? SearchSource::kFallback
                                                      : SearchSource::kFailed;
  }
  return userstore::SearchStatusRecords(query, out) ? SearchSource::kLocal : SearchSource::kFailed;
}

bool ReadMessageStatus(std::string_view id, MessageStatus* out) {
  if (id.empty()) return false;
  userstore::StatusRecord r;
  int rc = ReadRecord(id, &r);
  if (rc != US_ID_FOUND) {
    TheWriter().WaitWritten(std::chrono::duration_cast<std::chrono::milliseconds>(kReadWait));
    rc = ReadRecord(id, &r);
  }
  if (rc != US_ID_FOUND) return false;
  *out = FromStore(std::move(r));
  return true;
}

void SyncStatusRecords() {
  if (!SharedStoreInUse()) return;
  std::vector<userstore::StatusRecord> pending = userstore::PendingStatusRecords(kStatusBatch);
  if (pending.empty()) return;
  std::vector<userstore::StatusRecord> now;
  if (!ApplyShared(pending, &now)) return;  // still away: next time
  for (const userstore::StatusRecord& r : pending) (void)userstore::ForgetPendingStatus(r.id);
}

void StartStatusWriter() { TheWriter().Start(); }
void StopStatusWriter() { TheWriter().Stop(); }
void FlushStatusWriter() { TheWriter().WaitWritten(std::chrono::hours(1)); }
void AwaitStatusWrites() {
  TheWriter().WaitWritten(std::chrono::duration_cast<std::chrono::milliseconds>(kReadWait));
}

}  // namespace kel::core
