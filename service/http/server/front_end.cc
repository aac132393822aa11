#include "service/http/server/front_end.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/poller.h"
#include "platform/wake.h"
#include "service/core/listeners.h"
#include "service/core/log.h"
#include "service/core/serving_pool.h"
#include "service/core/threads.h"
#include "service/http/http.h"
#include "service/http/server/keep_alive.h"
#include "service/http/server/pages.h"
#include "service/http/server/reader.h"
#include "service/http/server/request_cycle.h"
#include "service/http/server/web_settings.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "ThreadProcessConnection";
constexpr const char* kReadSource = "ProcessRead";
constexpr uint64_t kListenTag = ~uint64_t{0};
constexpr uint32_t kIdleMs = ReadLimits().idle_timeout_ms;
constexpr uint32_t kKeepAliveIdleMs = 5000;
constexpr uint32_t kDrainMs = 60000;
constexpr int kSweepMs = 250;
constexpr size_t kReadBlock = 64 * 1024;
constexpr int kReadsPerTurn = 16;  // then the other connections get their turn
constexpr size_t kHoldLimit = 1 << 20;

// One connection of the port. `held` says a thread works on it; only that
// thread touches the rest, and it re-arms or closes the connection before
// letting go. `arming` covers the moment between letting go and watching the
// socket again, in which no sweep may close it (its number could be reused).
// Threads keep a connection alive by a shared pointer while they work on it.
struct WebClient {
  enum class Phase { kReading, kDelayed, kDraining };
  uint64_t id = 0;  // the event tag; never reused, unlike descriptor numbers
  int fd = -1;
  uint32_t address = 0;  // network byte order, for the gate
  std::string peer;
  Phase phase = Phase::kReading;
  bool held = false;           // guarded by FrontEnd::mu_
  std::atomic<int> arming{0};  // threads between letting go and watching
  bool slot = false;
  RequestBuffer request;
  uint32_t since = 0;          // start of the phase
  uint32_t last_data = 0;      // kReading
  uint32_t idle_ms = kIdleMs;  // kReading
  uint32_t delay_ms = 0;       // kDelayed
  std::string answer;          // kDelayed: the answer held back
  bool sending_shut = false;   // the sending side has been ended
  bool watched = false;        // registered with the poller (at the first wait)
};

// What becomes of a connection once its answer has been dealt with.
enum class Next { kKeepOpen, kClose, kDelay };

// A connection's answering side. A caller that never takes its answer cannot
// hold a thread past the deadline: a send waits for room at most that long.
class Answering : public Connection {
 public:
  explicit Answering(int fd) : Connection(fd, 0) {
    LimitSendWait(static_cast<int>(WebConfig().request_timeout_ms));
  }
};

class FrontEnd {
 public:
  // Serving threads: one per connection slot plus one that keeps accepting.
  FrontEnd(int listen_fd, core::ConnectionGate& gate)
      : listen_fd_(listen_fd),
        gate_(gate),
        pool_(kSource, WebConfig().max_connections + 1, kReadBlock) {}

  // Registers the listening socket; false (reported) when no event set can be made.
  bool Open();
  // Serves events until shutdown, then closes what is left.
  void Serve() {
    pool_.Run({[this](uint64_t tag, char* scratch) { HandleEvent(tag, scratch); },
               [this] { MaybeSweep(); }, [this] { CloseAll(); }});
  }

 private:
  void HandleEvent(uint64_t tag, char* scratch);
  bool Accept(char* scratch);
  std::shared_ptr<WebClient> Hold(uint64_t id);
  void Rearm(WebClient* c);
  void StartReading(WebClient* c, uint32_t idle_ms);
  void ReadMore(WebClient* c, char* scratch);
  void HandleRequests(WebClient* c, ReadOutcome judged);
  bool TakeSlot(WebClient* c);
  Next HandleOneRequest(WebClient* c, ReadOutcome judged);
  void MaybeSweep();
  void Sweep(uint32_t now);
  void SendDelayedAnswer(WebClient* c);
  void BeginClose(WebClient* c);
  void DrainMore(WebClient* c, char* scratch);
  void FinalClose(WebClient* c);
  void GiveUpCounts(WebClient* c);
  void CloseAll();

  const int listen_fd_;
  core::ConnectionGate& gate_;
  core::ServingPool pool_;
  Poller& poller_ = pool_.poller();
  core::RefusalLog refusals_;
  core::SweepTurn sweep_turn_{kSweepMs};

  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<WebClient>> clients_;  // guarded by mu_
  uint64_t next_id_ = 1;                                              // guarded by mu_
  bool closed_ = false;  // guarded by mu_; shutdown: the first thread has closed the rest
};

