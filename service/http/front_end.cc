#include "service/http/front_end.h"

#include <algorithm>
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
#include "service/core/threads.h"
#include "service/http/http.h"
#include "service/http/keep_alive.h"
#include "service/http/pages.h"
#include "service/http/reader.h"
#include "service/http/request_cycle.h"
#include "service/http/web_settings.h"
#include "service/http/web_workers.h"

namespace kel::http {
namespace {

constexpr const char* kSource = "ThreadProcessConnection";
constexpr const char* kReadSource = "ProcessRead";
constexpr uint64_t kListenTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = kListenTag - 1;
constexpr uint32_t kIdleMs = ReadLimits().idle_timeout_ms;
constexpr uint32_t kKeepAliveIdleMs = 5000;
constexpr uint32_t kDrainMs = 60000;
constexpr int kSweepMs = 250;
constexpr size_t kReadBlock = 64 * 1024;
constexpr int kReadsPerTurn = 16;  // then the other connections get their turn
constexpr size_t kHoldLimit = 1 << 20;

// One connection of the port. The loop owns it, except while a worker has
// it (phase kHandling).
struct WebClient {
  enum class Phase { kReading, kHandling, kDelayed, kDraining };
  int fd = -1;
  uint32_t address = 0;  // network byte order, for the gate
  std::string peer;
  Phase phase = Phase::kReading;
  bool slot = false;
  RequestBuffer request;
  bool keep = false;           // kHandling: the client asked to keep the connection
  std::string following;       // bytes after the request being handled (kept connections)
  uint32_t since = 0;          // start of the phase
  uint32_t last_data = 0;      // kReading
  uint32_t idle_ms = kIdleMs;  // kReading
  uint32_t delay_ms = 0;       // kDelayed
  std::string answer;          // kDelayed: the answer held back
  bool sending_shut = false;   // the worker has ended the sending side
};

// What a worker hands back with a connection.
enum class Next { kKeepOpen, kClose, kDelay };

class FrontEnd {
 public:
  FrontEnd(int listen_fd, core::ConnectionGate& gate)
      : listen_fd_(listen_fd),
        gate_(gate),
        workers_(kSource, WebConfig().max_connections),
        scratch_(new char[kReadBlock]) {}

  // The loop; returns at shutdown or when the listening socket fails.
  void Run();
  // Hands a connection back from a worker; any thread.
  void GiveBack(WebClient* c, Next next);

 private:
  bool Accept();
  void StartReading(WebClient* c, uint32_t idle_ms);
  void ReadMore(WebClient* c);
  void Continue(WebClient* c);
  void Dispatch(WebClient* c, ReadOutcome what);
  void TakeBack();
  void Sweep(uint32_t now);
  void BeginClose(WebClient* c);
  void DrainMore(WebClient* c);
  void FinalClose(WebClient* c);
  void CloseAll();

  const int listen_fd_;
  core::ConnectionGate& gate_;
  core::RefusalLog refusals_;
  Poller poller_;
  WakeEvent wake_;
  WebWorkers workers_;
  std::unique_ptr<char[]> scratch_;
  std::unordered_map<int, std::unique_ptr<WebClient>> clients_;  // loop thread only

