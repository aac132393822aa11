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
//
// Beyond submit_sm and data_sm, clients send submit_multi (one text to many
// numbers or distribution lists, each recipient checked and charged like a
// submit_sm, all under one message id that every file carries as
// "MessageId"), and cancel_sm, replace_sm and query_sm naming a message they
// submitted. Every id answered is indexed with the files it stands for
// (message_index.h), so these find a message in one look-up however full
// the queues are; cancel and replace claim its files as a connection would
// (message_ops.cc), so nothing is sent while it is withdrawn or rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/connection_gate.h"
#include "service/core/message_status.h"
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

// message_state of query_sm_resp.
inline constexpr uint8_t kSmppEnroute = 1;
inline constexpr uint8_t kSmppDelivered = 2;
inline constexpr uint8_t kSmppExpired = 3;
inline constexpr uint8_t kSmppDeleted = 4;
inline constexpr uint8_t kSmppUndeliverable = 5;
inline constexpr uint8_t kSmppAccepted = 6;
inline constexpr uint8_t kSmppUnknown = 7;
inline constexpr uint8_t kSmppRejected = 8;

struct QueryAnswer {
  std::string final_date;  // "YYMMDDhhmmss000+" (UTC), "" while it has none
  uint8_t state = kSmppUnknown;
  uint8_t error_code = 0;
};
// The state of a message of the user's: from its status record; DELETED
// once the client cancelled it; without a record, ENROUTE while a file of it
// waits, else UNKNOWN. ESME_RQUERYFAIL for an unknown or another account's
// id.
int32_t QueryFromClient(const MessageRequest& r, QueryAnswer* out);
// A status record's state as message_state: queued and sent are ENROUTE, a
// message the gateway gave up on UNDELIVERABLE.
uint8_t SmppMessageStateOf(core::MessageState state);
// final_date of a moment (seconds since 1970), "" for none.
std::string SmppFinalDate(int64_t unix_seconds);
// The network error code of a status record's error text: the digits after
// "err:" (as receipts write them), else its leading digits; 0 for none, at
// most 255.
uint8_t NetworkErrorCode(std::string_view error);

}  // namespace kel::smppserver
