/*
 * Runs a TCP listener on a connection's CIMD receive port and serves each accepted peer on its own
 * thread. StartCimdListener starts Listen on a service thread and returns a ListenerHandle that
 * shares a ListenerControl with it: RequestStop sets stop, which Listen checks between accept
 * waits of one second, and the thread sets finished once Listen returns. A peer is accepted only
 * when its dotted IPv4 address is in ReceiveAllowedIP or is an address of the configured server.
 * Each link is served until the service stops or the library's link status check returns 0.
 */
#include "service/connections/cimd_listener.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/fd.h"
#include "platform/net.h"
#include "platform/text.h"
#include "service/connections/config_view.h"
#include "service/connections/connection_settings.h"
#include "service/connections/session_loop.h"
#include "service/core/bindings.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kThreadName = "ThreadProcessCIMDReceive";
constexpr const char* kConnectionThreadName = "ThreadProcessCIMDReceiveConnection";
constexpr int kBacklog = 100;
constexpr int kAcceptWaitMs = 1000;  // the stop request is looked at this often
constexpr size_t kMaxAllowedList = 499;

// Shared through shared_ptr, so the flags outlive whichever of the handle and the thread ends
// last.
struct ListenerControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> finished{false};
};

class ListenerHandle : public ReceiverThread {
 public:
  explicit ListenerHandle(std::shared_ptr<ListenerControl> control)
      : control_(std::move(control)) {}
  void RequestStop() override { control_->stop = true; }
  bool Finished() const override { return control_->finished; }

 private:
  std::shared_ptr<ListenerControl> control_;
};

void Failure(const char* text) {
  core::LogOutbound("", "", "", text, ContentView{}, "", "", "System");
  core::DebugLine(kThreadName, text);
}

void ServeLink(int socket, const std::string& peer) {
  // UniqueFd closes the socket however serving ends.
  UniqueFd fd(socket);
  core::DebugLine(kConnectionThreadName, "Processing CIMD connection from " + peer + "...\n");
  const CdwireApi& api = core::Libraries().cdwire;
  while (!core::StopRequested() && api.CIMDCheckLinkStatus("", fd.get()) != 0)
    api.CIMDYield("", fd.get(), 1);
  core::DebugLine(kConnectionThreadName, "Releasing Connection");
}

void Listen(const std::string& name, const ListenerControl& control) {
  IniConfigView config;
  UcpCimdSettings settings = LoadUcpCimdSettings(config, name);
  // A receive port of 0 means no listener; the thread ends at once and reports finished.
  if (settings.receive_port == 0) return;
  net::ListenResult l = net::OpenTcpListener(
      settings.bind_ip, static_cast<uint16_t>(settings.receive_port), kBacklog);
  if (l.stage != net::ListenResult::kOk) {
    Failure(l.stage == net::ListenResult::kSocket ? "CIMD Receive Failure -- General Socket Error"
            : l.stage == net::ListenResult::kBind ? "CIMD Receive Failure -- Socket Bind Error"
                                                  : "CIMD Receive Failure -- Socket listen Error");
    return;
  }
  UniqueFd listener(l.fd);
  char started[64];
  std::snprintf(started, sizeof started, "CIMD Receive started on port %u", settings.receive_port);
  core::DebugLine(kThreadName, started);
  // Built once, so changes to ReceiveAllowedIP or to the server's addresses apply only to a
  // listener started later.
  std::vector<std::string> allowed =
      AllowedPeers(ParseServerAddress(name).host,
                   config.Connection(name, "ReceiveAllowedIP", "", kMaxAllowedList));
  while (!core::StopRequested() && !control.stop) {
    net::WaitResult w = net::WaitReadable(listener.get(), kAcceptWaitMs);
    // Timeouts and interrupts go back to the loop test, so a stop request is noticed within about
    // a second; a failed wait or broken listener ends listening.
    if (w.state == net::WaitResult::kTimeout || w.state == net::WaitResult::kInterrupted) continue;
    if (w.state == net::WaitResult::kFailed || w.broken) break;
    net::SocketResult accepted = net::Accept(listener.get());
    if (!accepted.ok()) continue;
    std::string peer = net::DottedAddress(accepted.peer_ipv4);
    if (std::find(allowed.begin(), allowed.end(), peer) == allowed.end()) {
      core::DebugLine(kThreadName, "Refused CIMD connection from " + peer +
                                       " (not the SMSC and not in ReceiveAllowedIP)");
      net::Close(accepted.fd);
      continue;
    }
    // The raw descriptor goes into the thread's lambda; when no thread starts it is closed here,
    // since nothing else owns it yet.
    int fd = accepted.fd;
    if (!core::StartServiceThread(kConnectionThreadName, [fd, peer] { ServeLink(fd, peer); })) {
      core::DebugLine(kThreadName, "Error starting thread");
      net::Close(fd);
    }
  }
}

}  // namespace

// Entries are split on commas and semicolons, trimmed and kept when not empty; then every IPv4
// address the host name resolves to is appended. A failed lookup adds nothing.
std::vector<std::string> AllowedPeers(std::string_view host, std::string_view allowed_list) {
  std::vector<std::string> out;
  for (std::string_view item : Split(allowed_list, ",;")) {
    item = TrimBlanks(item);
    if (!item.empty()) out.emplace_back(item);
  }
  std::string name = HostWithoutSuffix(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (!name.empty() && ::getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      out.push_back(net::DottedAddress(sin->sin_addr.s_addr));
    }
    ::freeaddrinfo(list);
  }
  return out;
}

std::unique_ptr<ReceiverThread> StartCimdListener(std::string_view connection) {
  auto control = std::make_shared<ListenerControl>();
  // The name is copied into the lambda because the string_view need not outlive the thread;
  // nullptr means the thread did not start.
  std::string name(connection);
  bool started = core::StartServiceThread(kThreadName, [name, control] {
    Listen(name, *control);
    control->finished = true;
  });
  if (!started) return nullptr;
  return std::make_unique<ListenerHandle>(control);
}

}  // namespace kel::connections