  std::mutex mu_;
  std::vector<std::pair<WebClient*, Next>> returned_;  // guarded by mu_
  bool closed_ = false;                                // guarded by mu_; the loop has ended
};

// ---- worker side ----

// Hands a connection back for the close once its answer is out. The worker
// ends the sending side itself, so that a client waiting for the end of an
// answer without a length sees it without a trip through the loop.
void CloseAfterAnswer(FrontEnd* front, WebClient* c) {
  net::ShutdownSending(c->fd);
  c->sending_shut = true;
  front->GiveBack(c, Next::kClose);
}

// Handles the request; keeps the connection open when the client asked and
// the whole answer could be framed.
void HandleJob(FrontEnd* front, WebClient* c) {
  Connection conn(c->fd, 0);
  bool keep = c->keep && !core::StopRequested();
  if (keep) conn.HoldResponse(kHoldLimit);
  unsigned delay_s = HandleRequest(conn, c->request, c->peer);
  if (delay_s != 0) {
    c->answer = conn.TakePending();
    c->delay_ms = delay_s * 1000;
    front->GiveBack(c, Next::kDelay);
    return;
  }
  if (keep && conn.held()) {
    std::string answer = conn.TakePending();
    conn.HoldResponse(0);
    bool framed = FrameForKeepAlive(&answer);
    conn.SendData(answer);
    if (conn.Flush() && framed) {
      front->GiveBack(c, Next::kKeepOpen);
      return;
    }
  }
  conn.Flush();
  CloseAfterAnswer(front, c);
}

void TooLargeJob(FrontEnd* front, WebClient* c) {
  Connection conn(c->fd, 0);
  AnswerTooLarge(conn, c->peer);
  conn.Flush();
  CloseAfterAnswer(front, c);
}

// Sends the answer held back after a failed login.
void DelayedAnswerJob(FrontEnd* front, WebClient* c) {
  Connection conn(c->fd, 0);
  conn.SendData(c->answer);
  c->answer.clear();
  conn.Flush();
  CloseAfterAnswer(front, c);
}

// ---- loop side ----

void FrontEnd::Run() {
  if (!poller_.ok() || !poller_.Add(listen_fd_, kListenTag, true) ||
      !poller_.Add(wake_.fd(), kWakeTag, true)) {
    core::ReportEvent(EventType::kError,
                      "Web server not started: no event set for the web port (errno " +
                          std::to_string(errno) + ")");
    return;
  }
  std::vector<Poller::Event> events;
  uint32_t last_sweep = TickMs();
  bool listening = true;
  while (listening && !core::StopRequested()) {
    if (!poller_.Wait(kSweepMs, &events)) break;
    for (const Poller::Event& e : events) {
      if (e.tag == kListenTag) {
        listening = Accept();
      } else if (e.tag == kWakeTag) {
        TakeBack();
      } else if (auto found = clients_.find(static_cast<int>(e.tag)); found != clients_.end()) {
        Continue(found->second.get());
      }
    }
    uint32_t now = TickMs();
    if (!clients_.empty() && TickElapsed(now, last_sweep) >= static_cast<uint32_t>(kSweepMs)) {
      Sweep(now);
      last_sweep = now;
    }
  }
  CloseAll();
}

// Accepts one connection; false when the listening socket is shut down or failed.
bool FrontEnd::Accept() {
  net::SocketResult a = net::Accept(listen_fd_);
  if (!a.ok()) {
    int err = a.error;
    if (err == ECONNABORTED || err == EAGAIN || err == EINTR) return true;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors: back off instead of spinning; the peer waits in the backlog.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    }
    return false;
  }
  core::ConnectionGate::Refusal why = gate_.Admit(a.peer_ipv4);
  if (why != core::ConnectionGate::Refusal::kNone) {
    refusals_.Note(a.peer_ipv4, why);
    core::CloseRefused(a.fd, {&gate_, RefuseWebConnection});
    return true;
  }
  std::string peer = net::DottedAddress(a.peer_ipv4);
  core::DebugLinef(kSource, "Processing connection from %s...", peer.c_str());
  if (!TryTakeWebSlot()) {
    // Over the cap: answered and closed at once, so idle callers cannot pile up.
    Connection busy(a.fd, 0);
    SendBusy(busy);
    std::string page = busy.TakePending();
    (void)net::SendNoWait(a.fd, page.data(), page.size());
    core::CloseRefused(a.fd, {});
    gate_.Release(a.peer_ipv4);
    return true;
  }
  // A caller that never takes its answer cannot hold a worker past the deadline.
  net::SetSendTimeout(a.fd, static_cast<int>(WebConfig().request_timeout_ms));
  auto c = std::make_unique<WebClient>();
  c->fd = a.fd;
  c->address = a.peer_ipv4;
  c->peer = std::move(peer);
  c->slot = true;
  StartReading(c.get(), kIdleMs);
  if (!poller_.Add(c->fd, static_cast<uint64_t>(c->fd))) {
    core::DebugLinef(kSource, "Error %d watching the connection", errno);
    ReleaseWebSlot();
    net::ShutdownAndClose(c->fd);
    gate_.Release(c->address);
    return true;
  }
  clients_[c->fd] = std::move(c);
  return true;
}

void FrontEnd::StartReading(WebClient* c, uint32_t idle_ms) {
  c->phase = WebClient::Phase::kReading;
  c->since = c->last_data = TickMs();
  c->idle_ms = idle_ms;
}

void FrontEnd::Continue(WebClient* c) {
  if (c->phase == WebClient::Phase::kReading) {
    ReadMore(c);
  } else if (c->phase == WebClient::Phase::kDraining) {
    DrainMore(c);
  }
}

// Reads what is waiting; hands a whole (or too large) request to a worker.
// Never buffers more than one byte past the size limit (the byte that proves
// the excess), and grows the buffer by half again at most up to that size.
void FrontEnd::ReadMore(WebClient* c) {
  const size_t max_request = WebConfig().max_request;
  std::string& data = c->request.data;
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    size_t want = std::min(kReadBlock, max_request + 1 - std::min(data.size(), max_request));
    net::IoResult got = net::ReceiveNoWait(c->fd, scratch_.get(), want);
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
    data.append(scratch_.get(), n);
    c->last_data = TickMs();
    c->idle_ms = kIdleMs;
    ReadOutcome judged = JudgeRequest(&c->request, max_request);
    if (judged != ReadOutcome::kIncomplete) {
      Dispatch(c, judged);
      return;
    }
    if (n < want) break;
  }
  (void)poller_.Arm(c->fd, static_cast<uint64_t>(c->fd));
}

