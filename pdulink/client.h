// The client (ESME) side of a link: bind, keep-alive, yield, unbind.
//
// Every call gets the socket and TLS session the caller made and the name of
// the connection's INI section (empty: [SMPP]); settings are read when the
// call needs them (settings.h). Results are the command_status of the
// peer's response, or the library's own -2 (link dead or short send) and -3
// (no response in time, or the link failed while waiting).
#pragma once

#include <cstdint>
#include <string_view>

#include "pdulink/pdu.h"
#include "pdulink/pdulink.h"
#include "pdulink/reader.h"

namespace kel::smpp {

// Longest system_id, password and system_type a bind sends.
inline constexpr size_t kMaxBindText = 149;
// Seconds SMPPUnbind waits for unbind_resp.
inline constexpr uint32_t kUnbindWaitSeconds = 10;

struct BindRequestArgs {
  int socket = -1;
  SMPPTlsSession tls = nullptr;
  std::string_view section;
  uint8_t interface_version = 0x34;
  uint32_t bind_command_id = 0;
  std::string_view system_id;
  std::string_view password;
  std::string_view system_type;
};

// One request and its response, for the calls of both roles. Texts are
// written under `routine`.
struct Exchange {
  int socket;
  SMPPTlsSession tls;
  std::string_view section;
  std::string_view routine;
  std::string_view send_error;    // short send
  std::string_view no_response;   // nothing in time
  std::string_view got_response;  // logged with a dump on success
  Role role = Role::kClient;
  std::string_view context;  // server side: the session's user name
};

// Sends the request and waits for its response: the command_status, -2
// (short send) or -3 (no response in time).
int32_t SendAndWait(const Exchange& x, const Pdu& request, uint32_t wait_seconds);
// The same for a PDU already encoded, answering the request `awaited`.
int32_t SendAndWait(const Exchange& x, std::string_view bytes, const Awaited& awaited,
                    uint32_t wait_seconds);

int32_t Bind(const BindRequestArgs& args);
int32_t EnquireLink(int socket, SMPPTlsSession tls, std::string_view section);
int32_t Unbind(int socket, SMPPTlsSession tls, std::string_view section);
void Yield(int socket, SMPPTlsSession tls, std::string_view section, uint32_t timeout_seconds,
           int32_t* error_flag);

// WaitForResponseSMPP with timeout 0 in the client role: answers and
// delivers what has already arrived.
void Drain(int socket, SMPPTlsSession tls, std::string_view section);

}  // namespace kel::smpp
