// The parameters of one submission, read from the request into one record,
// with the sender, port and delay rules applied. Pure over the parameters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/http/server/params.h"
#include "service/queue/queue_dirs.h"

namespace kel::http {

struct SendRequest {
  std::string phone;        // raw "Phone" / "PhoneNumber" value
  std::string text;         // Text, or Data when Text is empty
  bool data_given = false;  // text holds the Data parameter (hex)
  bool binary = false;
  std::string udh;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string sender;
  uint16_t source_port = 0;  // from Sender, replaced by SourcePort
  uint16_t dest_port = 0;    // DestPort (the recipients' port is merged later)
  std::string validity;
  std::string service_type;
  std::string billing_info;
  std::string smsc_route;
  bool reply_requested = false;
  bool receipt_requested = false;
  bool receipt_delivered = false;
  bool receipt_failed = false;
  bool receipt_intransit = false;
  std::string receipt_message_id;  // the ReceiptMessageId parameter
  bool inbound = false;            // InboundMessage / InboundMsg
  std::string local_user;          // LocalUser
  queue::SendAfter delay_until;
  std::string delay_text;  // DelayUntil as given
  std::string charset;
  std::string smpp_options;  // "SMPPOption_x=v; SMPPOption_y=w", at most 499
  std::string continue_url;
  bool ota_view_xml = false;
  // Set by the JSON and sendsms interfaces (the form interface has no
  // parameters for them); kept in each message's status record.
  std::string reference;    // the application's own reference
  std::string receipt_url;  // JSON POST when a message reaches a final state
  std::string report_url;   // GET for each report type in report_mask
  int report_mask = 0;
};

// `default_receipt` is the [RELAYCFG] "ReceiptRequested" value.
SendRequest ReadSendRequest(const Params& params, bool default_receipt);

// The request's text in UTF-8: converted from "charset" when that names
// another character set the gateway knows; hex "Data" and unknown character
// sets as they are.
std::string TextInUtf8(const SendRequest& request);
// `text` in UTF-8 from the named character set, by the same rule.
std::string ConvertToUtf8(std::string_view charset, std::string text);

// "DelayUntil": year (up to 4 digits), month, day, hour, minute (up to 2
// each), non-digits between fields skipped; a zero year means no delay.
queue::SendAfter ParseDelayUntil(std::string_view text);

// Why a "DelayUntil" value cannot be a time, or "" when it can (empty and a
// zero year mean no delay).
std::string DelayUntilFailure(std::string_view text);

// Why a sender cannot go to an SMSC, or "" when it can: an alphanumeric
// sender holds at most 11 characters, a numeric one (an optional '+' and
// digits) as many digits as an address field.
std::string SenderFailure(std::string_view sender);

// A sender holding ':' split at its last ':' into the number (an optional
// leading '+' and its digits) and the source port.
void SplitSender(std::string* sender, uint16_t* port);

// The link of the result page: default "javascript:history.back()". Only
// http and https links are taken, judged after control characters and blanks
// are removed: a value without a scheme ("host/path", "host:8080/x") gets
// "http://" in front; any other scheme (javascript:, data: ...) gives the
// default, so no script can be planted in the gateway's pages.
std::string ContinueUrl(std::string_view value);

}  // namespace kel::http
