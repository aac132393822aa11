// Message status records: the message_status table of MSGID.DB, written
// through the same connection pool as the id records (see status_store.h
// for the merge rules, applied here in memory: MergeStatusChange).

#include "userstore/status_store.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "userstore/internal.h"
#include "userstore/msgid_pool.h"

namespace userstore::msgid {
namespace {

// A record's columns as parameters, by the numbers of the statements that
// write it (msgid_pool.cc); `created_ms` is the record's creation time.
void BindChange(sql::Statement& s, const StatusRecord& c, int64_t created_ms) {
  const std::string* identity[] = {&c.id, &c.account, &c.recipient, &c.sender};
  for (int i = 0; i < 4; ++i) s.BindText(i + 1, *identity[i]);
  s.BindText(5, c.state);
  s.BindInt(6, c.state_rank);
  s.BindInt(7, c.submitted_at);
  s.BindInt(8, c.sent_at);
  s.BindInt(9, c.done_at);
  const std::string* more[] = {&c.smsc_message_id, &c.connection,  &c.error,
                               &c.reference,       &c.receipt_url, &c.report_url};
  for (int i = 0; i < 6; ++i) s.BindText(i + 10, *more[i]);
  s.BindInt(16, c.report_mask);
  s.BindInt(17, created_ms);
  s.BindText(18, c.files);
}

// The columns of get_status and load_status, in that order; the files
// column follows in those (`with_files`), not in the searches.
StatusRecord ReadRow(sql::Statement& s, bool with_files = false) {
  StatusRecord r;
  std::string* texts[] = {&r.id, &r.account, &r.recipient, &r.sender, &r.state};
  for (int i = 0; i < 5; ++i) *texts[i] = s.ColumnText(i);
  r.submitted_at = s.ColumnInt(5);
  r.sent_at = s.ColumnInt(6);
  r.done_at = s.ColumnInt(7);
  std::string* more[] = {&r.smsc_message_id, &r.connection,  &r.error,
                         &r.reference,       &r.receipt_url, &r.report_url};
  for (int i = 0; i < 6; ++i) *more[i] = s.ColumnText(8 + i);
  r.report_mask = static_cast<int>(s.ColumnInt(14));
  if (with_files) r.files = s.ColumnText(15);
  return r;
}

kel::Status MarkPending(Lease& lease, const std::string& id) {
  sql::Statement& add = lease->add_pending_status;
  sql::StatementUse use(add);
  add.BindText(1, id);
  int rc = add.Step();
  if (rc != sql::kDone) return lease.Fail("mark a message status pending", rc);
  return kel::Status::Ok();
}

// A record as the merge rules see it: whether a row exists (expired or
// not), whether it is within the retention, and its columns with the rank.
struct StoredStatus {
  bool exists = false;
  bool live = false;
  int64_t created_ms = 0;
  StatusRecord row;
};

// The record of `id` as it is stored, expired or not.
kel::Status Load(Lease& lease, const std::string& id, int64_t now_ms, StoredStatus* out) {
  sql::Statement& load = lease->load_status;
  sql::StatementUse use(load);
  load.BindText(1, id);
  int rc = load.Step();
  if (rc != sql::kRow && rc != sql::kDone) return lease.Fail("read a message status", rc);
  *out = StoredStatus{};
  if (rc == sql::kDone) return kel::Status::Ok();
  out->exists = true;
  out->row = ReadRow(load, true);
  out->row.state_rank = static_cast<int>(load.ColumnInt(16));
  out->created_ms = load.ColumnInt(17);
  out->live = out->created_ms >= now_ms - RetainMs();
  return kel::Status::Ok();
}

void Keep(std::string* stored, const std::string& given) {
  if (!given.empty()) *stored = given;
}

// The merge rules on a record in memory: the record after the change, and
// false for an update_only change that found no record (nothing changed).
bool MergeStatusChange(const StatusRecord& c, bool pending, int64_t now_ms, StoredStatus* s) {
  if (c.update_only && !pending && !(s->exists && s->live)) return false;
  if (!s->exists) {
    s->exists = true;
    s->live = true;
    s->created_ms = now_ms;
    s->row = c;
    s->row.state_rank = std::max(c.state_rank, 0);
    s->row.update_only = false;
    return true;
  }
  StatusRecord& r = s->row;
  Keep(&r.account, c.account);
  Keep(&r.recipient, c.recipient);
  Keep(&r.sender, c.sender);
  bool moves = c.state_rank >= r.state_rank;  // against the rank before this change
  if (moves) r.state = c.state;
  if (moves && c.done_at != 0) r.done_at = c.done_at;
  r.state_rank = std::max(c.state_rank, r.state_rank);
  if (r.submitted_at == 0) r.submitted_at = c.submitted_at;
  if (c.sent_at != 0) r.sent_at = c.sent_at;
  Keep(&r.smsc_message_id, c.smsc_message_id);
  Keep(&r.connection, c.connection);
  Keep(&r.error, c.error);
  Keep(&r.reference, c.reference);
  Keep(&r.receipt_url, c.receipt_url);
  Keep(&r.report_url, c.report_url);
  if (c.report_mask != 0) r.report_mask = c.report_mask;
  Keep(&r.files, c.files);
  return true;
}

// The record as a caller is handed it back (no rank).
StatusRecord AsReturned(const StatusRecord& row) {
  StatusRecord r = row;
  r.state_rank = 0;
  r.update_only = false;
  return r;
}

// The changes of one record in a batch (often "queued" then "sent", the
// files' place between): read once, merged in memory, written once by a
// plain insert or update. `at` lists their places in `changes`; *now gets
// the record after each of them, as applying them one by one would give.
kel::Status ApplyGroup(Lease& lease, const std::vector<StatusRecord>& changes,
                       const std::vector<size_t>& at, bool pending, int64_t now_ms,
                       std::vector<StatusRecord>* now) {
  const std::string& id = changes[at.front()].id;
  if (pending) {
    kel::Status st = MarkPending(lease, id);
    if (!st.ok()) return st;
  }
  StoredStatus s;
  kel::Status st = Load(lease, id, now_ms, &s);
  if (!st.ok()) return st;
  const StoredStatus before = s;
  bool changed = false;
  for (size_t i : at) {
    if (MergeStatusChange(changes[i], pending, now_ms, &s)) {
      changed = true;
      (*now)[i] = AsReturned(s.row);
    }
  }
  if (!changed) return kel::Status::Ok();
  const StatusRecord& r = s.row;
  const StatusRecord& b = before.row;
  sql::Statement& write = !before.exists ? lease->insert_status
                          : (r.account != b.account || r.recipient != b.recipient ||
                             r.sender != b.sender || r.submitted_at != b.submitted_at)
                              ? lease->set_status_all
                              : lease->set_status;
  sql::StatementUse use(write);
  BindChange(write, r, s.created_ms);
  int rc = write.Step();
  if (rc != sql::kDone) return lease.Fail("record a message status", rc);
  return kel::Status::Ok();
}

kel::Status ApplyAll(Lease& lease, const std::vector<StatusRecord>& changes, bool pending,
                     std::vector<StatusRecord>* now) {
  int64_t now_ms = NowMs();
  now->assign(changes.size(), StatusRecord{});
  // The changes of each record, in order; records in order of first change.
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<std::string_view, size_t> group_of;
  for (size_t i = 0; i < changes.size(); ++i) {
    auto [it, fresh] = group_of.try_emplace(changes[i].id, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  for (const std::vector<size_t>& at : groups) {
    kel::Status st = ApplyGroup(lease, changes, at, pending, now_ms, now);
    if (!st.ok()) return st;
  }
  return kel::Status::Ok();
}

// A prepared statement without rows (BEGIN, COMMIT): run once and reset.
kel::Status Run(Lease& lease, sql::Statement& statement, std::string_view doing) {
  sql::StatementUse use(statement);
  int rc = statement.Step();
  if (rc != sql::kDone) return lease.Fail(doing, rc);
  return kel::Status::Ok();
}

bool Apply(const std::vector<StatusRecord>& changes, bool pending, std::vector<StatusRecord>* now) {
  now->clear();
  if (changes.empty()) return true;
  Lease lease;
  if (!lease.status().ok()) {
    internal::ReportError(lease.status());
    return false;
  }
  kel::Status st = Run(lease, lease->begin_write, "begin a transaction");
  if (st.ok()) st = ApplyAll(lease, changes, pending, now);
  if (st.ok()) st = Run(lease, lease->commit, "commit a transaction");
  if (!st.ok()) {
    (void)lease->db->Exec("ROLLBACK");
    now->clear();
    internal::ReportError(st);
    return false;
  }
  PurgeIfDue(lease, NowMs());
  return true;
}

bool Forget(Lease& lease, std::string_view id) {
  sql::Statement& drop = lease->drop_pending_status;
  sql::StatementUse use(drop);
  drop.BindText(1, id);
  int rc = drop.Step();
  if (rc == sql::kDone) return true;
  internal::ReportError(lease.Fail("forget a pending message status", rc));
  return false;
}

bool Forget(std::string_view id) {
  Lease lease;
  if (!lease.status().ok()) {
    internal::ReportError(lease.status());
    return false;
  }
  return Forget(lease, id);
}

int Read(std::string_view id, StatusRecord* out) {
  Lease lease;
  if (!lease.status().ok()) {
    internal::ReportError(lease.status());
    return US_ID_UNAVAILABLE;
  }
  sql::Statement& get = lease->get_status;
  sql::StatementUse use(get);
  get.BindText(1, id);
  get.BindInt(2, NowMs() - RetainMs());
  int rc = get.Step();
  if (rc == sql::kDone) return US_ID_NOT_FOUND;
  if (rc != sql::kRow) {
    internal::ReportError(lease.Fail("read a message status", rc));
    return US_ID_UNAVAILABLE;
  }
  *out = ReadRow(get, true);
  return US_ID_FOUND;
}

std::vector<StatusRecord> Pending(unsigned limit) {
  std::vector<StatusRecord> out;
  Lease lease;
  if (!lease.status().ok()) {
    internal::ReportError(lease.status());
    return out;
  }
  sql::Statement& list = lease->list_pending_status;
  sql::StatementUse use(list);
  list.BindInt(1, limit);
  std::vector<std::string> gone;  // pending ids whose record has expired
  for (;;) {
    int rc = list.Step();
    if (rc == sql::kDone) break;
    if (rc != sql::kRow) {
      internal::ReportError(lease.Fail("list pending message status", rc));
      return out;
    }
    if (list.ColumnInt(16) != 0) {
      gone.emplace_back(list.ColumnText(0));
      continue;
    }
    StatusRecord r = ReadRow(list);
    r.state_rank = static_cast<int>(list.ColumnInt(15));
    out.push_back(std::move(r));
  }
  list.Reset();
  for (const std::string& id : gone) (void)Forget(lease, id);
  return out;
}

constexpr unsigned kMaxSearchRows = 1000;

// The statement of one search: fixed fragments chosen by which filters are
// given, each value a numbered parameter.
class SearchSql {
 public:
  void Text(std::string_view fragment, std::string value) {
    sql_ += fragment;
    texts_.emplace_back(params_++, std::move(value));
  }
  void Int(std::string_view fragment, int64_t value) {
    sql_ += fragment;
    ints_.emplace_back(params_++, value);
  }
  std::string Placeholder() const { return "?" + std::to_string(params_); }
  std::string& sql() { return sql_; }
  const std::string& sql() const { return sql_; }
  void Bind(sql::Statement& s) const {
    for (const auto& [index, text] : texts_) s.BindText(index, text);
    for (const auto& [index, value] : ints_) s.BindInt(index, value);
  }

 private:
  std::string sql_;
  int params_ = 1;
  std::vector<std::pair<int, std::string>> texts_;
  std::vector<std::pair<int, int64_t>> ints_;
};

constexpr const char* kSearchColumns =
    "SELECT id, account, recipient, sender, state, submitted_at, sent_at, done_at, "
    "smsc_message_id, connection, error, reference, receipt_url, report_url, report_mask FROM ";

// Age and time range: what both forms of a search share.
void AddTimeFilters(const StatusQuery& q, SearchSql* b) {
  b->Int("created_ms >= " + b->Placeholder(), NowMs() - RetainMs());
  if (q.from != 0) b->Int(" AND submitted_at >= " + b->Placeholder(), q.from);
  if (q.to != 0) b->Int(" AND submitted_at <= " + b->Placeholder(), q.to);
}

// " AND" the number filter: recipient or sender equal, or in the prefix's range.
void AddPhoneFilter(const StatusQuery& q, SearchSql* out) {
  SearchSql& b = *out;
  std::string_view phone = q.phone;
  if (phone.ends_with('*')) {
    phone.remove_suffix(1);
    if (!phone.empty()) {
      // Two index ranges, [prefix, end); no end: no upper bound.
      std::string end = StatusPrefixEnd(phone);
      std::string lo = b.Placeholder();
      b.Text("", std::string(phone));
      std::string recipient = "recipient >= " + lo, sender = "sender >= " + lo;
      if (!end.empty()) {
        std::string hi = b.Placeholder();
        b.Text("", end);
        recipient += " AND recipient < " + hi;
        sender += " AND sender < " + hi;
      }
      b.sql() += " AND ((" + recipient + ") OR (" + sender + "))";
    }
  } else if (!phone.empty()) {
    std::string p = b.Placeholder();
    b.Text(" AND (recipient = " + p + " OR sender = " + p + ")", std::string(phone));
  }
}

// The search; with `window` > 0, among about the `window` newest records
// only (at least those, and any as old as the oldest of them).
SearchSql BuildSearch(const StatusQuery& q, unsigned window) {
  SearchSql b;
  b.sql() = kSearchColumns;
  if (window > 0) {
    // Read newest first from the submission-time index, no further back than
    // the window's oldest record (found in the index alone).
    b.sql() += "message_status INDEXED BY message_status_submitted WHERE ";
    AddTimeFilters(q, &b);
    b.sql() +=
        " AND submitted_at >= coalesce((SELECT submitted_at FROM message_status "
        "INDEXED BY message_status_submitted";
    if (q.to != 0) b.Int(" WHERE submitted_at <= " + b.Placeholder(), q.to);
    b.Int(" ORDER BY submitted_at DESC LIMIT 1 OFFSET " + b.Placeholder(), window - 1);
    b.sql() += "), 0)";
  } else {
    b.sql() += "message_status WHERE ";
    AddTimeFilters(q, &b);
  }
  if (!q.id.empty()) b.Text(" AND id = " + b.Placeholder(), q.id);
  if (!q.account.empty()) b.Text(" AND account = " + b.Placeholder(), q.account);
  if (!q.state.empty()) b.Text(" AND state = " + b.Placeholder(), q.state);
  AddPhoneFilter(q, &b);
  b.sql() += " ORDER BY submitted_at DESC, id DESC";
  b.Int(" LIMIT " + b.Placeholder(), std::min(q.limit, kMaxSearchRows));
  b.Int(" OFFSET " + b.Placeholder(), q.offset);
  return b;
}

// A prefix search collects every record in its two index ranges and sorts
// them by time, which is quick for a few thousand matches and slow for a
// prefix that most records share. So the matches are counted first, up to
// kPrefixDense; at that many, the newest kPrefixWindow records are read in
// time order instead, and when they hold the page asked for, that page is
// the answer (every record outside the window is older).
constexpr unsigned kPrefixDense = 5000;
constexpr unsigned kPrefixWindow = 200000;

bool RunSearch(Lease& lease, const SearchSql& b, std::vector<StatusRecord>* out) {
  out->clear();
  sql::Statement s;
  kel::Status st = lease->db->Prepare(b.sql(), &s);
  if (!st.ok()) {
    internal::ReportError(st);
    return false;
  }
  b.Bind(s);
  for (;;) {
    int rc = s.Step();
    if (rc == sql::kDone) return true;
    if (rc != sql::kRow) {
      out->clear();
      internal::ReportError(lease.Fail("search message status", rc));
      return false;
    }
    out->push_back(ReadRow(s));
  }
}

// The records matching the number filter alone, counted up to kPrefixDense.
bool CountPrefixMatches(Lease& lease, const StatusQuery& q, int64_t* count) {
  SearchSql b;
  b.sql() = "SELECT count(*) FROM (SELECT 1 FROM message_status WHERE 1";
  AddPhoneFilter(q, &b);
  b.Int(" LIMIT " + b.Placeholder(), kPrefixDense);
  b.sql() += ")";
  sql::Statement s;
  kel::Status st = lease->db->Prepare(b.sql(), &s);
  if (!st.ok()) {
    internal::ReportError(st);
    return false;
  }
  b.Bind(s);
  int rc = s.Step();
  if (rc != sql::kRow) {
    internal::ReportError(lease.Fail("count message status", rc));
    return false;
  }
  *count = s.ColumnInt(0);
  return true;
}

bool Search(const StatusQuery& q, std::vector<StatusRecord>* out) {
  out->clear();
  Lease lease;
  if (!lease.status().ok()) {
    internal::ReportError(lease.status());
    return false;
  }
  unsigned limit = std::min(q.limit, kMaxSearchRows);
  if (q.phone.size() > 1 && q.phone.ends_with('*') && q.offset + limit <= kPrefixWindow) {
    int64_t matches = 0;
    if (!CountPrefixMatches(lease, q, &matches)) return false;
    if (matches >= kPrefixDense) {
      if (!RunSearch(lease, BuildSearch(q, kPrefixWindow), out)) return false;
      if (out->size() == limit) return true;
    }
  }
  return RunSearch(lease, BuildSearch(q, 0), out);
}

}  // namespace
}  // namespace userstore::msgid

namespace userstore {

US_API bool ApplyStatusChanges(const std::vector<StatusRecord>& changes,
                               std::vector<StatusRecord>* now) {
  return internal::NoThrow(false, [&] { return msgid::Apply(changes, false, now); });
}

US_API bool ApplyPendingStatusChanges(const std::vector<StatusRecord>& changes,
                                      std::vector<StatusRecord>* now) {
  return internal::NoThrow(false, [&] { return msgid::Apply(changes, true, now); });
}

US_API std::vector<StatusRecord> PendingStatusRecords(unsigned limit) {
  return internal::NoThrow(std::vector<StatusRecord>{}, [&] { return msgid::Pending(limit); });
}

US_API bool ForgetPendingStatus(std::string_view id) {
  return internal::NoThrow(false, [&] { return msgid::Forget(id); });
}

US_API bool SearchStatusRecords(const StatusQuery& query, std::vector<StatusRecord>* out) {
  return internal::NoThrow(false, [&] { return msgid::Search(query, out); });
}

US_API std::string StatusPrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

US_API int ReadStatusRecord(std::string_view id, StatusRecord* out) {
  return internal::NoThrow(US_ID_UNAVAILABLE, [&] { return msgid::Read(id, out); });
}

}  // namespace userstore
