// Free-form WAP push from the send interface: a request whose
// "WAPPUSHADV_CONTENT_TYPE" names a content type (parameters such as
// charset allowed) pushes its content to every recipient in a WSP Push PDU,
// delivered like a PAP push (binary SMS on the WAP push port, UDP for IPv4
// recipients). The content is "Text", XML of the push types compiled to
// WBXML and any other text sent as it stands, or "Data" in hexadecimal sent
// byte for byte. "WAPPushInitiatorURI" and "WAPPushFlag" (the request's,
// else the [RELAYCFG] keys of the same names) add those headers. Quotas,
// files, logs and the result page are the send interface's; content that is
// missing or does not compile gets the invalid-parameter page "Invalid push
// content".
//
// Runs on the connection thread of the request, after the send interface's
// common validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "service/http/push/push_delivery.h"
#include "service/http/server/web_request.h"
#include "service/wbxml/wsp_push.h"

namespace kel::http {

void HandleFreeFormPush(WebRequest& r);

// The send interface's side of every push family: the request's recipients
// (distribution lists expanded), its sender (the forced sender applied) and
// route, the push checks, delivery of `pdu` to each recipient (numbers
// mapped by [IPNotify] get datagrams) and the
// result page (or the refusal page). `how` gives the log kind and ports.
void PushToRequestRecipients(WebRequest& r, std::string_view pdu, PushDelivery how);

// The Push-Flag value: one decimal digit as it is, two hexadecimal digits as
// their value, anything else 0; nullopt when empty.
std::optional<uint8_t> PushFlag(std::string_view value);
// "WAPPushInitiatorURI" and "WAPPushFlag": the request's, else the
// [RELAYCFG] keys of the same names.
void ApplyInitiatorAndFlag(const Params& p, wbxml::PushHeaders* headers);
// A random transaction id for a connectionless push.
uint8_t RandomTransactionId();

}  // namespace kel::http
