// The request parameter reader: every parameter of every interface is read
// through it, straight from the raw request.
//
// "name=" is looked for ignoring case, first in the request line (counting
// only at its start or right after '/', '\', '?' or '&'), then in the body
// (at its start or right after '?' or '&'). The value runs to the end of the
// text, '&', '?', or (request line only) a space, and is decoded: "%XX"
// becomes that octet, '+' a space, a '%' without two hex digits stays as it
// is. Trailing characters of code 32 or below are removed. So a query value
// wins over a body value of the same name, and a literal '?' in a value must
// be sent as "%3F".
//
// The first look-up indexes every "name=" of the request in one pass, so a
// request carrying thousands of names costs linear time however many of them
// are read: a request with a few names (the usual case) is searched in a flat
// list, one with many through a hash table built once. A Params is used by
// one thread at a time.
//
// Pure functions over untrusted input.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::http {

class Params {
 public:
  Params(std::string_view request_line, std::string_view body);

  // The value (at most max_chars characters after decoding), or nullopt when
  // the parameter is absent. A parameter given empty is found, empty.
  std::optional<std::string> Get(std::string_view name, size_t max_chars) const;
  // The n-th occurrence (0-based), request line first, then body.
  std::optional<std::string> GetNth(std::string_view name, size_t n, size_t max_chars) const;
  // Get() without the removal of trailing characters of code 32 or below,
  // for values that are octets (a user data header, 8-bit data).
  std::optional<std::string> GetOctets(std::string_view name, size_t max_chars) const;
  // Get(), with "" for an absent parameter.
  std::string Value(std::string_view name, size_t max_chars) const {
    return Get(name, max_chars).value_or("");
  }
  bool Has(std::string_view name) const;
  // True when `match` holds for some parameter name of the request (as
  // written, request line first), so a caller can rule out many names in
  // one pass. Names holding a separator or '=' are looked up by scanning
  // (see above) and are not ruled out this way.
  bool AnyName(const std::function<bool(std::string_view)>& match) const;

  // Calls `visit` with each distinct parameter name (as written, first
  // spelling) that begins with `prefix`, ignoring case; request line first.
  void NamesWithPrefix(std::string_view prefix,
                       const std::function<void(std::string_view)>& visit) const;

  std::string_view request_line() const { return line_; }
  std::string_view body() const { return body_; }

 private:
  // Every "name=" that begins at the start of its text or right after a
  // separator, in order: request line first, then body.
  struct Token {
    std::string_view name;  // as written
    bool in_line;
    size_t value_at;  // offset of the value in its text
  };
  struct ByName;  // token numbers by name, for requests with many names
  void BuildIndex() const;
  std::optional<std::string> Find(std::string_view name, size_t n, size_t max_chars,
                                  bool trim) const;
  // The n-th token named `name` (ignoring case), or null.
  const Token* FindToken(std::string_view name, size_t n) const;

  std::string_view line_;
  std::string_view body_;
  // Built at the first look-up.
  mutable bool indexed_ = false;
  mutable std::vector<Token> tokens_;
  mutable std::shared_ptr<const ByName> by_name_;  // null for few tokens
};

// Decodes a raw value as the reader does (stops at `stop`-characters);
// `trim` false keeps trailing characters of code 32 or below.
std::string DecodeValue(std::string_view raw, size_t max_chars, bool stop_at_space,
                        bool trim = true);

}  // namespace kel::http
