/*
 * Builds WAP Push PDUs and maps XML push bodies to their compiled WBXML form. ContentTypeField
 * encodes the content type as a well-known number or as text, wrapped with a length when charset,
 * SEC or MAC parameters follow. PushPdu writes the transaction id, PDU type 0x06 and the headers
 * length, then appends the remaining headers and the body. SetApplicationId fills PushHeaders
 * before PushPdu reads them, and a numeric id set there takes precedence over text.
 * ConvertPushContent picks a compiler by content type through kConversions and replaces the type
 * with the one the compiled body is sent as.
 */
#include "service/wbxml/wsp_push.h"

#include "charset/charset_names.h"
#include "platform/text.h"
#include "service/wbxml/wbxml.h"
#include "service/wbxml/writer.h"

namespace kel::wbxml {
namespace {

// WSP assigned content-type numbers.
constexpr std::string_view kContentTypes[] = {
    "*/*",
    "text/*",
    "text/html",
    "text/plain",
    "text/x-hdml",
    "text/x-ttml",
    "text/x-vCalendar",
    "text/x-vCard",
    "text/vnd.wap.wml",
    "text/vnd.wap.wmlscript",
    "text/vnd.wap.wta-event",
    "multipart/*",
    "multipart/mixed",
    "multipart/form-data",
    "multipart/byterantes",
    "multipart/alternative",
    "application/*",
    "application/java-vm",
    "application/x-www-form-urlencoded",
    "application/x-hdmlc",
    "application/vnd.wap.wmlc",
    "application/vnd.wap.wmlscriptc",
    "application/vnd.wap.wta-eventc",
    "application/vnd.wap.uaprof",
    "application/vnd.wap.wtls-ca-certificate",
    "application/vnd.wap.wtls-user-certificate",
    "application/x-x509-ca-cert",
    "application/x-x509-user-cert",
    "image/*",
    "image/gif",
    "image/jpeg",
    "image/tiff",
    "image/png",
    "image/vnd.wap.wbmp",
    "application/vnd.wap.multipart.*",
    "application/vnd.wap.multipart.mixed",
    "application/vnd.wap.multipart.form-data",
    "application/vnd.wap.multipart.byteranges",
    "application/vnd.wap.multipart.alternative",
    "application/xml",
    "text/xml",
    "application/vnd.wap.wbxml",
    "application/x-x968-cross-cert",
    "application/x-x968-ca-cert",
    "application/x-x968-user-cert",
    "text/vnd.wap.si",
    "application/vnd.wap.sic",
    "text/vnd.wap.sl",
    "application/vnd.wap.slc",
    "text/vnd.wap.co",
    "application/vnd.wap.coc",
    "application/vnd.wap.multipart.related",
    "application/vnd.wap.sia",
    "text/vnd.wap.connectivity-xml",
    "application/vnd.wap.connectivity-wbxml",
    "application/pkcs7-mime",
    "application/vnd.wap.hashed-certificate",
    "application/vnd.wap.signed-certificate",
    "application/vnd.wap.cert-response",
    "application/xhtml+xml",
    "application/wml+xml",
    "text/css",
    "application/vnd.wap.mms-message",
    "application/vnd.wap.rollover-certificate",
    "application/vnd.wap.locc+wbxml",
    "application/vnd.wap.loc+xml",
    "application/vnd.syncml.dm+wbxml",
    "application/vnd.syncml.dm+xml",
    "application/vnd.syncml.notification",
    "application/vnd.wap.xhtml+xml",
    "application/vnd.wv.csp.cir",
    "application/vnd.oma.dd+xml",
    "application/vnd.oma.drm.message",
    "application/vnd.oma.drm.content",
    "application/vnd.oma.drm.rights+xml",
    "application/vnd.oma.drm.rights+wbxml",
};

// XML push types: the compiler that takes them and the type they leave as.
struct Conversion {
  // Compared with EqualsNoCase against the caller's content type.
  std::string_view xml_type;
  // Must be a name FindDocumentType finds, because ConvertPushContent dereferences the result
  // without a check.
  std::string_view compile_name;
  // The type reported for the compiled body, in place of xml_type.
  std::string_view sent_type;
};
// Both EMN xml types lead to the same compiler and sent type. The first matching row wins.
constexpr Conversion kConversions[] = {
    {"text/vnd.wap.si", "PushSICompile", "application/vnd.wap.sic"},
    {"text/vnd.wap.sl", "PushSLCompile", "application/vnd.wap.slc"},
    {"text/vnd.wap.co", "PushCOCompile", "application/vnd.wap.coc"},
    {"text/vnd.wap.connectivity-xml", "OTAOMACompile", "application/vnd.wap.connectivity-wbxml"},
    {"application/vnd.oma.drm.rights+xml", "OMADRMCompile", "application/vnd.oma.drm.rights+wbxml"},
    {"application/vnd.wap.emn+xml", "OMAEMNCompile", "application/vnd.wap.emn+wbxml"},
    {"text/vnd.wap.emn+xml", "OMAEMNCompile", "application/vnd.wap.emn+wbxml"},
    {"application/vnd.syncml+xml", "SyncMLCompile", "application/vnd.syncml+wbxml"},
};

struct NamedApplication {
  std::string_view name;
  uint32_t id;
};
// Names map to numeric ids that are written as Integer-values; any other name is sent as text.
constexpr NamedApplication kApplications[] = {
    {"x-wap-application:push.sia", 1},    {"x-wap-application:wml.ua", 2},
    {"x-wap-application:wta.ua", 3},      {"x-wap-application:mms.ua", 4},
    {"x-wap-application:push.syncml", 5}, {"x-wap-application:loc.ua", 6},
    {"x-wap-application:syncml.dm", 7},   {"x-wap-application:drm.ua", 8},
    {"x-wap-application:enm.ua", 9},      {"x-wap-application:wv.ua", 10},
};

// A match at index i is written as 0x80 + i, so USERPIN is 0x81 and the order of this list is the
// encoding.
constexpr std::string_view kSecValues[] = {"NETWPIN", "USERPIN", "USERNETWPIN", "USERPINMAC"};

// Long-integer: a length octet, then the value's octets, most significant
// first (at least one).
void AppendLongInteger(uint32_t value, std::string* out) {
  // Octets are collected most significant first: 0x1234 gives 02 12 34, and 0 still gives 01 00.
  std::string octets;
  for (; value; value >>= 8) octets.insert(octets.begin(), static_cast<char>(value & 0xFF));
  if (octets.empty()) octets.push_back('\0');
  out->push_back(static_cast<char>(octets.size()));
  out->append(octets);
}

// Integer-value: a short integer below 128, else a long integer.
void AppendInteger(uint32_t value, std::string* out) {
  // 106 fits and becomes the single octet 0xEA; 128 does not and becomes 01 80.
  if (value < 0x80) {
    out->push_back(static_cast<char>(0x80 | value));
    return;
  }
  AppendLongInteger(value, out);
}

void AppendText(std::string_view text, std::string* out) {
  // A text starting with an octet above 127 would read as a token: quote it.
  if (!text.empty() && static_cast<uint8_t>(text[0]) >= 0x80) out->push_back('\x7F');
  // NUL octets are dropped, so the one terminator written below really ends the text.
  for (char c : text)
    if (c != '\0') out->push_back(c);
  out->push_back('\0');
}

std::string ContentTypeField(const PushHeaders& h) {
  std::string type;
  // The index is the code. The table has fewer than 128 entries, so 0x80 | code is one octet;
  // application/vnd.wap.sic at index 46 gives 0xAE.
  if (std::optional<uint8_t> code = WellKnownContentType(h.content_type)) {
    type.push_back(static_cast<char>(0x80 | *code));
  } else {
    AppendText(h.content_type, &type);
  }
  std::string parameters;
  // The charset parameter is left out when the name is empty or MibEnum gives 0.
  if (uint32_t mib = h.charset.empty() ? 0 : gsm::MibEnum(h.charset)) {
    parameters.push_back('\x81');
    AppendInteger(mib, &parameters);
  }
  // The values are distinct, so at most one SEC parameter is written.
  for (size_t i = 0; i < std::size(kSecValues); ++i) {
    if (!h.sec.empty() && EqualsNoCase(h.sec, kSecValues[i])) {
      parameters.push_back('\x91');
      parameters.push_back(static_cast<char>(0x80 + i));
    }
  }
  if (!h.mac.empty()) {
    parameters.push_back('\x92');
    AppendText(h.mac, &parameters);
  }
  // Without parameters the field is just the type: one octet or NUL-terminated text.
  if (parameters.empty()) return type;
  std::string general;
  size_t length = type.size() + parameters.size();
  // Value-length: a length up to 30 fits in one octet, while 31 and above is written as 0x1F
  // followed by a uintvar. A one-octet type with a two-octet charset parameter gives length 3,
  // written 0x03.
  if (length < 31) {
    general.push_back(static_cast<char>(length));
  } else {
    general.push_back('\x1F');
    AppendMultiByte(static_cast<uint32_t>(length), &general);
  }
  return general + type + parameters;
}

}  // namespace

// Both forms are cleared first, so each call fully replaces the previous one; an empty value
// leaves neither set.
void SetApplicationId(std::string_view value, PushHeaders* h) {
  h->application_id.reset();
  h->application_id_text.clear();
  if (value.empty()) return;
  for (const NamedApplication& a : kApplications) {
    if (EqualsNoCase(a.name, value)) {
      h->application_id = a.id;
      return;
    }
  }
  // Hex digits are read up to the first non-hex character, so "0x1Fzz" gives 0x1F.
  if (StartsWithNoCase(value, "0x")) {
    uint32_t id = 0;
    for (char c : value.substr(2)) {
      int d = HexValue(c);
      // Checking before the multiply stops parsing when another digit would pass 32 bits, so at
      // most eight digits count.
      if (d < 0 || id > 0x0FFFFFFF) break;
      id = id * 16 + static_cast<uint32_t>(d);
    }
    // A zero result ("0x", "0x0", "0xZ") sets nothing, and because of the return it is not kept as
    // text either.
    if (id) h->application_id = id;
    return;
  }
  h->application_id_text = value;
}

// Index to name; a code past the end of the table yields nothing.
std::optional<std::string_view> WellKnownContentTypeName(uint8_t code) {
  if (code >= std::size(kContentTypes)) return std::nullopt;
  return kContentTypes[code];
}

// A linear search using EqualsNoCase; the first equal entry gives the code.
std::optional<uint8_t> WellKnownContentType(std::string_view type) {
  for (size_t i = 0; i < std::size(kContentTypes); ++i)
    if (EqualsNoCase(kContentTypes[i], type)) return static_cast<uint8_t>(i);
  return std::nullopt;
}

// The content-type field comes first. Each other header follows as its field octet (high bit set)
// and its value, and is left out when unset.
std::string PushPdu(uint8_t transaction_id, const PushHeaders& h, std::string_view body) {
  std::string headers = ContentTypeField(h);
  if (h.application_id) {
    headers.push_back('\xAF');
    AppendInteger(*h.application_id, &headers);
  } else if (!h.application_id_text.empty()) {
    headers.push_back('\xAF');
    AppendText(h.application_id_text, &headers);
  }
  if (h.date) {
    headers.push_back('\x85');
    AppendLongInteger(*h.date, &headers);
  }
  if (!h.initiator_uri.empty()) {
    headers.push_back('\xB1');
    AppendText(h.initiator_uri, &headers);
  }
  if (h.push_flag) {
    headers.push_back('\xB4');
    // Only the low seven bits of the flag are kept, sent as a short integer, so 0x01 and 0x81 both
    // give 0x81.
    headers.push_back(static_cast<char>(0x80 | (*h.push_flag & 0x7F)));
  }
  std::string pdu;
  pdu.reserve(headers.size() + body.size() + 8);
  pdu.push_back(static_cast<char>(transaction_id));
  pdu.push_back('\x06');
  // The headers length is a uintvar: one octet up to 127, more beyond.
  AppendMultiByte(static_cast<uint32_t>(headers.size()), &pdu);
  // The length counts the headers only; the body follows without a length of its own.
  pdu.append(headers);
  pdu.append(body);
  return pdu;
}

PushContent ConvertPushContent(std::string_view content_type, std::string_view body,
                               bool input_utf8, bool provisioning_without_literals) {
  // Content types are matched with EqualsNoCase against each conversion row.
  for (const Conversion& c : kConversions) {
    if (!EqualsNoCase(c.xml_type, content_type)) continue;
    CompileOptions options;
    options.input_utf8 = input_utf8;
    options.provisioning_without_literals = provisioning_without_literals;
    // Even when the root element is missing and wbxml comes back empty, the body is replaced and
    // the flag is set to true. Base URL and variable escaping stay at their defaults.
    Compiled out = Compile(*FindDocumentType(c.compile_name), body, options);
    return PushContent{std::string(c.sent_type), std::move(out.wbxml), true};
  }
  // Any other type passes through unchanged with the flag false.
  return PushContent{std::string(content_type), std::string(body), false};
}

}  // namespace kel::wbxml
