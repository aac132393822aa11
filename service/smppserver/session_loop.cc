// The plain SMPP port's event loop: one epoll set over the listening socket
// and every open connection, served by the threads of a ServingPool. An idle
// session costs a descriptor and a few hundred bytes, not a thread.
//
// Each connection is worked on by one thread at a time (`held`), so what one
// client sends is read, handled and answered in order. Its work:
//   - waiting for the bind: what has arrived is read at each report; a whole
//     bind is decided at once (the login check may block on the user store,
//     which the pool's extra threads absorb). A failed login's refusal is
//     sent after its delay by the sweep, without holding a thread;
//   - bound: what has arrived is read and handled at each report, until
//     nothing more is handled (the library reads ahead and drains only a few
//     PDUs per call); a submit writes its queue file before its answer, on
//     the serving thread. Every second for receivers (every 5 s for
//     transmitters) the session's tick delivers the user's queue and runs
//     the keep-alive checks. Delivery waits for the client's answers, so
//     ticks are handed to whichever thread is free (`due_`), never run one
//     after another by the sweep;
//   - the sweep (every 250 ms) ends connections whose bind wait is over,
//     sends delayed refusals and queues the ticks that are due.
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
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
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/smppserver/admission.h"
#include "service/smppserver/session.h"
#include "service/smppserver/smpp_server.h"

namespace kel::smppserver {
namespace {

constexpr const char* kSource = "ThreadProcessSMPPConnection";
constexpr uint64_t kListenTag = ~uint64_t{0};
constexpr uint64_t kDueTag = ~uint64_t{0} - 1;
constexpr int kSweepMs = 250;
constexpr uint32_t kReceiverTickMs = 1000;
constexpr uint32_t kTransmitterTickMs = 5000;

struct SmppClient {
  enum class Phase { kAwaitingBind, kRefusing, kBound };
  uint64_t id = 0;
  int fd = -1;
  uint32_t address = 0;  // network byte order, for the gate
  Phase phase = Phase::kAwaitingBind;
  bool held = false;           // guarded by SessionLoop::mu_
  bool due = false;            // guarded by SessionLoop::mu_; a tick is queued, not yet taken
  std::atomic<int> arming{0};  // threads between letting go and watching
  bool watched = false;        // registered with the poller (at the first let-go)
  uint32_t since = 0;
  uint32_t next_tick = 0;
  std::unique_ptr<Session> session;
};

class SessionLoop {
 public:
  SessionLoop(int listen_fd, core::ConnectionGate& gate)
      : listen_fd_(listen_fd),
        gate_(gate),
        pool_(kSource, core::Settings().smpp_max_connections + 1, 1) {}

  bool Open() {
    Poller& p = pool_.poller();
    if (p.ok() && net::SetNonBlocking(listen_fd_) && p.Add(listen_fd_, kListenTag, true) &&
        p.Add(due_wake_.fd(), kDueTag, true))
      return true;
    core::ReportEvent(EventType::kError,
                      "SMPP server not started: no event set for the SMPP port (errno " +
                          std::to_string(errno) + ")");
    return false;
  }

  void Serve() {
    pool_.Run({[this](uint64_t tag, char*) { HandleEvent(tag); }, [this] { MaybeSweep(); },
               [this] { CloseAll(); }});
  }

 private:
  void HandleEvent(uint64_t tag);
  bool Accept();
  std::shared_ptr<SmppClient> Hold(uint64_t id);
  void LetGo(SmppClient* c);
  void Forget(SmppClient* c);
  void Read(SmppClient* c);
  void RunDueTick();
  void Tick(SmppClient* c);
  void MaybeSweep();
  void Sweep(uint32_t now);
  void Close(SmppClient* c);
  void CloseAll();

  const int listen_fd_;
  core::ConnectionGate& gate_;
  core::ServingPool pool_;
  core::RefusalLog refusals_;
  WakeEvent due_wake_;
  core::SweepTurn sweep_turn_{kSweepMs};

