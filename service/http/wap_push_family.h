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

#include "service/http/web_request.h"

namespace kel::http {

void HandleFreeFormPush(WebRequest& r);

}  // namespace kel::http
