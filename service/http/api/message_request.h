// The JSON API's message submission translated into the form interface's
// parameters, so that it runs through exactly the same send steps (send.h).
//
//   {"to": "+447700900123" | ["+44...", ...], "text": "...", "from": "...",
//    "data": "hex", "udh": "hex", "dcs": 0-255, "validity": "...",
//    "send_at": "RFC 3339 time", "route": "...", "reference": "...",
//    "receipt_url": "http(s)://..."}
//
// Every message asks for a delivery receipt, so that its status record can
// follow it to the phone. Pure function over untrusted input: any problem is
// an ApiError (400), never an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/http/send/send.h"

namespace kel::http::api {

struct ApiError {
  int status = 400;
  std::string code;  // "malformed_json", "invalid_number", "empty_text", "invalid_parameter"
  std::string message;
};

struct MessageSubmission {
  std::string form;  // "PhoneNumber=...&Text=...", URL-encoded as a form body
  SendExtras extras;
};

// The longest text or data taken (the form interface reads no more).
inline constexpr size_t kMaxApiText = 8191;

std::optional<MessageSubmission> TranslateSubmission(std::string_view body, ApiError* error);

// "YYYY-MM-DDTHH:MM:SS" with "Z" or "+hh:mm" / "-hh:mm" (fractions of a
// second allowed) as Unix seconds; nullopt when it is not such a time.
std::optional<int64_t> ParseRfc3339(std::string_view text);
// Unix seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatRfc3339(int64_t unix_seconds);

}  // namespace kel::http::api
