/*
 * Runs a TCP accept loop on its own thread for an SMSC that connects in to deliver, and hands each
 * socket accepted from an allowed IPv4 address to a thread of its own. StartInboundListener copies
 * the texts, link calls, bind address, port and allowed list into the listener thread. It also
 * shares a ReceiverControl between that thread and the returned handle. The loop polls
 * control.stop and the service stop, and the thread sets control.finished once the loop returns,
 * whether it ended by failure or by request. AllowedPeers builds the address list before the
 * start.
 */
#include "service/connections/inbound_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/fd.h"
#include "platform/net.h"
#include "platform/text.h"
#include "service/connections/receiver_control.h"
#include "service/connections/session_loop.h"
#include "service/core/listeners.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr int kBacklog = 100;
constexpr int kAcceptSliceMs = 1000;  // the stop request is looked at this often

void ReportFailure(const char* thread, const char* text) {
  core::LogOutbound("", "", "", text, ContentView{}, "", "", "System");
  core::DebugLine(thread, text);
}

// Turns a network-order IPv4 address into dotted text, the form in which the allowed list is
// compared.
std::string PeerText(uint32_t ipv4) {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr addr{};
  addr.s_addr = ipv4;
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

void ServeAccepted(const ListenerTexts& texts, const ListenerLink& link, int fd,
                   const std::string& peer) {
  // The descriptor is owned from here, so it is closed on every way out of this function.
  UniqueFd socket(fd);
  char line[256];
  snprintf(line, sizeof line, texts.processing, peer.c_str());
  std::string text = line;
  // Only one trailing newline is dropped from the formatted processing text before it goes to the
  // debug line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  core::DebugLine(texts.connection_thread, text);
  while (!core::StopRequested() && link.usable(socket.get())) link.serve(socket.get());
  // The socket is closed before the release line is written, so the log line follows the close.
  socket.reset();
  core::DebugLine(texts.connection_thread, "Releasing Connection");
}

void RunListener(const ListenerTexts& texts, const ListenerLink& link, const std::string& bind_ip,
                 uint16_t port, const std::vector<std::string>& allowed,
                 const ReceiverControl& control) {
  net::ListenResult listening = net::OpenTcpListener(bind_ip, port, kBacklog);
  // Owns the listener descriptor, so each failure return below also closes whatever the open step
  // produced.
  UniqueFd listener(listening.fd);
  switch (listening.stage) {
    case net::ListenResult::kSocket:
      return ReportFailure(texts.thread, texts.socket_error);
    case net::ListenResult::kBind:
      return ReportFailure(texts.thread, texts.bind_error);
    case net::ListenResult::kListen:
      return ReportFailure(texts.thread, texts.listen_error);
    case net::ListenResult::kOk:
      break;
  }
  char started[128];
  snprintf(started, sizeof started, texts.started, static_cast<unsigned>(port));
  core::DebugLine(texts.thread, started);
  while (!control.stop && !core::StopRequested()) {
    net::WaitResult wait = net::WaitReadable(listener.get(), kAcceptSliceMs);
    // A failed wait ends the listener; a timeout just loops back to test the stop flags.
    if (wait.state == net::WaitResult::kFailed) break;
    if (wait.state != net::WaitResult::kReadable) continue;
    net::SocketResult accepted = net::Accept(listener.get());
    if (!accepted.ok()) {
      // The core rule decides whether an accept error is worth another try; otherwise the loop
      // ends.
      if (core::ContinueAfterAcceptFailure(accepted.error)) continue;
      break;
    }
    int fd = accepted.fd;
    std::string peer = PeerText(accepted.peer_ipv4);
    // The match is on exact text: a peer passes only if its dotted address equals an item as
    // written, so an item holding a host name never matches.
    if (std::find(allowed.begin(), allowed.end(), peer) == allowed.end()) {
      core::DebugLine(texts.thread, "Refused connection from " + peer +
                                        " (neither the SMSC's address nor in ReceiveAllowedIP)");
      ::close(fd);
      continue;
    }
    // The lambda copies texts, link, fd and peer, since the loop's locals change with the next
    // accept. The new thread then owns fd, and it is closed here only when no thread started.
    bool ok = core::StartServiceThread(
        texts.connection_thread, [texts, link, fd, peer] { ServeAccepted(texts, link, fd, peer); });
    if (!ok) {
      core::DebugLine(texts.thread, "Error starting thread");
      ::close(fd);
    }
  }
}

}  // namespace

std::vector<std::string> AllowedPeers(std::string_view host, std::string_view allowed_list) {
  std::vector<std::string> out;
  for (std::string_view item : Split(allowed_list, ",;")) {
    item = TrimBlanks(item);
    if (!item.empty()) out.emplace_back(item);
  }
  for (std::string& address : net::Ipv4AddressesOf(HostWithoutSuffix(host)))
    out.push_back(std::move(address));
  return out;
}

std::unique_ptr<ReceiverThread> StartInboundListener(const ListenerTexts& texts, ListenerLink link,
                                                     std::string bind_ip, uint16_t port,
                                                     std::vector<std::string> allowed_peers) {
  // Port 0 means no listener, so no thread starts.
  if (port == 0) return nullptr;
  auto control = std::make_shared<ReceiverControl>();
  bool started = core::StartServiceThread(
      texts.thread, [texts, link = std::move(link), bind_ip = std::move(bind_ip), port,
                     allowed = std::move(allowed_peers), control] {
        RunListener(texts, link, bind_ip, port, allowed, *control);
        // This is set after RunListener returns for any reason, including a failed bind, so a
        // waiting End stops polling.
        control->finished = true;
      });
  if (!started) return nullptr;
  return std::make_unique<ReceiverHandle>(control);
}

}  // namespace kel::connections
