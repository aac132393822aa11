// The common sendsms interface: GET or POST on "/cgi-bin/sendsms" with the
// parameters many existing applications send, translated into the form
// interface's parameters and submitted through its path (send.h): the same
// accounts, routes, limits, accounting, credits and queue files.
//
// Parameters: "username", "password" (a web account, or Basic
// authentication when both are absent; required whatever "WebAuth" says,
// checked and throttled like the web login), "to" (numbers
// separated by blanks, commas or semicolons), "text", "from", "udh" (hex
// digits, or the octets themselves URL-encoded), "coding" (0 7-bit, 1 8-bit,
// 2 UCS-2), "charset" (of "text"), "mclass" (0 to 3), "validity" and
// "deferred" (minutes), "smsc" (the route), "dlr-mask" (report types: 1
// delivered, 2 not delivered, 4 queued on the SMSC, 8 accepted by the SMSC,
// 16 rejected by the SMSC) and "dlr-url" (called with GET for each report
// type in the mask; see service/outbound/status_callbacks.h for its escapes).
//
// Answers, as text/plain: "0: Accepted for delivery" with 202;
// "Authorization failed for sendsms" with 403 (after the login throttle's
// delay); what is wrong with 400; a refusal by the limits, the accounting
// application or the credits with 403 and its text; 500 when nothing could
// be queued; 405 for other methods.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/http/send/send.h"
#include "service/http/server/web_request.h"
#include "service/http/server/web_settings.h"

namespace kel::http {

// True for "/cgi-bin/sendsms" with or without a query.
bool IsSendSmsPath(std::string_view path);

// The request in the form interface's parameters ("PhoneNumber", "Text" or
// "Data", "UDH", "dcs", "Sender", "SMSCRoute", "Validity", "DelayUntil",
// "charset", "Receipt"), URL-encoded, and the report URL and mask.
struct SendSmsSubmission {
  std::string form;
  SendExtras extras;
};

// Translates the parameters (not the credentials) at `now` (Unix seconds,
// for "deferred"); returns what is wrong, or "". Pure.
std::string TranslateSendSms(const Params& params, int64_t now, SendSmsSubmission* out);

// Handles the whole request, login included; returns the delay (seconds)
// owed before the answer after a failed login.
unsigned HandleSendSms(WebRequest& r, const WebSettings& settings);

}  // namespace kel::http
