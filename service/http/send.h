// The message-submission interface: a request carrying "Phone",
// "PhoneNumber" or "ReceiptMessageId" becomes one message file per
// recipient and segment, and a result page listing the message ids.
//
// Order of work: read the parameters, build the recipient list (with the
// user's distribution lists), apply the forced sender, convert the text to
// UTF-8, generate a receipt when asked, validate, pick the content family or
// plan the plain message, check limits, accounting and credits, write the
// files, charge them, answer. Any refusal answers before anything is written.
//
// Other interfaces (sendsms) translate their parameters into a SendRequest
// and go through the same path with answers of their own.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "service/http/message_writer.h"
#include "service/http/send_request.h"
#include "service/http/web_request.h"

namespace kel::http {

void HandleSendMessage(WebRequest& r);

// How a submission is answered; exactly one is called per request.
struct SendAnswers {
  // A request that cannot be sent as it is (what is wrong).
  std::function<void(WebRequest&, std::string_view message)> invalid;
  // Refused by the limits, the accounting application or the credits.
  std::function<void(WebRequest&, std::string_view message)> refused;
  // Nothing could be written to the queue.
  std::function<void(WebRequest&)> not_queued;
  std::function<void(WebRequest&, const SendRequest&, const std::vector<WrittenFile>&)> accepted;
};

// Submits a request read by another interface through the same recipients,
// validation, limits, accounting, credits, files and charges as the form
// interface. Its parameters select no content family.
void SubmitSendRequest(WebRequest& r, SendRequest request, const SendAnswers& answers);

}  // namespace kel::http
