// The pure part of an HTTP SMSC connection: the request path built from a
// URL template, and the verdict on the provider's answer.
//
// Templates name their values between two pairs of '@' ("@@PhoneNumber@@",
// found ignoring case). Substitution is one pass over the template: a value
// is never searched for placeholders again, so a message text that contains
// "@@Password@@" is sent as those characters and cannot pull a setting or
// another field into the request. Values are URL-encoded except "@@UDHBin@@"
// and "@@DataBin@@", which are hex pairs each preceded by '%'.
// "@@SubmitPassword@@" is always empty: the user store keeps only password
// hashes, so no account password exists in the clear to be sent on.
//
// Answers: 401, 403 and any other status outside 200-299 are failures that
// are retried; a 2xx answer whose body holds a "ParseFailure" text, or that
// holds none of the configured "ParseSuccess" texts, fails for good.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kel::connections {

// Every octet outside the unreserved set of the provider templates becomes
// "%XX" (upper-case hex).
std::string HttpSmscEncode(std::string_view text);
// "0B84" -> "%0B%84"; a final odd digit is padded with '0'.
std::string PercentPairs(std::string_view hex);

// The values a template can name.
struct HttpFields {
  std::string user_name;
  std::string password;
  std::string phone_number;  // normalised, "RemovePlus" applied
  std::string sender;
  bool binary = false;
  std::string data;  // text, or the data hex when binary
  std::string udh;   // hex
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::optional<uint16_t> dest_port;  // 16-bit port addressing in the UDH
  uint16_t source_port = 0;
  std::string service_type;
  bool receipt_requested = false;
  std::string message_id;
  std::string teleservice = "WMT";
  std::string submit_user;  // the submitting account, when the user store knows it
  // "ExtraHttpArgList" names and their values from the message file.
  std::vector<std::pair<std::string, std::string>> extra;
  // One request of a message sent with "CDMATemplateWap" (CdmaWapPdu).
  std::string cdma_pdu;
  std::string cdma_mmts;  // "1" while more requests follow, "0" on the last
};

// The value of key `name` (ignoring case) in the [SMS] section of a message
// file's text, cut to 4095 characters; nullopt when the key is absent.
std::optional<std::string> MessageKeyValue(std::string_view text, std::string_view name);

// The template with every known placeholder replaced; unknown "@@x@@" stay.
std::string FillTemplate(std::string_view tmpl, const HttpFields& f);
// Whether the template names `placeholder` ("@@MessageID@@"), ignoring case.
bool TemplateUses(std::string_view tmpl, std::string_view placeholder);

// The ports of a 16-bit port-addressing element (0x05: destination, then
// source) in a UDH given as hex with its length octet first.
struct UdhPorts {
  uint16_t destination = 0;
  uint16_t source = 0;
};
std::optional<UdhPorts> UdhPortAddress(std::string_view udh_hex);

// A port-addressed binary message sent with "CDMATemplateWap" goes as
// several requests, each carrying a slice of the data in its own small
// PDU: "00", the request count and index ("%02X" each), on the first
// request the source and destination ports ("%04X%04X"), then the slice.
// The first request carries `size_limit` - 7 octets, later ones
// `size_limit` - 3. The count is (octets + limit) / (limit - 3), at least
// 1, which always covers the data and never leaves the last slice empty.
// A limit below 8 would leave no room for data and is taken as 8.
uint32_t CdmaRequestCount(size_t data_octets, uint32_t size_limit);
std::string CdmaWapPdu(std::string_view data_hex, UdhPorts ports, uint32_t size_limit,
                       uint32_t count, uint32_t index);

// What a message is sent as: "LongTextAsText" turns binary GSM 7-bit data
// into text (the septets after the UDH), "UnicodeAsText" binary UCS-2 data
// without UDH (or with "LongTextAsText") into UTF-8 text; the teleservice is
// "WEMT" for a UDH with elements other than concatenation and ports, or with
// concatenation when `binary_template` names "@@Teleservice@@", else "WMT".
struct HttpContent {
  bool binary = false;
  std::string data;
  std::string teleservice = "WMT";
};
HttpContent HttpContentOf(bool binary, uint8_t dcs, std::string_view udh_hex, std::string_view data,
                          bool long_text_as_text, bool unicode_as_text,
                          std::string_view binary_template);

struct HttpVerdict {
  bool sent = false;
  bool permanent = false;  // a 2xx answer that says the message failed
  std::string error;       // "HTTPSMSC:  …" when not sent
  std::string smsc_id;     // after "MessageIDResponsePrefix", when found
};

struct ResponseTexts {
  std::vector<std::string> failure;  // "ParseFailure", "ParseFailure1", …
  std::vector<std::string> success;  // "ParseSuccess", "ParseSuccess1", …
};

HttpVerdict JudgeHttpAnswer(int status, std::string_view body, const ResponseTexts& texts,
                            std::string_view id_prefix);

}  // namespace kel::connections
