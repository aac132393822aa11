// Routing, login and answers of the JSON API (json_api.h); the translation
// of a submission is message_request.h, the document openapi.cc.

#include "service/http/api/json_api.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/status_records.h"
#include "service/http/api/message_request.h"
#include "service/http/send/send.h"
#include "service/http/server/request_cycle.h"
#include "service/http/server/web_settings.h"

namespace kel::http {
namespace {

using Json = nlohmann::json;
using api::ApiError;

// Source name written with this file's debug lines.
constexpr const char* kSource = "JsonApi";
// Shared prefix of every API path; IsJsonApiPath matches it without regard to case.
constexpr std::string_view kPrefix = "/api/v1";
// Submissions must use this exact path. A status path "/api/v1/messages/{id}" is recognised in
// Route by this prefix.
constexpr std::string_view kMessagesPath = "/api/v1/messages";
constexpr std::string_view kDocumentPath = "/api/v1/openapi.json";
// A submission's body; far more than any list of recipients the send
// interface takes ("WebMaxRecipients").
constexpr size_t kMaxBody = 256 * 1024;
// Longest decoded message id that is looked up; a longer id is answered with 404.
constexpr size_t kMaxId = 255;

std::string_view StatusText(int status) {
  // Any status without a case here, 500 included, produces the 500 line, so a new status code
  // needs its own case.
  switch (status) {
    case 200:
      return "200 OK";
    case 202:
      return "202 Accepted";
    case 400:
      return "400 Bad Request";
    case 401:
      return "401 Unauthorized";
    case 403:
      return "403 Forbidden";
    case 404:
      return "404 Not Found";
    case 405:
      return "405 Method Not Allowed";
    case 413:
      return "413 Payload Too Large";
    case 415:
      return "415 Unsupported Media Type";
    default:
      return "500 Internal Server Error";
  }
}

// Texts the gateway keeps may be in any 8-bit code page: bytes that are not
// UTF-8 are replaced rather than refused.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Content-Length is taken from the body. At most one extra header line, such as Allow or
// WWW-Authenticate, goes out before the blank line.
void SendJson(Connection& c, int status, const std::string& body,
              std::string_view extra_header = {}) {
  c.SendLine(std::string("HTTP/1.0 ").append(StatusText(status)));
  c.SendLine("Content-Type: application/json");
  c.SendLine("Content-Length: " + std::to_string(body.size()));
  c.SendLine("Cache-Control: no-store");
  if (!extra_header.empty()) c.SendLine(extra_header);
  c.SendLine("");
  c.SendData(body);
}

void SendError(WebRequest& r, int status, std::string_view code, std::string_view message,
               std::string_view extra_header = {}) {
  Json j = {{"error", {{"code", code}, {"message", message}}}};
  // Records status and code for the request, e.g. "JSON API: 404 not_found".
  r.result_text = "JSON API: " + std::to_string(status) + " " + std::string(code);
  SendJson(r.connection, status, Dump(j), extra_header);
}

void SendError(WebRequest& r, const ApiError& e) { SendError(r, e.status, e.code, e.message); }

// The send steps' outcomes as JSON.
class JsonAnswers : public SendAnswers {
 public:
  // The send steps' outcomes map to statuses: invalid input is 400, a refusal 403, and a failure
  // to queue 500.
  void Invalid(WebRequest& r, std::string_view why) override {
    SendError(r, 400, "invalid_parameter", why);
  }
  void Refused(WebRequest& r, std::string_view why) override { SendError(r, 403, "refused", why); }
  void NotQueued(WebRequest& r) override {
    SendError(r, 500, "not_queued", "the message could not be queued; please try again later");
  }
  void Accepted(WebRequest& r, const SendRequest&,
                const std::vector<WrittenFile>& written) override {
    Json messages = Json::array();
    for (const WrittenFile& f : written)
      messages.push_back({{"id", f.message_id}, {"to", f.recipient}, {"status", "queued"}});
    r.result_text = "JSON API: " + std::to_string(written.size()) + " message(s) queued";
    SendJson(r.connection, 202, Dump(Json{{"messages", messages}}));
  }
};

bool IsGet(std::string_view request_line) { return StartsWithNoCase(request_line, "GET "); }

// "application/json", parameters such as "; charset=utf-8" allowed.
bool JsonContentType(const WebRequest& r) {
  std::optional<std::string_view> type = FindHeader(r.request.headers(), "Content-Type");
  // A request without a Content-Type header is not JSON.
  if (!type) return false;
  std::string_view value = *type;
  // Parameters and any line ending are cut off and trailing blanks are dropped, so
  // "application/json ; charset=utf-8" becomes "application/json".
  size_t end = value.find_first_of(";\r\n");
  value = value.substr(0, end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return EqualsNoCase(value, "application/json");
}

void Submit(WebRequest& r) {
  // The content type is checked before the size, so a large body that is not JSON is answered with
  // 415.
  if (!JsonContentType(r))
    return SendError(r, 415, "unsupported_media_type",
                     "send the message as JSON (Content-Type: application/json)");
  std::string_view body = r.request.body();
  if (body.size() > kMaxBody)
    return SendError(r, 413, "too_large",
                     "the body is larger than " + std::to_string(kMaxBody) + " bytes");
  ApiError error;
  std::optional<api::MessageSubmission> submission = api::TranslateSubmission(body, &error);
  // error is filled only when translation fails.
  if (!submission) return SendError(r, error);
  // The translated string becomes the form body with no query, so the send steps read it as they
  // would a posted form.
  Params params(std::string_view(), submission->form);
  JsonAnswers answers;
  SubmitMessages(r, params, submission->extras, answers);
}

Json TimeOrNull(int64_t unix_seconds) {
  // Zero stands for "not yet" and is written as null.
  return unix_seconds ? Json(api::FormatRfc3339(unix_seconds)) : Json(nullptr);
}

Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

Json RecordJson(const core::MessageStatus& s) {
  return Json{
      {"id", s.id},
      {"to", s.recipient},
      {"from", TextOrNull(s.sender)},
      {"status", core::MessageStateName(s.state)},
      {"smsc_message_id", TextOrNull(s.smsc_message_id)},
      {"connection", TextOrNull(s.connection)},
      {"submitted_at", TimeOrNull(s.submitted_at)},
      {"sent_at", TimeOrNull(s.sent_at)},
      {"done_at", TimeOrNull(s.done_at)},
      {"error", TextOrNull(s.error)},
      {"reference", TextOrNull(s.reference)},
  };
}

// "%XX" decoded; nullopt for a malformed escape.
std::optional<std::string> DecodePathSegment(std::string_view text) {
  // Example: "ab%2Fc" gives "ab/c", which Status then refuses; "%4" and "%G1" give nullopt. A '+'
  // is kept as it is.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // There must be two characters after the '%'; when i + 2 >= size, fewer than two remain.
    if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2]))
      return std::nullopt;
    out.push_back(static_cast<char>(ParseLeadingHex(text.substr(i + 1, 2))));
    i += 2;
  }
  return out;
}

