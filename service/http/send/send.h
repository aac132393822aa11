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
// The JSON and sendsms interfaces translate their requests into the same
// parameters and run the same steps through SubmitMessages(); only the
// answers differ, given by a SendAnswers.
#pragma once

#include <string_view>
#include <vector>

#include "service/http/send/message_writer.h"
#include "service/http/send/send_request.h"
#include "service/http/server/params.h"
#include "service/http/server/web_request.h"

namespace kel::http {

// How the outcome of a submission is answered. Exactly one call per request.
class SendAnswers {
 public:
  virtual ~SendAnswers() = default;
  // A parameter cannot be used; `why` names it.
  virtual void Invalid(WebRequest& r, std::string_view why) = 0;
  // Limits, credits or the accounting application refused the submission.
  virtual void Refused(WebRequest& r, std::string_view why) = 0;
  // Nothing could be queued (disk full, queue unwritable, shutdown).
  virtual void NotQueued(WebRequest& r) = 0;
  // The files written, one per recipient and segment.
  virtual void Accepted(WebRequest& r, const SendRequest& q,
                        const std::vector<WrittenFile>& written) = 0;
};

// What an interface gives beyond the form parameters: kept in each
// message's status record.
struct SendExtras {
  std::string reference;
  std::string receipt_url;
  std::string report_url;
  int report_mask = 0;
};

// The steps above for the parameters `p` of request `r` (r.user and the
// other login facts already set). A request naming a content family with
// its own handler is answered by that handler.
void SubmitMessages(WebRequest& r, const Params& p, const SendExtras& extras, SendAnswers& answers);

// The form interface: r.params(), answered with its pages.
void HandleSendMessage(WebRequest& r);

}  // namespace kel::http
