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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The id every file of the message carries ("MessageId="), when the
  // message has one id for several recipients; "" names each file by itself.
  std::string message_id;
};

// Checks the user's limits, writes the queue file (into the delay tree for
// a "DelayUntil=" still to come), indexes it (message_index.h) and gives its
// message id in *message_id: 0, or the command_status to answer with.
int32_t SubmitFromClient(const Submission& s, std::string* message_id);

// One destination of a multi-destination submission.
struct Destination {
  std::string address;     // a recipient, or a distribution list's name
  bool list_name = false;  // the user's list of that name: each member
  int32_t status = 0;      // out: 0 taken, else the command_status
};
// `s` (its recipient unused) for each destination in turn, with the checks,
// quota and credit of SubmitFromClient for each recipient, all carrying one
// message id (*message_id). 0 when at least one recipient was taken (each
// refused destination has its status); else the status of the whole
// refusal. Destinations that come with a status already are passed over.
int32_t SubmitMultiFromClient(const Submission& s, std::vector<Destination>* destinations,
                              std::string* message_id);

// The members of `user`'s distribution list `name`, or nullopt when it has
// none of that name. Set once at start-up, before any session (the lists
// belong to the web interface); unset, no list is found.
using ListMembersFn = std::function<std::optional<std::vector<std::string>>(std::string_view user,
                                                                            std::string_view name)>;
void SetDistributionLists(ListMembersFn lookup);

// ---- Requests naming an earlier message ------------------------------------

struct MessageRequest {
  std::string peer;
  std::string user;
  std::string message_id;
  std::string recipient;  // cancel: only the file for this recipient; "" all
  std::string body_hex;   // replace: the new body's octets
  uint32_t flags = 0;     // replace: receipt flags from registered_delivery
  std::string extra;      // replace: "Validity=", "DelayUntil="
};
// Withdraw / rewrite a message of the user's that is still waiting in the
// outbound queue or the delay tree: 0, or the command_status (ESME_RCANCELFAIL
// / ESME_RREPLACEFAIL for a message already sent, unknown, or another
// account's).
int32_t CancelFromClient(const MessageRequest& r);
int32_t ReplaceFromClient(const MessageRequest& r);

}  // namespace kel::smppserver