void Status(WebRequest& r, std::string_view segment) {
  std::optional<std::string> id = DecodePathSegment(segment);
  core::MessageStatus record;
  // A decoded id that is empty, longer than 255 bytes, or holds '/' or NUL never reaches the
  // store.
  bool found = id && !id->empty() && id->size() <= kMaxId &&
               id->find_first_of(std::string_view("/\0", 2)) == std::string::npos &&
               core::ReadMessageStatus(*id, &record);
  // Another account's message is not found either: ids are not secrets,
  // but what happened to a message is its sender's business.
  if (!found || !EqualsNoCase(record.account, r.user))
    return SendError(r, 404, "not_found", "no message with that id");
  r.result_text = "JSON API: status of " + record.id;
  SendJson(r.connection, 200, Dump(RecordJson(record)));
}

void MethodNotAllowed(WebRequest& r, std::string_view allow) {
  // The Allow header names the one method this path accepts.
  SendError(r, 405, "method_not_allowed", "use " + std::string(allow) + " here",
            "Allow: " + std::string(allow));
}

void Route(WebRequest& r, std::string_view path) {
  std::string_view line = r.request.request_line();
  // Paths are compared exactly, case included, unlike the prefix test in IsJsonApiPath.
  if (path == kMessagesPath) {
    if (!IsPost(line)) return MethodNotAllowed(r, "POST");
    return Submit(r);
  }
  // At least one character must follow "/api/v1/messages/"; that path on its own falls through to
  // the 404 below.
  if (path.starts_with(kMessagesPath) && path.size() > kMessagesPath.size() + 1 &&
      path[kMessagesPath.size()] == '/') {
    if (!IsGet(line)) return MethodNotAllowed(r, "GET");
    return Status(r, path.substr(kMessagesPath.size() + 1));
  }
  if (path == kDocumentPath) {
    if (!IsGet(line)) return MethodNotAllowed(r, "GET");
    r.result_text = "JSON API: OpenAPI document";
    return SendJson(r.connection, 200, std::string(OpenApiDocument()));
  }
  SendError(r, 404, "not_found", "no such resource");
}

}  // namespace

bool IsJsonApiPath(std::string_view path) {
  // The prefix must end the path or be followed by '/' or '?', so "/api/v1x" is refused and
  // "/api/v1?x" is accepted.
  if (!StartsWithNoCase(path, kPrefix)) return false;
  return path.size() == kPrefix.size() || path[kPrefix.size()] == '/' ||
         path[kPrefix.size()] == '?';
}

void HandleJsonApi(WebRequest& r) {
  try {
    unsigned delay_s = 0;
    // Only HTTP Basic is accepted. On a refusal, delay_s reaches the caller through
    // r.login_delay_s.
    if (!CheckWebLogin(r, /*basic_only=*/true, &delay_s)) {
      r.login_delay_s = delay_s;
      return SendError(r, 401, "unauthorized", "log in with a web account (HTTP Basic)",
                       "WWW-Authenticate: Basic realm=\"" + WebConfig().realm + "\"");
    }
    r.post = IsPost(r.request.request_line());
    std::string_view path = r.path;
    // The query is cut off before routing.
    path = path.substr(0, path.find('?'));
    Route(r, path);
  } catch (const std::exception& e) {
    core::DebugLinef(kSource, "Request failed: %s", e.what());
    SendError(r, 500, "internal_error", "the request could not be handled");
  }
}

void SendJsonTooLarge(Connection& c) {
  // Same error shape as SendError, but only a connection is needed and no result_text is set.
  Json j = {{"error",
             {{"code", "too_large"}, {"message", "the request is larger than this server takes"}}}};
  SendJson(c, 413, Dump(j));
}

}  // namespace kel::http
