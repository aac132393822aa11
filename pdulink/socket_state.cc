#include "pdulink/socket_state.h"

#include <memory>
#include <optional>
#include <unordered_map>

namespace kel::smpp {

namespace {

struct Table {
  std::mutex mu;
  std::unordered_map<int, std::unique_ptr<SocketState>> states;  // guarded by mu
  std::unordered_map<int, uint32_t> counters;                    // guarded by CounterLock()
};

// Sequence numbers run 1..kMaxSequenceNumber; 0 is never handed out.
uint32_t InRange(uint32_t value) { return value == 0 || value > kMaxSequenceNumber ? 1 : value; }

Table& TheTable() {
  static Table* table = new Table;  // lives as long as the process
  return *table;
}

}  // namespace

void LinkReader::Consume(size_t n) {
  inbox_pos += n;
  if (inbox_pos >= inbox.size()) {
    inbox.clear();
    inbox_pos = 0;
  }
}

void LinkReader::Reset() {
  framer.Reset();
  inbox.clear();
  inbox_pos = 0;
}

SocketState& StateOf(int socket) {
  Table& t = TheTable();
  std::lock_guard lock(t.mu);
  std::unique_ptr<SocketState>& slot = t.states[socket];
  if (!slot) slot = std::make_unique<SocketState>();
  return *slot;
}

void BindReaderToSocket(int socket, SocketState* state) {
  // Marked known before the look-up, so that a new socket announced while
  // it runs is looked up again by the next read.
  if (state->identity_known.exchange(true, std::memory_order_acq_rel)) return;
  std::optional<net::SocketIdentity> now = net::IdentityOf(socket);
  if (!now) {
    state->identity_known.store(false, std::memory_order_release);
    return;
  }
  LinkReader* reader = &state->reader;
  if (*now == reader->socket) return;
  reader->Reset();
  reader->socket = *now;
}

void ForgetSocketIdentity(int socket) {
  StateOf(socket).identity_known.store(false, std::memory_order_release);
}

std::mutex& CounterLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

uint32_t NextSequenceNumber(int socket) {
  std::lock_guard lock(CounterLock());
  auto [it, created] = TheTable().counters.try_emplace(socket, uint32_t{1});
  uint32_t value = InRange(it->second);
  it->second = InRange(value + 1);
  return value;
}

void ResetSequenceNumber(int socket, uint32_t value) {
  std::lock_guard lock(CounterLock());
  TheTable().counters[socket] = InRange(value);
}

}  // namespace kel::smpp
