/*
 * Implements the threaded subsystems the core runs itself. PortThreads starts a listener thread
 * over a port the core has already opened. WapPushReceiver binds and reads a UDP socket for WAP
 * push notifications. AlertScan runs the alert scanner with the queue-counting function it was
 * given. Each Start captures its settings by value in the thread's lambda, so the thread does not
 * read the subsystem's members.
 */
#include "service/core/core_subsystems.h"

#include <utility>

#include "platform/net.h"
#include "platform/text.h"
#include "service/core/alerts.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"

namespace kel::core {
namespace {

// "MMSNotificationIPPort": the UDP port of WAP push notifications over IP,
// 2948 unless set to another port number.
uint16_t WapPushPort() {
  int64_t port = ParseLeadingInt(MainKey("MMSNotificationIPPort", "2948"));
  // A value outside 1..65535 falls back to 2948; for example, "70000" and "0" both give 2948.
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 2948;
}

// "MMSNotificationIPAddress": the local address the WAP push socket is bound
// to; loopback unless the operator names another (0.0.0.0 for all).
std::string WapPushAddress() {
  std::string address(TrimBlanks(MainKey("MMSNotificationIPAddress", "127.0.0.1", 99)));
  return address.empty() ? "127.0.0.1" : address;
}

int BindWapPushSocket() {
  uint16_t port = WapPushPort();
  std::string address = WapPushAddress();
  net::ListenResult udp = net::BindUdp(address, port);
  // A failure while creating the socket returns without logging; a failure at a later stage logs
  // its error and the port.
  if (udp.stage == net::ListenResult::kSocket) return -1;
  if (udp.stage != net::ListenResult::kOk) {
    DebugLinef("main",
               "Error %lu binding to UDP Server socket %u to listen for MMS Notifications over IP",
               static_cast<unsigned long>(udp.error), static_cast<unsigned>(port));
    return -1;
  }
  DebugLine("main", "Listen for MMS Notifications over IP active");
  DebugLinef("main", "MMS Notifications over IP are taken on %s:%u", address.c_str(),
             static_cast<unsigned>(port));
  return udp.fd;
}

}  // namespace

PortThreads::PortThreads(Port port, std::string thread, std::string connection_thread,
                         ConnectionHandler handler)
    : port_(port),
      thread_(std::move(thread)),
      connection_thread_(std::move(connection_thread)),
      handler_(std::move(handler)) {}

PortThreads::PortThreads(Port port, std::string thread, Serve serve)
    : port_(port), thread_(std::move(thread)), serve_(std::move(serve)) {}

// A port is wanted only when the core opened it, which is shown by a non-negative fd.
bool PortThreads::Wanted(const StartContext& context) const { return context.port(port_).fd >= 0; }

bool PortThreads::Start(const StartContext& context) {
  int fd = context.port(port_).fd;
  ConnectionGate* gate = context.port(port_).gate;
  bool started = false;
  if (serve_) {
    started = StartServiceThread(thread_, [fd, gate, serve = serve_] { serve(fd, *gate); });
  } else {
    // Without a serve function, the generic listener loop admits connections through the port's
    // gate and runs handler_ on a thread per connection.
    ListenerAdmission admission{gate, nullptr};
    started = StartServiceThread(
        thread_, [fd, connection_thread = connection_thread_, handler = handler_, admission] {
          RunListenerLoop(fd, connection_thread, handler, admission);
        });
  }
  if (!started) {
    DebugLine("main", "Error starting thread");
    // The port is closed here because no thread will own it.
    net::Close(fd);
  }
  return started;
}

bool WapPushReceiver::Wanted(const StartContext&) const {
  return MainBool("ListenMMSNotificationIP", false);
}

bool WapPushReceiver::Start(const StartContext&) {
  fd_ = BindWapPushSocket();
  if (fd_ >= 0) {
    StartServiceThread(std::string(Name()),
                       [fd = fd_, publish = publish_, senders = ReadWapPushSenders()] {
                         RunWapPushReceiver(fd, publish, senders);
                       });
  }
  // Start reports success even when the socket cannot be bound, so a failed bind lets start-up
  // continue without the receiver thread.
  return true;
}

void WapPushReceiver::Stop() {
  net::ShutdownAndClose(fd_);
  fd_ = -1;
}

bool AlertScan::Start(const StartContext&) {
  StartServiceThread(std::string(Name()), [count = count_] { RunScanAlerts(count); });
  return true;
}

}  // namespace kel::core
