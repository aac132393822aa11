// One UCP link as the library keeps it: the caller's socket, its window of
// transaction references, the frame reader over what arrived, and results
// that came in but were not claimed yet.
//
// Exchange() sends one operation and waits for the result with its TRN and
// operation type; everything the SMSC sends meanwhile is served at once:
// 52 and 53 go to the receive callback and are acknowledged (or refused when
// the callback did not store them, or when they are malformed), 31 is
// acknowledged, any other operation is answered "not supported". Malformed
// frames get a negative acknowledgement where their header can be read
// (checksum error 01, syntax error 02), a debug line always, and never end
// the link; a closed or failed socket does.
//
// Sessions are found by socket (SessionFor); a descriptor that now names
// another socket than before (closed and reused) gets a fresh session. Each
// session has its own lock: calls on one socket run one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/emiwire/emiwire.h"
#include "bridges/emiwire/frame.h"
#include "bridges/emiwire/trn_window.h"

namespace kel::emi {

inline constexpr int kResponseTimeoutMs = 30000;

class Session {
 public:
  explicit Session(int socket) : socket_(socket) {}

  std::mutex& mu() { return mu_; }
  // The connection name the receive callback is told and receipts are
  // resolved under: the last non-empty name a call gave for the socket.
  void set_connection(std::string_view name) { connection_ = name; }
  const std::string& connection() const { return connection_; }
  // No failure seen and the peer has not closed.
  bool Usable();

  // Sends `op` under a fresh TRN and waits up to timeout_ms for its result:
  // 0 with *result, or UCP_RESULT_SEND_FAILED / NO_RESPONSE / WINDOW_FULL
  // (every TRN still held after waiting timeout_ms for one to come free).
  int32_t Exchange(Frame op, int timeout_ms, Frame* result);
  // Serves what the SMSC sends, waiting up to wait_ms for the first bytes.
  void Serve(int wait_ms);

 private:
  bool Send(const Frame& frame);
  // One read, waiting up to wait_ms; false when nothing came or the link failed.
  bool ReadOnce(int wait_ms);
  void OnFrame(std::string_view body);
  void OnOperation(const Frame& frame);
  void Deliver(const Frame& frame);
  void MarkDead(std::string_view why);

  std::mutex mu_;
  int socket_;
  std::string connection_;
  bool dead_ = false;
  TrnWindow window_;
  FrameReader reader_;
  std::vector<Frame> results_;  // arrived, not yet claimed by Exchange
};

// The session of `socket`: the existing one, or a new one. `fresh` always
// starts a new one (a new connection on the socket).
std::shared_ptr<Session> SessionFor(int socket, bool fresh = false);

void SetCallback(UCPReceiveCallback callback, UCPReceiveCallback* previous);
UCPReceiveCallback Callback();

}  // namespace kel::emi
