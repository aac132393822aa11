// One SMPP client connection in steps, so that a connection thread (the TLS
// port) and the port's event loop (session_loop.h) run the same session:
// the wait for the bind and the login check, the reading of what the client
// sends, and the periodic work (delivery of the user's queue to receivers,
// inactivity and re-validation of the account).
//
// A Session is used by one thread at a time. Its destructor releases what
// the session holds (the user queue entry's count, the bound-session count,
// the register entry and the active-user flag file); the owner then closes
// the socket.
#pragma once

#include <cstdint>
#include <string>

#include "pdulink/pdulink.h"
#include "service/core/user_queue.h"

namespace kel::smppserver {

class Session {
 public:
  enum class BindStep {
    kWaiting,   // no whole bind yet
    kGone,      // the link ended, or the session may not start
    kAccepted,  // bound and serving
    kRefused,   // a failed login: Refuse() after reject_delay_ms()
  };

  Session(int fd, SMPPTlsSession tls);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Reads what the client sent before its bind, waiting up to
  // `timeout_seconds` (0: only what has arrived) for the bind, and decides it.
  BindStep AwaitBind(int timeout_seconds);
  unsigned reject_delay_ms() const { return reject_delay_ms_; }
  // Sends the refusal of the bind.
  void Refuse();

  // Whether the session takes the user's queue (receiver, transceiver).
  bool receives() const { return bind_ != kBindTransmitter; }
  // Handles what the client sends for up to `timeout_seconds` (0: what has
  // arrived); false when the session is over (unbind, error, closed link).
  bool Yield(int timeout_seconds);
  // Handles everything that has arrived, including whole PDUs the library
  // read ahead and kept (a drain stops after a few, and the bytes behind a
  // bind may have come with it); false when the session is over.
  bool HandleInput();
  // The periodic work: one pass over the user's queue (receivers), then the
  // keep-alive checks; false when the session is over.
  bool Tick();
  // The whole session on the calling thread: bind wait, then the session
  // loop until it ends.
  void Run(int bind_wait_seconds);

  int fd() const { return fd_; }

 private:
  static constexpr uint32_t kBindTransmitter = 0x00000002;

  void StartServing();
  bool KeepAlive();
  int OpenFlagFile();

  int fd_;
  SMPPTlsSession tls_;
  std::string peer_;
  uint32_t bind_ = 0;
  uint32_t sequence_ = 0;
  bool accepted_ = false;
  std::string user_;
  core::UserQueueEntry* entry_ = nullptr;  // counted while set
  std::string password_;
  unsigned reject_delay_ms_ = 0;
  bool session_counted_ = false;
  bool registered_ = false;
  int flag_fd_ = -1;
  std::string flag_path_;
  int64_t enquire_link_ = 120;
  int64_t validate_interval_ = 60;
  uint32_t validated_ = 0;
};

}  // namespace kel::smppserver
