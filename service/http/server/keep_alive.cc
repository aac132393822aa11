/*
 * Decides from a whole request whether its connection may stay open, frames a fully buffered
 * answer with Content-Length and a keep-alive header, and splits off the bytes of a following
 * request. Each function only reads or rewrites the strings it is given.
 */
#include "service/http/server/keep_alive.h"

#include <string_view>

#include "platform/text.h"

namespace kel::http {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// The raw value of `name` up to the end of its line, or "" when absent.
std::string_view HeaderLine(std::string_view headers, std::string_view name) {
  std::optional<std::string_view> raw = FindHeader(headers, name);
  if (!raw) return {};
  size_t end = 0;
  while (end < raw->size() && static_cast<unsigned char>((*raw)[end]) >= 32) ++end;
  return raw->substr(0, end);
}

bool Says(std::string_view value, std::string_view token) {
  return FindNoCase(value, token) != std::string_view::npos;
}

}  // namespace

bool WantsKeepAlive(const RequestBuffer& request) {
  std::string_view headers = request.headers();
  if (FindHeader(headers, "Transfer-Encoding")) return false;
  std::string_view connection = HeaderLine(headers, "Connection");
  // This is checked before keep-alive, so a value naming both closes; matching is a
  // case-insensitive substring search.
  if (Says(connection, "close")) return false;
  if (Says(connection, "keep-alive")) return true;
  return IsHttp11(request);
}

bool IsHttp11(const RequestBuffer& request) { return request.request_line().ends_with("HTTP/1.1"); }

bool FrameForKeepAlive(std::string* response, bool http11) {
  if (response->rfind("HTTP/", 0) != 0) return false;
  size_t end = response->find(kHeaderEnd);
  if (end == std::string::npos) return false;
  // The view includes the last header line's CR LF, and the insert lands right after it, before
  // the blank line.
  std::string_view headers = std::string_view(*response).substr(0, end + 2);
  if (Says(HeaderLine(headers, "Connection"), "close")) return false;
  // For "HTTP/1.0 200 OK\r\n\r\nhello" (24 bytes), end is 15 and the body is 24 - 15 - 4 = 5
  // bytes.
  size_t body = response->size() - end - kHeaderEnd.size();
  std::string added = "Connection: Keep-Alive\r\n";
  if (std::optional<std::string_view> length = FindHeader(headers, "Content-length")) {
    if (ParseLeadingUInt(*length) != body || length->empty() || (*length)[0] < '0' ||
        (*length)[0] > '9')
      return false;
  } else {
    added += "Content-Length: " + std::to_string(body) + "\r\n";
  }
  response->insert(end + 2, added);
  if (http11 && response->starts_with("HTTP/1.0 ")) response->replace(0, 8, "HTTP/1.1");
  return true;
}

std::string TakeFollowingBytes(RequestBuffer* request) {
  // With body_offset 120, content_length 10 and 150 bytes buffered, the last 20 bytes are returned
  // and 130 stay.
  size_t used = request->body_offset + request->content_length;
  if (used >= request->data.size()) return {};
  std::string rest = request->data.substr(used);
  request->data.resize(used);
  return rest;
}

}  // namespace kel::http