void FrontEnd::Dispatch(WebClient* c, ReadOutcome what) {
  c->phase = WebClient::Phase::kHandling;
  c->keep = what == ReadOutcome::kComplete && WantsKeepAlive(c->request);
  if (c->keep) c->following = TakeFollowingBytes(&c->request);
  if (what == ReadOutcome::kTooLarge) {
    workers_.Submit([this, c] { TooLargeJob(this, c); });
  } else {
    workers_.Submit([this, c] { HandleJob(this, c); });
  }
}

void FrontEnd::GiveBack(WebClient* c, Next next) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      returned_.emplace_back(c, next);
      wake_.Signal();
      return;
    }
  }
  // The loop has ended (shutdown): the worker closes the connection itself.
  net::ShutdownAndClose(c->fd);
  if (c->slot) ReleaseWebSlot();
  gate_.Release(c->address);
  delete c;
}

void FrontEnd::TakeBack() {
  wake_.Drain();
  std::vector<std::pair<WebClient*, Next>> back;
  {
    std::lock_guard lock(mu_);
    back.swap(returned_);
  }
  for (auto [c, next] : back) {
    switch (next) {
      case Next::kKeepOpen: {
        c->request = RequestBuffer();
        c->request.data = std::move(c->following);
        c->following.clear();
        StartReading(c, c->request.data.empty() ? kKeepAliveIdleMs : kIdleMs);
        ReadOutcome judged = JudgeRequest(&c->request, WebConfig().max_request);
        if (judged != ReadOutcome::kIncomplete) {
          Dispatch(c, judged);  // a pipelined request was already waiting
        } else {
          (void)poller_.Arm(c->fd, static_cast<uint64_t>(c->fd));
        }
        break;
      }
      case Next::kClose:
        BeginClose(c);
        break;
      case Next::kDelay:
        if (c->slot) ReleaseWebSlot();
        c->slot = false;
        c->phase = WebClient::Phase::kDelayed;
        c->since = TickMs();
        break;
    }
  }
}

