// The gateway's own SMPP server: sessions of the users' SMPP applications.
//
// Each accepted connection runs one session (session.h): it waits for the
// bind, checks the login against the user store, answers it, then lets the
// SMPP library handle what the client sends. The plain port's sessions are
// served by one event loop with worker threads; a TLS connection (through
// the TLS bridge) runs its session in a thread of its own. Submitted messages reach
// SubmitFromClient through the library's server receive callback and become outbound queue files;
// the answer carries the queue file's name as message id. Receiver and transceiver sessions also
// deliver the files of the user's own queue (USERS/<user>/Q/*.REQ) as deliver_sm, oldest first,
// deleting each once the client has accepted it, so a message for a user who is not bound waits on
// disk until the next bind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/core/connection_gate.h"
#include "userstore/userstore.h"

namespace kel::smppserver {

// Serves the plain SMPP port from an event loop (session_loop.cc) until the
// stop flag rises or the listening socket fails; runs on the listener thread.
void RunSmppPort(int listen_fd, core::ConnectionGate& gate);
// Connection handler for the TLS listener (runs on the connection thread;
// owns the socket).
void HandleSmppTlsConnection(int fd);

// Registers the server receive and activity callbacks with the library.
void RegisterSmppServerCallbacks();

// ---- Login ------------------------------------------------------------------

// "ThrottleSpeed": N, N/M or N/M/K (N messages per M seconds, M default 1;
// K when non-zero replaces the per-user session limit).
struct Throttle {
  uint32_t interval_ms = 0;   // M * 1000 / N, 0 when N is 0 or absent
  uint32_t max_sessions = 0;  // K, 0 when absent
};
Throttle ParseThrottleSpeed(std::string_view text);

// Whether a found record admits this bind (SMPP enabled, password, address).
bool SmppRecordAdmits(const SMSUserRecord& record, std::string_view password,
                      std::string_view peer);

// ---- Submissions ------------------------------------------------------------

struct Submission {
  std::string peer;
  std::string user;
  std::string sender;
  std::string recipient;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string udh;   // hex
  std::string data;  // UTF-8 text, or hex when binary
  uint32_t flags = 0;
  bool binary = false;
  std::string receipted_id;
  std::string extra;  // "name=value; ..."
};

// Checks the user's limits, writes the queue file and gives its message id
// in *message_id: 0, or the command_status to answer with.
int32_t SubmitFromClient(const Submission& s, std::string* message_id);

}  // namespace kel::smppserver
