// A fast local SMSC for the session benchmarks: one thread on 127.0.0.1
// that accepts connections one after the other and answers every request at
// once (binds accepted, submit_sm/data_sm with a fixed message id, the
// header-only commands with their responses). It frames what it reads and
// writes all answers to one read in one send, so it costs the link as
// little as possible.
//
// As a sender of inbound traffic (EnableDeliveries), it also sends a given
// deliver_sm after each bind, keeping at most `window` unanswered, as many
// as AllowDeliveries() has granted, and counts the deliver_sm_resp.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/fd.h"

namespace kel::bench {

class SmppSink {
 public:
  // Listening on `port` (0: any free one) when constructed; port() is 0 on
  // failure.
  explicit SmppSink(uint16_t port = 0);
  ~SmppSink();
  SmppSink(const SmppSink&) = delete;
  SmppSink& operator=(const SmppSink&) = delete;

  uint16_t port() const { return port_; }
  uint64_t answered() const { return answered_.load(); }
  // submit_sm and data_sm seen, and when the first and the last of them came
  // (CLOCK_REALTIME nanoseconds, 0 before the first).
  uint64_t submits() const { return submits_.load(); }
  uint64_t first_submit_ns() const { return first_submit_ns_.load(); }
  uint64_t last_submit_ns() const { return last_submit_ns_.load(); }

  // Call before the client connects; `deliver_sm` is a whole encoded PDU
  // whose sequence number is replaced per copy.
  void EnableDeliveries(std::string deliver_sm, uint32_t window);
  void AllowDeliveries(uint64_t more) { budget_.fetch_add(more); }
  uint64_t deliveries_answered() const { return delivered_.load(); }
  uint64_t deliveries_refused() const { return refused_.load(); }

 private:
  void Run();
  void Serve(int socket);
  // Appends the deliveries the window and the budget allow.
  void AppendDeliveries(std::string* out);

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0};
  std::string deliver_sm_;  // set before the thread serves a client
  uint32_t window_ = 0;
  uint64_t sent_ = 0;  // sink thread only
  std::atomic<uint64_t> budget_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> submits_{0};
  std::atomic<uint64_t> first_submit_ns_{0};
  std::atomic<uint64_t> last_submit_ns_{0};
  std::thread thread_;
};

}  // namespace kel::bench
