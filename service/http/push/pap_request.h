// Reading a Push Access Protocol (PAP 1.0) push request: a multipart body
// whose first part is the PAP control document (push id, recipient
// addresses) and whose second part is the push content with its headers.
//
// The checks run in a fixed order and the first failure gives its text,
// which the handler sends in a badmessage response. Limits: boundary 150
// characters, push id 499, address values 1023, 10000 recipients; content
// headers as kept below. The control document is read with the bounded XML
// reader of the WBXML compilers (no DTD, no external entity).
//
// Pure function over untrusted input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::http {

inline constexpr size_t kMaxPushRecipients = 10000;

struct PushAccessRequest {
  std::string push_id;                  // "" when the control part has none
  std::vector<std::string> recipients;  // phone numbers or dotted IPv4 addresses
  std::string content_type;             // without parameters, at most 499 characters
  std::string charset;
  std::string sec;
  std::string mac;
  std::string application_id;  // X-Wap-Application-ID as given
  std::string initiator_uri;
  std::optional<unsigned> push_flag;
  std::string content;
};

struct PushAccessParse {
  std::optional<PushAccessRequest> request;
  std::string failure;  // the check that failed, when no request
};

PushAccessParse ParsePushAccessRequest(bool post, std::string_view headers, std::string_view body);

// A content type header value without its parameters, unquoted.
std::string ContentTypeOnly(std::string_view value);
// One parameter of a header value ("charset", "SEC", "MAC"): separated by
// ';' outside quotes, unquoted, at most `max` characters; "" when absent.
std::string HeaderParameter(std::string_view value, std::string_view name, size_t max);

// An address-value as a recipient: without a leading "wappush=", anything
// from the first '@' and anything from "/TYPE="; "" when nothing is left.
std::string PushRecipient(std::string_view address_value);

}  // namespace kel::http
