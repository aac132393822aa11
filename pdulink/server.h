// The server (SMSC) side of a link: the gateway's own SMPP clients log in,
// send messages and get theirs as deliver_sm (server_submit.h).
//
// The library keeps no login state; the service's session thread calls
// WaitForLogin once, decides, accepts or rejects, then alternates Yield,
// SubmitMessage and EnquireLink for its socket. Everything the client sends
// meanwhile is handled inside the reader (reader.h) in the server role: its
// submit_sm and data_sm go to the server receive callback
// (HandleClientSubmit), enquire_link is answered, an unbind closes the link
// and is reported to the activity callback. Settings come from [SMPP].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The reader's handler of a logged-in client's submit_sm / data_sm: decodes
// it, calls the server receive callback and answers (after a one-second
// pause when the callback refuses, which slows a client that keeps sending
// refused messages). Without a callback the answer is generic_nack
// ESME_RINVCMDID.
void HandleClientSubmit(int socket, SMPPTlsSession tls, std::string_view context,
                        std::string_view pdu);

// Plugs HandleClientSubmit into the reader (session_hooks.h).
void InstallServerHooks();

}  // namespace kel::smpp
