// The WSP Push PDU that carries push content to a handset (connectionless
// push: transaction id, PDU type 06, headers length, content type, headers,
// body), and the conversion of pushed XML content into its compiled form.
//
// Content types: the XML push types (service indication, service loading,
// cache operation, connectivity, DRM rights, e-mail notification, SyncML)
// are compiled to WBXML and sent under their compiled type; every other type
// is sent byte for byte. A type with a WSP assigned number is sent as that
// number, others as text.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::wbxml {

struct PushHeaders {
  std::string content_type;  // without parameters
  std::string charset;       // the charset parameter; left out when its MIBenum is unknown
  std::string sec;           // NETWPIN, USERPIN, USERNETWPIN or USERPINMAC
  std::string mac;
  std::optional<uint32_t> application_id;  // X-Wap-Application-Id as a number
  std::string application_id_text;         // ... or as text
  std::optional<uint32_t> date;            // seconds since 1970, sent as a long integer
  std::string initiator_uri;
  std::optional<uint8_t> push_flag;
};

// The X-Wap-Application-Id value: the registered names as their numbers, a
// "0x" value as hexadecimal (0 leaves the header out), anything else as
// text.
void SetApplicationId(std::string_view value, PushHeaders* headers);

// The WSP assigned number of a content type, or nullopt.
std::optional<uint8_t> WellKnownContentType(std::string_view type);
// The content type of a WSP assigned number, or nullopt for an unassigned one.
std::optional<std::string_view> WellKnownContentTypeName(uint8_t code);

// The PDU octets. The headers length is a WSP uintvar: one octet for up to
// 127 octets of headers, more beyond.
std::string PushPdu(uint8_t transaction_id, const PushHeaders& headers, std::string_view body);

struct PushContent {
  std::string content_type;  // the type sent
  std::string body;          // empty: the XML did not compile
  bool compiled = false;
};

// Compiles XML push content; `input_utf8` when the charset parameter is
// absent or names UTF-8; `provisioning_without_literals` as in
// CompileOptions. Types that are not compiled come back as given.
PushContent ConvertPushContent(std::string_view content_type, std::string_view body,
                               bool input_utf8, bool provisioning_without_literals = false);

}  // namespace kel::wbxml