// Ends connections whose time is up and releases the delayed answers.
void FrontEnd::Sweep(uint32_t now) {
  const uint32_t total_ms = WebConfig().request_timeout_ms;
  std::vector<WebClient*> due;
  for (auto& entry : clients_) {
    WebClient* c = entry.second.get();
    uint32_t in_phase = TickElapsed(now, c->since);
    switch (c->phase) {
      case WebClient::Phase::kReading:
        if (TickElapsed(now, c->last_data) >= c->idle_ms || in_phase >= total_ms) due.push_back(c);
        break;
      case WebClient::Phase::kDelayed:
        if (in_phase >= c->delay_ms) due.push_back(c);
        break;
      case WebClient::Phase::kDraining:
        if (in_phase >= kDrainMs) due.push_back(c);
        break;
      case WebClient::Phase::kHandling:
        break;
    }
  }
  for (WebClient* c : due) {
    if (c->phase == WebClient::Phase::kDelayed) {
      c->phase = WebClient::Phase::kHandling;
      workers_.Submit([this, c] { DelayedAnswerJob(this, c); });
    } else if (c->phase == WebClient::Phase::kDraining) {
      FinalClose(c);
    } else {
      if (TickElapsed(now, c->last_data) >= c->idle_ms) {
        if (c->idle_ms == kIdleMs) core::DebugLine(kReadSource, "Timeout from Winsock:select");
      } else {
        core::DebugLinef(kReadSource, "Request not complete within %u seconds", total_ms / 1000);
      }
      BeginClose(c);
    }
  }
}

// The graceful close: no more sending, then what the peer still sends is
// read and dropped until it closes too (at most 60 s), without a slot.
void FrontEnd::BeginClose(WebClient* c) {
  if (c->slot) ReleaseWebSlot();
  c->slot = false;
  c->request = RequestBuffer();
  c->following.clear();
  if (!c->sending_shut) net::ShutdownSending(c->fd);
  c->phase = WebClient::Phase::kDraining;
  c->since = TickMs();
  (void)poller_.Arm(c->fd, static_cast<uint64_t>(c->fd));
}

void FrontEnd::DrainMore(WebClient* c) {
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    net::IoResult got = net::ReceiveNoWait(c->fd, scratch_.get(), kReadBlock);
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
  (void)poller_.Arm(c->fd, static_cast<uint64_t>(c->fd));
}

void FrontEnd::FinalClose(WebClient* c) {
  net::Close(c->fd);
  if (c->slot) ReleaseWebSlot();
  gate_.Release(c->address);
  core::DebugLine(kSource, "Request processing complete");
  clients_.erase(c->fd);  // destroys *c
}

// At shutdown: closes every connection the loop holds; those a worker has are
// closed by the worker when it hands them back.
void FrontEnd::CloseAll() {
  std::vector<std::pair<WebClient*, Next>> back;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    back.swap(returned_);
  }
  for (auto& entry : back) entry.first->phase = WebClient::Phase::kDraining;
  for (auto& [fd, c] : clients_) {
    if (c->phase == WebClient::Phase::kHandling) {
      (void)c.release();  // the worker owns it now
      continue;
    }
    net::ShutdownAndClose(fd);
    if (c->slot) ReleaseWebSlot();
    gate_.Release(c->address);
  }
  clients_.clear();
}

}  // namespace

void RunWebFrontEnd(int listen_fd, core::ConnectionGate& gate) {
  // Lives as long as the process, kept here: workers may still hand
  // connections back after the loop has ended.
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<FrontEnd>>;
  FrontEnd* front = nullptr;
  {
    std::lock_guard lock(mu);
    kept->push_back(std::make_unique<FrontEnd>(listen_fd, gate));
    front = kept->back().get();
  }
  front->Run();
}

}  // namespace kel::http