bool FrontEnd::Open() {
  if (poller_.ok() && net::SetNonBlocking(listen_fd_) && poller_.Add(listen_fd_, kListenTag, true))
    return true;
  core::ReportEvent(EventType::kError,
                    "Web server not started: no event set for the web port (errno " +
                        std::to_string(errno) + ")");
  return false;
}

void FrontEnd::HandleEvent(uint64_t tag, char* scratch) {
  if (tag == kListenTag) {
    if (!Accept(scratch)) {
      // The listening socket is shut down or failed: the port is served no more.
      poller_.Remove(listen_fd_);
      pool_.End();
    }
    return;
  }
  std::shared_ptr<WebClient> held = Hold(tag);
  WebClient* c = held.get();
  if (c == nullptr) return;
  if (c->phase == WebClient::Phase::kReading) {
    ReadMore(c, scratch);
  } else if (c->phase == WebClient::Phase::kDraining) {
    DrainMore(c, scratch);
  } else {
    Rearm(c);
  }
}

// Takes the connection for this thread; null when it is gone or another
// thread has it (that thread re-arms it when done).
std::shared_ptr<WebClient> FrontEnd::Hold(uint64_t id) {
  std::lock_guard lock(mu_);
  auto found = clients_.find(id);
  if (found == clients_.end() || found->second->held) return nullptr;
  found->second->held = true;
  return found->second;
}

// Lets go of a held connection and watches it again. Between the two a sweep
// must not close it (`arming`), or the watch could land on a reused number;
// a report right after the watch may let another thread take it at once.
void FrontEnd::Rearm(WebClient* c) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      net::ShutdownAndClose(c->fd);
      GiveUpCounts(c);
      clients_.erase(c->id);
      return;
    }
    c->held = false;
    if (c->phase == WebClient::Phase::kDelayed) return;
    c->arming.fetch_add(1);
  }
  // A connection answered from its first read is watched only for its close.
  if (c->watched) {
    (void)poller_.Arm(c->fd, c->id);
  } else {
    c->watched = true;
    // Not watched, the connection is left to the sweep's time limits.
    if (!poller_.Add(c->fd, c->id))
      core::DebugLinef(kSource, "Error %d watching the connection", errno);
  }
  c->arming.fetch_sub(1);
}

// Accepts one connection and reads its request if it has come already (it
// usually has); false when the listening socket is shut down or failed. The
// listening socket stays watched: a thread that finds nothing to accept (one
// woken beside another for the same connection) simply waits again, which
// costs less than watching it anew after every accept.
bool FrontEnd::Accept(char* scratch) {
  net::SocketResult a = net::Accept(listen_fd_);
  if (!a.ok()) return core::ContinueAfterAcceptFailure(a.error);
  core::ConnectionGate::Refusal why = gate_.Admit(a.peer_ipv4);
  if (why != core::ConnectionGate::Refusal::kNone) {
    refusals_.Note(a.peer_ipv4, why);
    core::CloseRefused(a.fd, {&gate_, RefuseWebConnection});
    return true;
  }
  std::string peer = net::DottedAddress(a.peer_ipv4);
  core::DebugLinef(kSource, "Processing connection from %s...", peer.c_str());
  if (!TryOpenWebConnection()) {
    // As many connections open as descriptors allow: answered and closed at once.
    Connection busy(a.fd, 0);
    SendBusy(busy);
    std::string page = busy.TakePending();
    (void)net::SendNoWait(a.fd, page.data(), page.size());
    core::CloseRefused(a.fd, {});
    gate_.Release(a.peer_ipv4);
    return true;
  }
  auto owned = std::make_shared<WebClient>();
  WebClient* c = owned.get();
  c->fd = a.fd;
  c->address = a.peer_ipv4;
  c->peer = std::move(peer);
  c->held = true;  // this thread reads first; a report meanwhile is left to it
  StartReading(c, kIdleMs);
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      c->id = next_id_++;
      clients_[c->id] = owned;
    }
  }
  if (c->id == 0) {  // shutting down
    net::ShutdownAndClose(c->fd);
    GiveUpCounts(c);
    return true;
  }
  ReadMore(c, scratch);
  return true;
}

void FrontEnd::StartReading(WebClient* c, uint32_t idle_ms) {
  c->phase = WebClient::Phase::kReading;
  c->since = c->last_data = TickMs();
  c->idle_ms = idle_ms;
}

