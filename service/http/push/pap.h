// The Push Access Protocol interface: PAP 1.0 push requests posted to paths
// beginning "/PAP" or "/PPG". The gateway acts as the push proxy: the content
// (compiled to WBXML where it is an XML push type) goes out in a WSP Push
// PDU to every recipient, as binary SMS on the WAP push port (concatenated
// segments of 128 octets when it does not fit one message) or, for an IPv4
// address, as one UDP datagram to port 2948. The answer is a PAP
// push-response (202, code 1001) once the messages are queued, or a
// badmessage-response (code 2000) naming the failed check; nothing is queued
// then. No result notification is sent later.
//
// Runs on the connection thread of the request, any number at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/http/server/web_request.h"
#include "service/queue/segments.h"

namespace kel::http {

void HandlePushAccess(WebRequest& r);

// The push-response and badmessage-response documents.
std::string PushResponseDocument(std::string_view push_id);
std::string BadMessageDocument(std::string_view failure);

}  // namespace kel::http
