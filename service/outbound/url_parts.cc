/*
 * Splits URLs and proxy addresses into the parts the URL client uses, and supplies the text
 * encoders it applies to them. ParseUrl and ParseProxy share SplitHostPort, which takes a port
 * after the last ':' through ParsePort and otherwise keeps the default already stored. UrlForLog
 * masks the password of the user part and the values of query parameters whose names look like
 * secrets. EncodeBase64 turns any bytes into padded Base64.
 */
#include "service/outbound/url_parts.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace kel::outbound {
namespace {

constexpr size_t kMaxProxyChars = 57;

// A decimal port 1-65535 that makes up the whole text.
std::optional<uint16_t> ParsePort(std::string_view text) {
  // More than five digits are refused before the loop, so value cannot overflow; "65536" passes
  // the length check and is then refused by the range check, as is "0".
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Splits "host[:port]"; a missing port keeps *port.
bool SplitHostPort(std::string_view text, std::string* host, uint16_t* port) {
  // The last ':' is taken, so "proxy:3128" gives port 3128, while "proxy:" fails because an empty
  // port is refused.
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::optional<uint16_t> p = ParsePort(text.substr(colon + 1));
    if (!p) return false;
    *port = *p;
    text = text.substr(0, colon);
  }
  *host = std::string(text);
  // An empty host, as in ":8080", fails.
  return !host->empty();
}

}  // namespace

std::string UrlParts::HostField() const {
  // For example, an https URL on 443 gives "host", and on 8443 it gives "host:8443".
  if (port == DefaultPort()) return host;
  return host + ":" + std::to_string(port);
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
  UrlParts parts;
  // Without "://" the whole text is authority and path, and https stays false, so the URL is read
  // as http.
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view scheme = url.substr(0, scheme_end);
    if (EqualsNoCase(scheme, "https")) {
      parts.https = true;
    } else if (!EqualsNoCase(scheme, "http")) {
      return std::nullopt;
    }
    url.remove_prefix(scheme_end + 3);
  }
  size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = std::string(url.substr(slash + 1));
  // The last '@' is taken and the user ends at the first ':', so "u:p@ss@h" gives user "u",
  // password "p@ss" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    size_t colon = credentials.find(':');
    parts.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos)
      parts.password = std::string(credentials.substr(colon + 1));
    parts.has_credentials = true;
    authority.remove_prefix(at + 1);
  }
  // The default is set after the scheme is known, so an https URL that names no port keeps 443.
  parts.port = parts.DefaultPort();
  if (!SplitHostPort(authority, &parts.host, &parts.port)) return std::nullopt;
  return parts;
}

std::optional<ProxyAddress> ParseProxy(std::string_view proxy) {
  proxy = TrimBlanks(proxy);
  // Blanks are trimmed before the length limit is applied.
  if (proxy.empty() || proxy.size() > kMaxProxyChars) return std::nullopt;
  ProxyAddress address;
  if (!SplitHostPort(proxy, &address.host, &address.port)) return std::nullopt;
  return address;
}

namespace {

// A query parameter whose value is a secret: its name holds "pass" or "pwd"
// in any case ("password", "Passwd", "smspwd", ...).
bool SecretName(std::string_view name) {
  std::string lower;
  for (char c : name)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The name is lower-cased first, so "SmsPWD" becomes "smspwd" and matches.
  return lower.find("pass") != std::string::npos || lower.find("pwd") != std::string::npos;
}

}  // namespace

std::string UrlForLog(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  // The authority ends at the first '/', '?' or '#' after the scheme, or at the end of the text.
  size_t authority_end = std::min(url.find_first_of("/?#", start), url.size());
  std::string out;
  size_t at = url.substr(0, authority_end).rfind('@');
  size_t colon = at == std::string_view::npos || at < start ? std::string_view::npos
                                                            : url.substr(0, at).find(':', start);
  if (colon != std::string_view::npos)
    out = std::string(url.substr(0, colon + 1)) + "****" +
          std::string(url.substr(at, authority_end - at));
  else
    out = std::string(url.substr(0, authority_end));
  size_t query = url.find('?', authority_end);
  // Without a query, the path and any fragment are copied unchanged.
  if (query == std::string_view::npos) return out + std::string(url.substr(authority_end));
  size_t fragment = std::min(url.find('#', query), url.size());
  // This copies the path up to and including the '?'.
  out += url.substr(authority_end, query + 1 - authority_end);
  std::string_view params = url.substr(query + 1, fragment - query - 1);
  bool first = true;
  for (std::string_view param : Split(params, "&")) {
    if (!first) out += '&';
    first = false;
    size_t eq = param.find('=');
    // For example, "user=a&pwd=b" becomes "user=a&pwd=****"; a parameter without '=' is copied as
    // it is.
    if (eq != std::string_view::npos && SecretName(param.substr(0, eq)))
      out.append(param.substr(0, eq + 1)).append("****");
    else
      out += param;
  }
  // fragment is the position of '#' or the size of the URL, so any fragment is appended unmasked.
  return out + std::string(url.substr(fragment));
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3 input bytes give 4 characters, and a short last group is rounded up.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Up to three bytes form a 24-bit group read as four 6-bit indexes; missing bytes count as 0
    // and their characters become '=', so "M" gives "TQ==" and "Ma" gives "TWE=".
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    size_t n = bytes.size() - i;
    if (n > 1) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace kel::outbound