  std::mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<SmppClient>> clients_;  // guarded by mu_
  std::deque<uint64_t> due_;  // guarded by mu_; clients whose tick is to run
  uint64_t next_id_ = 1;      // guarded by mu_
  bool closed_ = false;       // guarded by mu_; shutdown: the first thread has closed the rest
};

void SessionLoop::HandleEvent(uint64_t tag) {
  if (tag == kListenTag) {
    if (!Accept()) {
      pool_.poller().Remove(listen_fd_);
      pool_.End();
    }
    return;
  }
  if (tag == kDueTag) {
    RunDueTick();
    return;
  }
  std::shared_ptr<SmppClient> held = Hold(tag);
  if (held) Read(held.get());
}

// Accepts one connection into the unbound share; false when the listening
// socket is shut down or failed.
bool SessionLoop::Accept() {
  net::SocketResult a = net::Accept(listen_fd_);
  if (!a.ok()) return core::ContinueAfterAcceptFailure(a.error);
  core::ConnectionGate::Refusal why = gate_.Admit(a.peer_ipv4);
  if (why != core::ConnectionGate::Refusal::kNone) {
    refusals_.Note(a.peer_ipv4, why);
    core::CloseRefused(a.fd, {});
    return true;
  }
  SmppAdmission::Get().Enter(a.fd);
  auto owned = std::make_shared<SmppClient>();
  SmppClient* c = owned.get();
  c->fd = a.fd;
  c->address = a.peer_ipv4;
  c->since = TickMs();
  c->held = true;
  c->session = std::make_unique<Session>(a.fd, nullptr);
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      c->id = next_id_++;
      clients_[c->id] = owned;
    }
  }
  if (c->id == 0) {  // shutting down
    Forget(c);
    return true;
  }
  LetGo(c);
  return true;
}

// Takes the connection for this thread; null when it is gone or another
// thread has it.
std::shared_ptr<SmppClient> SessionLoop::Hold(uint64_t id) {
  std::lock_guard lock(mu_);
  auto found = clients_.find(id);
  if (found == clients_.end() || found->second->held) return nullptr;
  found->second->held = true;
  return found->second;
}

// Lets go of a held connection and watches it again. Between the two the
// sweep must not take it (`arming`), or the watch could land on a reused
// descriptor; a report right after the watch may let another thread take it
// at once. A connection waiting to send its refusal is not watched.
void SessionLoop::LetGo(SmppClient* c) {
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = closed_;
    if (closing) {
      clients_.erase(c->id);
    } else {
      c->held = false;
      if (c->phase == SmppClient::Phase::kRefusing) return;
      c->arming.fetch_add(1);
    }
  }
  if (closing) {  // shutting down: this thread closes what it held
    Forget(c);
    return;
  }
  if (c->watched) {
    (void)pool_.poller().Arm(c->fd, c->id);
  } else {
    c->watched = true;
    // Not watched, the connection is left to the sweep's time limits.
    if (!pool_.poller().Add(c->fd, c->id))
      core::DebugLinef(kSource, "Error %d watching the connection", errno);
  }
  c->arming.fetch_sub(1);
}

// Ends a connection no other party can reach any more: its session, its
// share and gate counts, its socket.
void SessionLoop::Forget(SmppClient* c) {
  c->session.reset();
  (void)SmppAdmission::Get().Leave(c->fd);
  net::ShutdownAndClose(c->fd);
  gate_.Release(c->address);
}

void SessionLoop::Read(SmppClient* c) {
  if (c->phase == SmppClient::Phase::kBound) {
    if (!c->session->HandleInput()) {
      Close(c);
      return;
    }
    LetGo(c);
    return;
  }
  if (c->phase != SmppClient::Phase::kAwaitingBind) {
    LetGo(c);
    return;
  }
  switch (c->session->AwaitBind(0)) {
    case Session::BindStep::kWaiting:
      break;
    case Session::BindStep::kGone:
      Close(c);
      return;
    case Session::BindStep::kRefused:
      c->phase = SmppClient::Phase::kRefusing;
      c->since = TickMs();
      break;
    case Session::BindStep::kAccepted:
      c->phase = SmppClient::Phase::kBound;
      c->next_tick = TickMs();  // a receiver's queue is delivered at once
      // What came right behind the bind may have been read with it.
      if (!c->session->HandleInput()) {
        Close(c);
        return;
      }
      break;
  }
  LetGo(c);
}