// Reads what is waiting; handles a whole (or too large) request. Never
// buffers more than one byte past the size limit (the byte that proves the
// excess), and grows the buffer by half again at most up to that size.
void FrontEnd::ReadMore(WebClient* c, char* scratch) {
  const size_t max_request = WebConfig().max_request;
  std::string& data = c->request.data;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    size_t want = std::min(kReadBlock, max_request + 1 - std::min(data.size(), max_request));
    net::IoResult got = net::ReceiveNoWait(c->fd, scratch, want);
    if (!got.ok() && (got.error == EAGAIN || got.error == EWOULDBLOCK)) break;
    if (!got.ok() || got.bytes == 0) {
      if (got.bytes == 0) {
        core::DebugLine(kReadSource, "End of socket");
      } else {
        core::DebugLinef(kReadSource, "Error %lu from Winsock:recv",
                         static_cast<unsigned long>(got.error));
      }
      if (!data.empty())
        core::DebugLinef(kReadSource, "Incomplete request - %u bytes",
                         static_cast<unsigned>(data.size()));
      FinalClose(c);
      return;
    }
    size_t n = static_cast<size_t>(got.bytes);
    if (data.capacity() < data.size() + n)
      data.reserve(std::min(std::max(data.capacity() + data.capacity() / 2, data.size() + n),
                            max_request + 1));
    data.append(scratch, n);
    c->last_data = TickMs();
    c->idle_ms = kIdleMs;
    ReadOutcome judged = JudgeRequest(&c->request, max_request);
    if (judged != ReadOutcome::kIncomplete) {
      HandleRequests(c, judged);
      return;
    }
    if (n < want) break;
  }
  Rearm(c);
}

// Handles the request just read and, on a kept connection, any whole
// request already behind it; then watches or closes the connection.
void FrontEnd::HandleRequests(WebClient* c, ReadOutcome judged) {
  for (;;) {
    if (!TakeSlot(c)) return;
    switch (HandleOneRequest(c, judged)) {
      case Next::kKeepOpen:
        ReleaseWebSlot();
        c->slot = false;
        StartReading(c, c->request.data.empty() ? kKeepAliveIdleMs : kIdleMs);
        judged = JudgeRequest(&c->request, WebConfig().max_request);
        if (judged != ReadOutcome::kIncomplete) continue;  // a pipelined request was waiting
        Rearm(c);
        return;
      case Next::kClose:
        BeginClose(c);
        return;
      case Next::kDelay:
        if (c->slot) ReleaseWebSlot();
        c->slot = false;
        c->phase = WebClient::Phase::kDelayed;
        c->since = TickMs();
        Rearm(c);
        return;
    }
  }
}

// Takes a slot for the request read whole; without a free one the request
// is answered 503 and the connection closed (false).
bool FrontEnd::TakeSlot(WebClient* c) {
  c->slot = TryTakeWebSlot();
  if (c->slot) return true;
  Answering conn(c->fd);
  SendBusy(conn);
  conn.FlushBeforeClose();
  BeginClose(c);
  return false;
}

// Handles one request and sends its answer. A kept connection's request
// buffer is left holding the bytes that followed the request.
Next FrontEnd::HandleOneRequest(WebClient* c, ReadOutcome judged) {
  Answering conn(c->fd);
  if (judged == ReadOutcome::kTooLarge) {
    AnswerTooLarge(conn, c->peer, c->request.request_line());
    conn.FlushBeforeClose();
    return Next::kClose;
  }
  bool keep = WantsKeepAlive(c->request) && !core::StopRequested();
  std::string following = keep ? TakeFollowingBytes(&c->request) : std::string();
  if (keep) conn.HoldResponse(kHoldLimit);
  unsigned delay_s = HandleRequest(conn, c->request, c->peer);
  if (delay_s != 0) {
    c->answer = conn.TakePending();
    c->delay_ms = delay_s * 1000;
    return Next::kDelay;
  }
  if (keep && conn.held()) {
    std::string answer = conn.TakePending();
    conn.HoldResponse(0);
    bool framed = FrameForKeepAlive(&answer, IsHttp11(c->request));
    conn.SendData(answer);
    if (conn.Flush() && framed) {
      c->request = RequestBuffer();
      c->request.data = std::move(following);
      return Next::kKeepOpen;
    }
  }
  conn.FlushBeforeClose();
  return Next::kClose;
}

// One thread at a time, at most every kSweepMs.
void FrontEnd::MaybeSweep() {
  sweep_turn_.MaybeRun([this](uint32_t now) { Sweep(now); });
}

