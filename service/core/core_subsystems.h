// The subsystems whose threads the core runs itself, given what they need
// from the modules above it when the program lists them (service/wiring.cc):
//
//   PortThreads      the listener thread of one open port, with a thread per
//                    accepted connection, or serving the port itself
//   WapPushReceiver  ThreadReceiveWAPPushUDP ("ListenMMSNotificationIP")
//   AlertScan        ThreadScanAlerts
//
// Their threads follow the thread contract (threads.h); the listening ports
// are the core's and closed by it at shutdown, the WAP push socket is the
// receiver's own.
#pragma once

#include <functional>
#include <string>

#include "service/core/listeners.h"
#include "service/core/subsystem.h"

namespace kel::core {

// The listener thread of one port, started when the port is open. A thread
// that cannot be started logs "Error starting thread", closes the port and
// abandons start-up.
class PortThreads : public Subsystem {
 public:
  // Serves the port itself: runs on the listener thread with the listening
  // socket and the port's admission gate until the stop flag rises or the
  // socket fails.
  using Serve = std::function<void(int listen_fd, ConnectionGate& gate)>;

  // A thread named `connection_thread` with `handler` per admitted
  // connection.
  PortThreads(Port port, std::string thread, std::string connection_thread,
              ConnectionHandler handler);
  PortThreads(Port port, std::string thread, Serve serve);

  std::string_view Name() const override { return thread_; }
  StartStep Step() const override { return StartStep::kListeners; }
  bool Wanted(const StartContext& context) const override;
  bool Start(const StartContext& context) override;

 private:
  Port port_;
  std::string thread_;
  std::string connection_thread_;
  ConnectionHandler handler_;
  Serve serve_;
};

// Receives WAP push datagrams on a UDP socket bound at start; a socket that
// cannot be bound leaves the thread unstarted.
class WapPushReceiver : public Subsystem {
 public:
  // Publishes an inbound message file ("in") with `content`; "" on failure.
  using Publish = std::function<std::string(const std::string& content)>;
  explicit WapPushReceiver(Publish publish) : publish_(std::move(publish)) {}

  std::string_view Name() const override { return "ThreadReceiveWAPPushUDP"; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Wanted(const StartContext&) const override;
  bool Start(const StartContext&) override;
  void Stop() override;

 private:
  Publish publish_;
  int fd_ = -1;
};

// Queue-size alerts over the "*.REQ" files that `count_outbound_files`
// counts in the outbound queue and its subdirectories.
class AlertScan : public Subsystem {
 public:
  explicit AlertScan(std::function<unsigned()> count_outbound_files)
      : count_(std::move(count_outbound_files)) {}

  std::string_view Name() const override { return "ThreadScanAlerts"; }
  StartStep Step() const override { return StartStep::kWorkers; }
  bool Start(const StartContext&) override;

 private:
  std::function<unsigned()> count_;
};

}  // namespace kel::core
