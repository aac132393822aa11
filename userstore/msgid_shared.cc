// Pending records: an id that the shared store could not take is written to
// MSGID.DB as usual (so this node still resolves its receipts) and named in
// pending_ids; SyncPending() offers each to the shared store again and
// forgets it once taken. A pending record whose id has expired meanwhile is
// forgotten too. Two counters spare the database a look when nothing can
// be pending: marks made, and the marks seen by the last sync that found
// none left.

#include "userstore/msgid_shared.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "userstore/internal.h"

namespace userstore::msgid {
namespace {

USMessageIdBackend g_backend_copy;
std::atomic<const USMessageIdBackend*> g_backend{nullptr};
std::atomic<uint64_t> g_marks{1};  // starts unsynced: pending rows of an earlier run
std::atomic<uint64_t> g_synced{0};

// Long enough for every node's once-a-second copy of its pending ids.
constexpr int64_t kSettleMs = 5000;
std::atomic<int64_t> g_unavailable_at_ms{INT64_MIN / 2};

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct PendingRow {
  std::string connection, smsc_id, gateway_id, account, sender, recipient;
  bool expired = false;
};

kel::Status ListPending(Lease& lease, unsigned limit, std::vector<PendingRow>* rows) {
  sql::Statement& list = lease->list_pending;
  sql::StatementUse use(list);
  list.BindInt(1, limit);
  for (;;) {
    int rc = list.Step();
    if (rc == sql::kDone) return kel::Status::Ok();
    if (rc != sql::kRow) return lease.Fail("list pending message ids", rc);
    PendingRow r;
    r.connection = list.ColumnText(0);
    r.smsc_id = list.ColumnText(1);
    r.gateway_id = list.ColumnText(2);
    r.account = list.ColumnText(3);
    r.sender = list.ColumnText(4);
    r.recipient = list.ColumnText(5);
    r.expired = r.gateway_id.empty();
    rows->push_back(std::move(r));
  }
}

kel::Status DropPending(Lease& lease, const PendingRow& r) {
  sql::Statement& drop = lease->drop_pending;
  sql::StatementUse use(drop);
  drop.BindText(1, r.connection);
  drop.BindText(2, r.smsc_id);
  int rc = drop.Step();
  if (rc != sql::kDone) return lease.Fail("forget a pending message id", rc);
  return kel::Status::Ok();
}

kel::Status CountPending(Lease& lease, unsigned* count) {
  sql::Statement& c = lease->count_pending;
  sql::StatementUse use(c);
  int rc = c.Step();
  if (rc != sql::kRow) return lease.Fail("count pending message ids", rc);
  *count = static_cast<unsigned>(c.ColumnInt(0));
  return kel::Status::Ok();
}

}  // namespace

const USMessageIdBackend* Backend() { return g_backend.load(std::memory_order_acquire); }

void SetBackend(const USMessageIdBackend* backend) {
  if (backend == nullptr || backend->add_id == nullptr || backend->get_id == nullptr) {
    g_backend.store(nullptr, std::memory_order_release);
    return;
  }
  g_backend_copy = *backend;
  ++g_marks;
  g_backend.store(&g_backend_copy, std::memory_order_release);
}

int Settled(int answer) {
  int64_t now = SteadyMs();
  if (answer == US_ID_UNAVAILABLE) g_unavailable_at_ms = now;
  if (answer == US_ID_NOT_FOUND && now - g_unavailable_at_ms.load() < kSettleMs)
    return US_ID_UNAVAILABLE;
  return answer;
}

kel::Status MarkPending(Lease& lease, std::string_view connection, std::string_view key) {
  sql::Statement& add = lease->add_pending;
  sql::StatementUse use(add);
  add.BindText(1, connection);
  add.BindText(2, key);
  int rc = add.Step();
  if (rc != sql::kDone) return lease.Fail("mark a message id pending", rc);
  ++g_marks;
  return kel::Status::Ok();
}

unsigned SyncPending(unsigned limit) {
  const USMessageIdBackend* backend = Backend();
  uint64_t marks = g_marks.load();
  if (backend == nullptr || marks == g_synced.load()) return 0;
  Lease lease;
  if (!lease.status().ok()) {
    internal::ReportError(lease.status());
    return 1;
  }
  std::vector<PendingRow> rows;
  kel::Status st = ListPending(lease, limit, &rows);
  for (const PendingRow& r : rows) {
    if (!st.ok()) break;
    if (!r.expired &&
        backend->add_id(r.connection.c_str(), r.smsc_id.c_str(), r.gateway_id.c_str(),
                        r.account.c_str(), r.sender.c_str(), r.recipient.c_str()) != 1)
      break;  // the shared store is away again: the rest waits
    st = DropPending(lease, r);
  }
  unsigned left = 1;
  if (st.ok()) st = CountPending(lease, &left);
  if (!st.ok()) {
    internal::ReportError(st);
    return 1;
  }
  if (left == 0) g_synced = marks;
  return left;
}

}  // namespace userstore::msgid
