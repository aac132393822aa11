// WAP push of a URL from the send interface: a request with "WAPURL" pushes
// a service indication (the URL with "Text" shown to the user) or, with
// "WAPSL", a service loading document, built straight from the parameters
// in binary form inside a WSP Push PDU:
//
//   WAPURL        the address; "http://" is put in front when it has no "://"
//   WAPSLACTION   execute-low | execute-high | cache (else none)
//   WAPSIID       the indication's si-id
//   WAPSIACTION   signal-none | signal-low | signal-medium | signal-high | delete
//   WAPSIEXPIRES, WAPSICREATED   dates; only their digits count
//   WAPPushInitiatorURI, WAPPushFlag   headers (request, else [RELAYCFG])
//   [RELAYCFG] WAPPushIncludeDate      adds a Date header
//
// The PDU goes to every recipient as the other push families send theirs
// (binary SMS on the WAP push port, split into 128-octet segments when
// longer than one message; a UDP datagram for IPv4 recipients), logged
// "WAPPush". Quotas, files and pages are the send interface's.
//
// The builders are pure; the handler runs on the request's connection thread
// after the send interface's common validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/http/server/params.h"
#include "service/http/server/web_request.h"

namespace kel::http {

// The URL completed with "http://" when it has no "://".
std::string CompleteUrl(std::string_view url);

// Digits taken two at a time as octets (first digit in the high half), at
// most 14 digits, trailing zero octets dropped.
std::string DateOctets(std::string_view text);

struct WapUrlDocument {
  std::string url;  // completed
  bool service_loading = false;
  std::string sl_action;
  std::string si_id;
  std::string si_action;
  std::string si_expires;
  std::string si_created;
  std::string text;  // UTF-8, shown with an indication
};

// The document's parameters; `text` is the request's text in UTF-8.
WapUrlDocument ReadWapUrlDocument(const Params& p, std::string_view text);

// The WBXML document (octets): SL with public identifier 6, SI with 5.
std::string ServiceLoading(const WapUrlDocument& d);
std::string ServiceIndication(const WapUrlDocument& d);

// The whole WSP Push PDU: content type SL 0xB0; SI 0xAE, or 03 AE 81 EA
// (charset UTF-8) when the indication has a text; then the Date (when
// `date` is set), initiator and push-flag headers.
std::string WapUrlPdu(const WapUrlDocument& d, uint8_t transaction_id, std::optional<uint32_t> date,
                      std::string_view initiator_uri, std::optional<uint8_t> push_flag);

void HandleWapUrl(WebRequest& r);

}  // namespace kel::http
