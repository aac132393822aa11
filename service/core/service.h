// The life of relaysvc: start-up, the thread set, supervision and shutdown.
//
// Core knows nothing of the subsystems built on it; the program's main()
// fills ServiceHooks with what the linked subsystems provide, and RunService
// starts the threads for the hooks that are set. A hook left empty leaves its
// feature off (an accepted web or SMPP connection is then closed cleanly); a
// worker thread left out that way is named in the debug log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "service/core/connection_gate.h"
#include "service/core/inbound_scan.h"

namespace kel::core {

struct QueueCounts {
  unsigned outbound = 0;  // *.REQ outside "MMSQ__" sub-queues
  unsigned inbound = 0;   // *.IN + *.REC
  unsigned receipts = 0;  // *.RCT
};

struct ServiceHooks {
  // Counters: built at start-up from the queues, flushed by the supervision
  // loop, closed at shutdown.
  std::function<QueueCounts()> count_queues;
  std::function<void(const QueueCounts&)> init_counters;
  std::function<void()> flush_counters;
  std::function<void()> close_counters;
  std::function<void()> queue_retention;
  // ThreadScanAlerts: "*.REQ" files in the outbound queue and its
  // subdirectories (stops early when the stop flag rises).
  std::function<unsigned()> count_outbound_files;
  // Publishes an inbound message file ("in") with `content`; "" on failure.
  std::function<std::string(const std::string& content)> publish_inbound;

  // Connection handlers; each runs in its own thread and owns the socket.
  std::function<void(int fd)> web_connection;
  std::function<void(int fd)> web_tls_connection;
  std::function<void(int fd)> smpp_tls_connection;
  // Answers a plain web connection refused by the per-address limit; runs on
  // the listener thread, so it must not block.
  std::function<void(int fd)> web_refused;
  // Serves the plain web port itself instead of a thread per connection:
  // runs on the listener thread with the listening socket and the port's
  // admission gate until the stop flag rises or the socket fails.
  std::function<void(int listen_fd, ConnectionGate& gate)> web_listener;
  // The same for the plain SMPP port.
  std::function<void(int listen_fd, ConnectionGate& gate)> smpp_listener;
  // Registers the service's callbacks with the SMPP library (after binding).
  std::function<void()> register_smpp_callbacks;

  // Worker threads of the thread set.
  std::function<void(unsigned connection)> connection_thread;  // ThreadProcessModem
  std::function<void(InboundScan scan)> inbound_thread;        // ThreadProcessInboundSMS
  std::function<void()> receipt_thread;                        // ThreadProcessInboundReceipts
  std::function<void(const std::string& dir)> inbound_mms_thread;
  std::function<void()> bulk_thread;
  std::function<void()> delay_thread;
  // ThreadSendMail, started when "SMTPRelay" is set.
  std::function<void()> mail_thread;
  // ThreadSendCallbacks: the applications' callbacks waiting as files.
  std::function<void()> callback_thread;

  // At shutdown, once the threads have ended: close pooled accounting
  // connections.
  std::function<void()> close_accounting_pool;
};

// Runs the service to its end; returns the process exit code (0, or -1 for a
// failed start-up).
int RunService(const ServiceHooks& hooks);

// True once an SMPP server listener (plain or TLS) is open.
bool SmppServerListening();

// The restart trigger test: a new value that sorts after the start value,
// ignoring letter case.
bool RestartTriggered(const std::string& start_value, const std::string& current_value);

}  // namespace kel::core