// Runs one queued tick; leaves the wake raised while more are queued, so
// that another free thread takes the next.
void SessionLoop::RunDueTick() {
  std::shared_ptr<SmppClient> c;
  {
    std::lock_guard lock(mu_);
    while (!due_.empty() && !c) {
      auto found = clients_.find(due_.front());
      due_.pop_front();
      if (found == clients_.end() || !found->second->due) continue;
      c = found->second;
      c->due = false;  // taken: from now on this thread's, like any held one
    }
    if (due_.empty()) due_wake_.Drain();
  }
  if (c) Tick(c.get());
}

// A held bound session's periodic work.
void SessionLoop::Tick(SmppClient* c) {
  if (!c->session->Tick()) {
    Close(c);
    return;
  }
  c->next_tick = TickMs() + (c->session->receives() ? kReceiverTickMs : kTransmitterTickMs);
  // Reports that came meanwhile found the connection held: watching it again
  // reports what is waiting.
  LetGo(c);
}

void SessionLoop::MaybeSweep() {
  sweep_turn_.MaybeRun([this](uint32_t now) { Sweep(now); });
}

// Ends bind waits that are over, sends the refusals whose delay is over and
// queues the ticks that are due. A connection whose tick is queued stays held
// until a thread has run it.
void SessionLoop::Sweep(uint32_t now) {
  std::vector<std::shared_ptr<SmppClient>> ended;
  std::vector<std::shared_ptr<SmppClient>> refused;
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    for (auto& entry : clients_) {
      SmppClient* c = entry.second.get();
      if (c->held || c->arming.load() != 0) continue;
      uint32_t in_phase = TickElapsed(now, c->since);
      switch (c->phase) {
        case SmppClient::Phase::kAwaitingBind:
          if (in_phase < static_cast<uint32_t>(kBindWaitSeconds) * 1000) continue;
          c->held = true;
          ended.push_back(entry.second);
          break;
        case SmppClient::Phase::kRefusing:
          if (in_phase < c->session->reject_delay_ms()) continue;
          c->held = true;
          refused.push_back(entry.second);
          break;
        case SmppClient::Phase::kBound:
          if (static_cast<int32_t>(now - c->next_tick) < 0) continue;
          c->held = true;
          c->due = true;
          due_.push_back(c->id);
          queued = true;
          break;
      }
    }
  }
  if (queued) due_wake_.Signal();
  for (const auto& c : ended) Close(c.get());
  for (const auto& c : refused) {
    c->session->Refuse();
    Close(c.get());
  }
}

// Ends a held connection's session, closes it and forgets it.
void SessionLoop::Close(SmppClient* c) {
  if (c->watched) pool_.poller().Remove(c->fd);
  Forget(c);
  std::lock_guard lock(mu_);
  clients_.erase(c->id);  // the holder's pointer keeps *c until it lets go
}

// At shutdown: closes every connection no thread holds; a thread still
// working on one closes it when it lets go (LetGo).
void SessionLoop::CloseAll() {
  std::vector<std::shared_ptr<SmppClient>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (it->second->held && !it->second->due) {
        ++it;
        continue;
      }
      idle.push_back(it->second);
      it = clients_.erase(it);
    }
  }
  for (const auto& c : idle) Forget(c.get());
}

}  // namespace

void RunSmppPort(int listen_fd, core::ConnectionGate& gate) {
  core::RunPortLoop<SessionLoop>(listen_fd, gate);
}

}  // namespace kel::smppserver
