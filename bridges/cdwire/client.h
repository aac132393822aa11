// The gateway's requests on a CIMD2 link: connect, login (01), submit
// message (03), alive (40), and the error texts of every result.
//
// Submit parameters: destination (021); the sender as originating address
// (023) when it is a number, else as alphanumeric originating address (027,
// at most 11 characters); protocol identifier (052) and data coding scheme
// (030) when non-zero; user data header (032) when there is one; the body as
// "User data" (033, default-alphabet text, also a packed default-alphabet
// body, unpacked) or "User data binary" (034: octets, and UCS-2 text
// converted from UTF-8); status report request (056): 62 (every final state)
// for a requested receipt, 54 (failures only) for a receipt on failure.
// After an accepted submit the SMSC id (inbound.h) is recorded in the user
// store's id table against "OurMsgId" so that the status report resolves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridges/cdwire/frame.h"
#include "charset/message_content.h"

namespace kel::cimd {

inline constexpr int kConnectTimeoutMs = 30000;

struct Submission {
  std::string_view sender;
  std::string_view recip;
  MessageContent content;
  uint32_t flags = 0;
};

// The submit frame of a message (packet number left to the link).
Frame SubmitFrame(const Submission& s);

// The value of item `name` in "name=value; ..." extra parameters.
std::string ExtraItem(std::string_view extra, std::string_view name);

// After an accepted submit: the SMSC's id from its response, recorded
// against "OurMsgId" of the extra parameters (nothing without one).
void RecordSmscId(const std::string& connection, const Frame& response, std::string_view recip,
                  std::string_view sender, std::string_view extra_parms);

int32_t ConnectSocket(int socket, std::string_view host, int32_t port);
const char* ErrorText(int32_t code);

}  // namespace kel::cimd
