// A fast local SMSC for the session benchmarks: one thread on 127.0.0.1
// that accepts connections one after the other and answers every request at
// once (binds accepted, submit_sm/data_sm with a fixed message id, the
// header-only commands with their responses). It frames what it reads and
// writes all answers to one read in one send, so it costs the link as
// little as possible.
#pragma once

#include <atomic>
#include <cstdint>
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

 private:
  void Run();
  void Serve(int socket);

  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0};
  std::atomic<uint64_t> submits_{0};
  std::atomic<uint64_t> first_submit_ns_{0};
  std::atomic<uint64_t> last_submit_ns_{0};
  std::thread thread_;
};

}  // namespace kel::bench
