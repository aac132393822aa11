// The server (SMSC) side of a link: the gateway's own SMPP clients log in,
// send messages and get theirs as deliver_sm (server_submit.h).
//
// The library keeps no login state; the service's session thread calls
// WaitForLogin once, decides, accepts or rejects, then alternates Yield,
// SubmitMessage and EnquireLink for its socket. Everything the client sends
// meanwhile is handled inside the reader (reader.h) in the server role: its
// submit_sm and data_sm go to the server receive callback, submit_multi,
// query_sm, cancel_sm and replace_sm to the message callbacks
// (HandleClientRequest, server_ops.h), enquire_link is answered, an unbind closes the link
// and is reported to the activity callback. Settings come from [SMPP].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pdulink/codec.h"
#include "pdulink/pdu.h"
#include "pdulink/pdulink.h"

namespace kel::smpp {

struct Login {
  std::string system_id;         // cut at SMPP_MAX_LOGIN_TEXT characters
  std::string password;          // likewise
  uint32_t sequence_number = 0;  // host order
  uint32_t bind_command_id = 0;
  uint8_t interface_version = 0;
};

// true when a bind arrived within the time, with *login filled.
bool WaitForLogin(int socket, SMPPTlsSession tls, uint32_t timeout_seconds, Login* login);
// Octets sent; 0 (nothing sent) when bind_command_id is not a bind.
int32_t AcceptLogin(int socket, SMPPTlsSession tls, uint32_t sequence_number,
                    uint32_t bind_command_id, uint8_t interface_version);
int32_t RejectLogin(int socket, SMPPTlsSession tls, uint32_t sequence_number,
                    uint32_t bind_command_id);

void ServerYield(int socket, SMPPTlsSession tls, uint32_t timeout_seconds, std::string_view context,
                 int32_t* error_flag);
// command_status of enquire_link_resp; -2; -3. Lines under "SMPPEnquireLink".
int32_t ServerEnquireLink(int socket, SMPPTlsSession tls, std::string_view context);

// One request of a logged-in client, as its handler sees it.
struct ClientRequest {
  int socket;
  SMPPTlsSession tls;
  std::string_view context;  // the user name
  std::string_view bytes;    // the whole PDU
  Header header;
  std::string peer;  // dotted address
};

inline constexpr std::string_view kYieldRoutine = "SMPPServerYield";

// The reader's handler of a logged-in client's submit_sm, data_sm,
// submit_multi, query_sm, cancel_sm and replace_sm: a debug line and dump,
// the checks of submit_check.h, then the command's handler (the service's
// callback and the answer). Refusals are answered after a one-second pause,
// which slows a client that keeps sending refused requests. A command
// whose callback is not set is answered with generic_nack ESME_RINVCMDID.
void HandleClientRequest(int socket, SMPPTlsSession tls, std::string_view context,
                         std::string_view pdu);
void SendAnswer(const ClientRequest& r, const Pdu& answer);
// generic_nack ESME_RINVCMDID: the service takes no such request.
void AnswerUnserved(const ClientRequest& r);
// The command's response with this status after the refusal pause (an empty
// message_id where it has one; query_sm_resp as the header alone).
void RefuseRequest(const ClientRequest& r, uint32_t command_status);

// Plugs HandleClientRequest into the reader (session_hooks.h).
void InstallServerHooks();

}  // namespace kel::smpp
