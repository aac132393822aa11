// The message-submission interface: a request carrying "Phone",
// "PhoneNumber" or "ReceiptMessageId" becomes one message file per
// recipient and segment, and a result page listing the message ids.
//
// Order of work: read the parameters, build the recipient list (with the
// user's distribution lists), apply the forced sender, convert the text to
// UTF-8, generate a receipt when asked, validate, pick the content family or
// plan the plain message, check limits, accounting and credits, write the
// files, charge them, answer. Any refusal answers before anything is written.
#pragma once

#include "service/http/web_request.h"

namespace kel::http {

void HandleSendMessage(WebRequest& r);

}  // namespace kel::http
