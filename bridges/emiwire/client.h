// The client's operations on a session: connect, login (60), submit (51)
// and the alert keep-alive (31). Results as in emiwire.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "bridges/emiwire/message.h"
#include "bridges/emiwire/session.h"

namespace kel::emi {

// Connects the caller's socket within timeout_ms: 0 or UCP_RESULT_CONNECT_FAILED.
int32_t ConnectSocket(int socket, const char* host, int32_t port, int timeout_ms);

int32_t Login(Session& session, std::string_view user, std::string_view password);
int32_t Alert(Session& session, std::string_view user);

// "OurMsgId", "LocalUser" of the extra parameters: what the receipt
// matching records.
struct SubmitContext {
  std::string_view connection;
  std::string_view extra_parms;
};
int32_t Submit(Session& session, const OutgoingMessage& message, const SubmitContext& context);

// The value of item `name` in "name=value; ..." text, "" when absent.
std::string ExtraItem(std::string_view extra, std::string_view name);

}  // namespace kel::emi
