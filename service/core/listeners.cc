#include "service/core/listeners.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"

namespace kel::core {

std::string ListeningAddress(const char* bind_key) {
  if (bind_key) {
    std::string own(TrimBlanks(MainKey(bind_key, "", 249)));
    if (!own.empty()) return own;
  }
  std::string configured = MainKey("IPAddress", "", 249);
  if (configured.empty()) return "";
  for (const std::string& local : LocalHostAddresses())
    if (EqualsNoCase(local, configured)) return local;
  return "";
}

ListenerResult OpenTcpListener(uint16_t port, int backlog, const char* bind_key) {
  return net::OpenTcpListener(ListeningAddress(bind_key), port, backlog);
}

void RefusalLog::Note(uint32_t peer_ipv4, ConnectionGate::Refusal why) {
  ++count_;
  if (logged_ && TickElapsed(TickMs(), last_) < 10000) return;
  std::string dotted = net::DottedAddress(peer_ipv4);
  DebugLinef("main", "Connection from %s refused: too many connections %s (%u refused)",
             dotted.c_str(),
             why == ConnectionGate::Refusal::kAddress ? "from that address" : "at once", count_);
  logged_ = true;
  last_ = TickMs();
  count_ = 0;
}

void CloseRefused(int fd, const ListenerAdmission& admission) {
  if (admission.refuse) admission.refuse(fd);
  char sink[4096];
  (void)net::ReceiveNoWait(fd, sink, sizeof sink);
  net::ShutdownSending(fd);
  net::Close(fd);
}

bool ContinueAfterAcceptFailure(int error) {
  switch (net::ClassifyAcceptFailure(error)) {
    case net::AcceptFailure::kNextConnection:
      return true;
    case net::AcceptFailure::kBackOff:
      // Instead of spinning on a listener that stays readable.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return true;
    case net::AcceptFailure::kListenerFailed:
      return false;
  }
  return false;
}

void RunListenerLoop(int listen_fd, const std::string& connection_thread,
                     const ConnectionHandler& handler, const ListenerAdmission& admission) {
  RefusalLog refusals;
  uint32_t waited_since = TickMs();
  while (!StopRequested()) {
    // Waits in one-second slices so that the stop flag is seen promptly; the
    // overall wait for a connection is unbounded, like a 30-second wait in a loop.
    net::WaitResult wait = net::WaitReadable(listen_fd, 1000);
    if (wait.state == net::WaitResult::kInterrupted) continue;
    if (wait.state == net::WaitResult::kFailed) break;
    if (wait.state == net::WaitResult::kTimeout) {
      if (TickElapsed(TickMs(), waited_since) >= 30000) waited_since = TickMs();
      continue;
    }
    if (wait.hang_up || wait.broken) break;
    net::SocketResult accepted = net::Accept(listen_fd);
    if (!accepted.ok()) {
      if (ContinueAfterAcceptFailure(accepted.error)) continue;
      break;
    }
    int fd = accepted.fd;
    ConnectionGate* gate = admission.gate;
    uint32_t address = accepted.peer_ipv4;
    if (gate) {
      ConnectionGate::Refusal why = gate->Admit(address);
      if (why != ConnectionGate::Refusal::kNone) {
        refusals.Note(address, why);
        CloseRefused(fd, admission);
        continue;
      }
    }
    if (!StartServiceThread(connection_thread, [handler, fd, gate, address] {
          handler(fd);
          if (gate) gate->Release(address);
        })) {
      DebugLine("main", "Error starting thread");
      GracefulClose(fd);
      if (gate) gate->Release(address);
    }
  }
}

void GracefulClose(int fd) {
  if (fd < 0) return;
  net::ShutdownSending(fd);
  uint32_t start = TickMs();
  char buf[500];
  const char* reason = nullptr;
  unsigned condition = 0;
  while (!StopRequested() && TickElapsed(TickMs(), start) < 60000) {
    net::WaitResult wait = net::WaitReadable(fd, 5000);
    if (wait.state == net::WaitResult::kInterrupted) continue;
    if (wait.state == net::WaitResult::kFailed) {
      reason = "WinSock reported select condition %u";
      condition = static_cast<unsigned>(wait.error);
      break;
    }
    if (wait.state == net::WaitResult::kTimeout) continue;
    net::IoResult pending = net::PendingBytes(fd);
    if (!pending.ok()) {
      reason = "WinSock reported ioctlsocket condition %u";
      condition = static_cast<unsigned>(pending.error);
      break;
    }
    net::IoResult got = net::Receive(fd, buf, sizeof buf);
    if (got.bytes == 0) {
      reason = "WinSock reported recv complete";
      break;
    }
    if (!got.ok()) {
      if (got.error == EAGAIN) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      reason = "WinSock reported recv condition %u";
      condition = static_cast<unsigned>(got.error);
      break;
    }
  }
  if (reason) {
    char text[96];
    snprintf(text, sizeof text, reason, condition);
    DebugLine("WaitForSocketClose", text);
  }
  net::Close(fd);
}

}  // namespace kel::core