// Ends connections whose time is up and sends the delayed answers.
void FrontEnd::Sweep(uint32_t now) {
  const uint32_t total_ms = WebConfig().request_timeout_ms;
  const uint32_t header_ms = WebConfig().header_timeout_ms;
  std::vector<std::shared_ptr<WebClient>> due;
  {
    std::lock_guard lock(mu_);
    for (auto& entry : clients_) {
      WebClient* c = entry.second.get();
      if (c->held || c->arming.load() != 0) continue;
      uint32_t in_phase = TickElapsed(now, c->since);
      bool is_due = false;
      switch (c->phase) {
        case WebClient::Phase::kReading:
          is_due = TickElapsed(now, c->last_data) >= c->idle_ms || in_phase >= total_ms ||
                   (!c->request.headers_complete && in_phase >= header_ms);
          break;
        case WebClient::Phase::kDelayed:
          is_due = in_phase >= c->delay_ms;
          break;
        case WebClient::Phase::kDraining:
          is_due = in_phase >= kDrainMs;
          break;
      }
      if (!is_due) continue;
      c->held = true;
      due.push_back(entry.second);
    }
  }
  for (const std::shared_ptr<WebClient>& held : due) {
    WebClient* c = held.get();
    if (c->phase == WebClient::Phase::kDelayed) {
      SendDelayedAnswer(c);
    } else if (c->phase == WebClient::Phase::kDraining) {
      FinalClose(c);
    } else {
      if (TickElapsed(now, c->last_data) >= c->idle_ms) {
        if (c->idle_ms == kIdleMs) core::DebugLine(kReadSource, "Timeout from Winsock:select");
      } else {
        uint32_t deadline = c->request.headers_complete ? total_ms : header_ms;
        core::DebugLinef(kReadSource, "Request not complete within %u seconds", deadline / 1000);
      }
      BeginClose(c);
    }
  }
}

// Sends the answer held back after a failed login.
void FrontEnd::SendDelayedAnswer(WebClient* c) {
  Answering conn(c->fd);
  conn.SendData(c->answer);
  c->answer.clear();
  conn.FlushBeforeClose();
  BeginClose(c);
}

// The graceful close: no more sending, then what the peer still sends is
// read and dropped until it closes too (at most 60 s), without a slot.
void FrontEnd::BeginClose(WebClient* c) {
  if (c->slot) ReleaseWebSlot();
  c->slot = false;
  c->request = RequestBuffer();
  if (!c->sending_shut) net::ShutdownSending(c->fd);
  c->sending_shut = true;
  c->phase = WebClient::Phase::kDraining;
  c->since = TickMs();
  Rearm(c);
}

void FrontEnd::DrainMore(WebClient* c, char* scratch) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    net::IoResult got = net::ReceiveNoWait(c->fd, scratch, kReadBlock);
    if (!got.ok() && (got.error == EAGAIN || got.error == EWOULDBLOCK)) break;
    if (got.bytes == 0) {
      core::DebugLine("WaitForSocketClose", "WinSock reported recv complete");
      FinalClose(c);
      return;
    }
    if (!got.ok()) {
      core::DebugLinef("WaitForSocketClose", "WinSock reported recv condition %u",
                       static_cast<unsigned>(got.error));
      FinalClose(c);
      return;
    }
  }
  Rearm(c);
}

// A closed connection's share of the slots and of its address's connections.
void FrontEnd::GiveUpCounts(WebClient* c) {
  if (c->slot) ReleaseWebSlot();
  c->slot = false;
  CloseWebConnection();
  gate_.Release(c->address);
}

// Closes a held connection and forgets it.
void FrontEnd::FinalClose(WebClient* c) {
  GiveUpCounts(c);
  core::DebugLine(kSource, "Request processing complete");
  net::Close(c->fd);  // held: no other thread watches or closes it
  std::lock_guard lock(mu_);
  clients_.erase(c->id);  // the holder's pointer keeps *c until it lets go
}

// At shutdown: closes every connection no thread holds; a thread still
// handling one closes it when it lets go (Rearm).
void FrontEnd::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto it = clients_.begin(); it != clients_.end();) {
    WebClient* c = it->second.get();
    if (c->held) {
      ++it;
      continue;
    }
    net::ShutdownAndClose(c->fd);
    GiveUpCounts(c);
    it = clients_.erase(it);
  }
}

}  // namespace

void RunWebFrontEnd(int listen_fd, core::ConnectionGate& gate) {
  core::RunPortLoop<FrontEnd>(listen_fd, gate);
}

}  // namespace kel::http
