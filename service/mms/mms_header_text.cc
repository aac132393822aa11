/*
 * Turns a binary MMS header block into text header lines. RenderHeaders walks the block field by
 * field with NextField. For a coded field, RowOf picks the row of kRows whose Kind chooses the
 * decoder in RowValue, and HeaderLine writes the label and value; application headers (code 0) are
 * written under their own name. Content-type goes through RenderContentType, which reads a media
 * name and then a parameter list described by kParams. Dates, charset names, encoded strings and
 * Q-encoded words come from the exported helpers at the end, and HeaderLine also writes the part
 * lines in mms_files.cc.
 */
#include "service/mms/mms_header_text.h"

#include <cstdio>
#include <ctime>
#include <span>

#include "service/wbxml/wsp_push.h"

namespace kel::inbound::mms {

namespace {

// A value-to-name pair; the lists below map enumerated short-integer values to their header text.
struct Named {
  uint8_t value;
  std::string_view name;
};

// How a row's value is decoded; each kind has its own branch in RowValue.
enum class Kind {
  kText,           // text string
  kTextOrEncoded,  // text string or encoded string
  kSubject,        // as kTextOrEncoded, UTF-8 written plain
  kEnum,           // short integer from the list; others write nothing
  kEnumOrNumber,   // short integer from the list; others as their number
  kDate,           // long integer, seconds since 1970
  kTime,           // value length, absolute (0x80 date) or relative (0x81 seconds)
  kFrom,           // value length, address-present token and address, or insert-address
  kLong,           // long integer
  kInteger,        // short or long integer
  kVersion,        // short integer: major.minor
  kContentType,    // code, text or general form with parameters
  kIndexedText,    // value length, index ",", text or encoded string
  kIndexedDate,    // value length, index ",", date
  kTokenText,      // value length, token ",", text or encoded string
  kTokenInteger,   // value length, token ",", integer
  kSkip,           // never written
};

// One header code: its label, its decoding kind, and for enum or token kinds the names its values
// may take (empty for other kinds).
struct Row {
  uint8_t code;
  std::string_view label;
  Kind kind;
  std::span<const Named> names;
};

constexpr Named kYesNo[] = {{0x80, "Yes"}, {0x81, "No"}};
constexpr Named kMessageClass[] = {
    {0x80, "Personal"}, {0x81, "Advertisement"}, {0x82, "Informational"}, {0x83, "Auto"}};
constexpr Named kMessageTypes[] = {
    {0x80, "m-send-req"},         {0x81, "m-send-conf"},        {0x82, "m-notification-ind"},
    {0x83, "m-notifyresp-ind"},   {0x84, "m-retrieve-conf"},    {0x85, "m-acknowledge-ind"},
    {0x86, "m-delivery-ind"},     {0x87, "m-read-rec-ind"},     {0x88, "m-read-orig-ind"},
    {0x89, "m-forward-req"},      {0x8A, "m-forward-conf"},     {0x8B, "m-mbox-store-req"},
    {0x8C, "m-mbox-store-conf"},  {0x8D, "m-mbox-view-req"},    {0x8E, "m-mbox-view-conf"},
    {0x8F, "m-mbox-upload-req"},  {0x90, "m-mbox-upload-conf"}, {0x91, "m-mbox-delete-req"},
    {0x92, "m-mbox-delete-conf"}, {0x93, "m-mbox-descr"}};
constexpr Named kPriority[] = {{0x80, "low"}, {0x81, "normal"}, {0x82, "high"}};
constexpr Named kResponseStatus[] = {{0x80, "Ok"},
                                     {0x81, "Error-unspecified"},
                                     {0x82, "Error-service-denied"},
                                     {0x83, "Error-message-format-corrupt"},
                                     {0x84, "Error-sending-address-unresolved"},
                                     {0x85, "Error-message-not-found"},
                                     {0x86, "Error-network-problem"},
                                     {0x87, "Error-content-not-accepted"},
                                     {0x88, "Error-unsupported-message"},
                                     {0xC0, "Error-transient-failure"},
                                     {0xC1, "Error-transient-sending-address-unresolved"},
                                     {0xC2, "Error-transient-message-not-found"},
                                     {0xC3, "Error-transient-network-problem"},
                                     {0xC4, "Error-transient-partial-success"},
                                     {0xE0, "Error-permanent-failure"},
                                     {0xE1, "Error-permanent-service-denied"},
                                     {0xE2, "Error-permanent-message-format-corrupt"},
                                     {0xE3, "Error-permanent-sending-address-unresolved"},
                                     {0xE4, "Error-permanent-message-not-found"},
                                     {0xE5, "Error-permanent-content-not-accepted"},
                                     {0xE6, "Error-permanent-reply-charging-limitations-not-met"},
                                     {0xE7, "Error-permanent-reply-charging-request-not-accepted"},
                                     {0xE8, "Error-permanent-reply-charging-forwarding-denied"},
                                     {0xE9, "Error-permanent-reply-charging-not-supported"},
                                     {0xEA, "Error-permanent-address-hiding-not-supported"}};
constexpr Named kVisibility[] = {{0x80, "Hide"}, {0x81, "Show"}};
constexpr Named kStatus[] = {{0x80, "Expired"},   {0x81, "Retrieved"},    {0x82, "Rejected"},
                             {0x83, "Deferred"},  {0x84, "Unrecognised"}, {0x85, "Indeterminate"},
                             {0x86, "Forwarded"}, {0x87, "Unreachable"}};
constexpr Named kRetrieveStatus[] = {{0x80, "Ok"},
                                     {0xC0, "Error-transient-failure"},
                                     {0xC1, "Error-transient-message-not-found"},
                                     {0xC2, "Error-transient-network-problem"},
                                     {0xE0, "Error-permanent-failure"},
                                     {0xE1, "Error-permanent-service-denied"},
                                     {0xE2, "Error-permanent-message-not-found"},
                                     {0xE3, "Error-permanent-content-unsupported"}};
constexpr Named kReadStatus[] = {{0x80, "Read"}, {0x81, "Deleted"}};
constexpr Named kReplyCharging[] = {
    {0x80, "Requested"}, {0x81, "Requested-text"}, {0x82, "Accepted"}, {0x83, "Accepted-text"}};
constexpr Named kMmState[] = {
    {0x80, "Draft"}, {0x81, "Sent"}, {0x82, "New"}, {0x83, "Retrieved"}, {0x84, "Forwarded"}};
constexpr Named kMmFlags[] = {{0x80, "Add-token"}, {0x81, "Remove-token"}, {0x82, "Filter-token"}};
constexpr Named kStoreStatus[] = {{0x80, "Success"},
                                  {0xC0, "Error-transient-failure"},
                                  {0xC1, "Error-transient-network-problem"},
                                  {0xE0, "Error-permanent-failure"},
                                  {0xE1, "Error-permanent-service-denied"},
                                  {0xE2, "Error-permanent-message-format-corrupt"},
                                  {0xE3, "Error-permanent-message-not-found"},
                                  {0xE4, "Error-permanent-mmbox-full"}};
constexpr Named kTotals[] = {{0x80, "Message-total-token"}, {0x81, "Size-total-token"}};
constexpr Named kQuotas[] = {{0x80, "Message-quota-token"}, {0x81, "Size-quota-token"}};
constexpr Named kRetrievalMode[] = {{0x80, "Manual"}};
constexpr Named kContentClass[] = {
    {0x80, "text"},       {0x81, "image-basic"}, {0x82, "image-rich"},    {0x83, "video-basic"},
    {0x84, "video-rich"}, {0x85, "megapixel"},   {0x86, "content-basic"}, {0x87, "content-rich"}};
constexpr Named kCancelStatus[] = {{0x80, "Cancel Request Successfully received"},
                                   {0x81, "Cancel Request corrupted"}};

// RowOf indexes this table by code minus 0x81, so rows must stay in code order with no gaps, one
// for every code up to kLastCode. kSkip rows hold unused codes so later rows keep their positions.
// Example: code 0x97 is index 0x16, the To row.
constexpr Row kRows[] = {
    {0x81, "Bcc", Kind::kText, {}},
    {0x82, "Cc", Kind::kText, {}},
    {0x83, "Content-location", Kind::kText, {}},
    {0x84, "Content-type", Kind::kContentType, {}},
    {0x85, "Date", Kind::kDate, {}},
    {0x86, "Delivery-report", Kind::kEnum, kYesNo},
    {0x87, "Delivery-time", Kind::kTime, {}},
    {0x88, "Expiry", Kind::kTime, {}},
    {0x89, "From", Kind::kFrom, {}},
    {0x8A, "Message-class", Kind::kEnum, kMessageClass},
    {0x8B, "Message-id", Kind::kText, {}},
    {0x8C, "Message-type", Kind::kEnum, kMessageTypes},
    {0x8D, "MMS-version", Kind::kVersion, {}},
    {0x8E, "Message-size", Kind::kLong, {}},
    {0x8F, "Priority", Kind::kEnum, kPriority},
    {0x90, "Read-reply", Kind::kEnum, kYesNo},
    {0x91, "Report-allowed", Kind::kEnum, kYesNo},
    {0x92, "Response-status", Kind::kEnumOrNumber, kResponseStatus},
    {0x93, "Response-text", Kind::kTextOrEncoded, {}},
    {0x94, "Sender-visibility", Kind::kEnum, kVisibility},
    {0x95, "Status", Kind::kEnumOrNumber, kStatus},
    {0x96, "Subject", Kind::kSubject, {}},
    {0x97, "To", Kind::kText, {}},
    {0x98, "Transaction-id", Kind::kText, {}},
    {0x99, "X-Mms-Retrieve-Status", Kind::kEnumOrNumber, kRetrieveStatus},
    {0x9A, "X-Mms-Retrieve-Text", Kind::kTextOrEncoded, {}},
    {0x9B, "X-Mms-Read-Status", Kind::kEnum, kReadStatus},
    {0x9C, "X-Mms-Reply-Charging", Kind::kEnum, kReplyCharging},
    {0x9D, "X-Mms-Reply-Charging-Deadline", Kind::kTime, {}},
    {0x9E, "X-Mms-Reply-Charging-ID", Kind::kText, {}},
    {0x9F, "X-Mms-Reply-Charging-Size", Kind::kLong, {}},
    {0xA0, "X-Mms-Previously-Sent-By", Kind::kIndexedText, {}},
    {0xA1, "X-Mms-Previously-Sent-Date", Kind::kIndexedDate, {}},
    {0xA2, "X-Mms-Store", Kind::kEnum, kYesNo},
    {0xA3, "X-Mms-MM-State", Kind::kEnum, kMmState},
    {0xA4, "X-Mms-MM-Flags", Kind::kTokenText, kMmFlags},
    {0xA5, "X-Mms-Store-Status", Kind::kEnumOrNumber, kStoreStatus},
    {0xA6, "X-Mms-Store-Status-Text", Kind::kTextOrEncoded, {}},
    {0xA7, "X-Mms-Stored", Kind::kEnum, kYesNo},
    {0xA8, "", Kind::kSkip, {}},
    {0xA9, "X-Mms-Totals", Kind::kEnum, kYesNo},
    {0xAA, "X-Mms-Mbox-Totals", Kind::kTokenInteger, kTotals},
    {0xAB, "X-Mms-Quotas", Kind::kEnum, kYesNo},
    {0xAC, "X-Mms-Mbox-Quotas", Kind::kTokenInteger, kQuotas},
    {0xAD, "X-Mms-Message-Count", Kind::kInteger, {}},
    {0xAE, "", Kind::kSkip, {}},
    {0xAF, "X-Mms-Start", Kind::kInteger, {}},
    {0xB0, "", Kind::kSkip, {}},
    {0xB1, "X-Mms-Distribution-Indicator", Kind::kEnum, kYesNo},
    {0xB2, "", Kind::kSkip, {}},
    {0xB3, "X-Mms-Limit", Kind::kInteger, {}},
    {0xB4, "X-Mms-Recommended-Retrieval-Mode", Kind::kEnum, kRetrievalMode},
    {0xB5, "X-Mms-Recommended-Retrieval-Mode", Kind::kTextOrEncoded, {}},
    {0xB6, "X-Mms-Status-Text", Kind::kTextOrEncoded, {}},
    {0xB7, "X-Mms-Applic-ID", Kind::kText, {}},
    {0xB8, "X-Mms-Reply-Applic-ID", Kind::kText, {}},
    {0xB9, "X-Mms-Aux-Applic-Info", Kind::kText, {}},
    {0xBA, "X-Mms-Content-Class", Kind::kEnumOrNumber, kContentClass},
    {0xBB, "X-Mms-DRM-Content", Kind::kEnum, kYesNo},
    {0xBC, "X-Mms-Adaptation-Allowed", Kind::kEnum, kYesNo},
    {0xBD, "X-Mms-Replace-ID", Kind::kText, {}},
    {0xBE, "X-Mms-Cancel-ID", Kind::kText, {}},
    {0xBF, "X-Mms-Cancel-Status", Kind::kEnum, kCancelStatus},
};

// Charset numbers (IANA MIBenum values) and their names, searched by CharsetName.
constexpr struct {
  uint16_t mib;
  std::string_view name;
} kCharsets[] = {{3, "us-ascii"},           {4, "iso-8859-1"},  {5, "iso-8859-2"},
                 {6, "iso-8859-3"},         {7, "iso-8859-4"},  {8, "iso-8859-5"},
                 {9, "iso-8859-6"},         {10, "iso-8859-7"}, {11, "iso-8859-8"},
                 {12, "iso-8859-9"},        {17, "shift_JIS"},  {106, "utf-8"},
                 {1000, "iso-10646-ucs-2"}, {2025, "gb2312"},   {2026, "big5"}};

const Row* RowOf(uint8_t code) {
  // Codes outside 0x81 to kLastCode have no row, and RenderHeaders then writes no line for them.
  if (code < 0x81 || code > kLastCode) return nullptr;
  return &kRows[code - 0x81];
}

// Linear scan; the first matching value wins, and no match gives nullopt.
std::optional<std::string_view> NameOf(std::span<const Named> names, uint8_t value) {
  for (const Named& n : names)
    if (n.value == value) return n.name;
  return std::nullopt;
}

// An octet from 32 to 127 starts a text string; lower octets start a value length or an integer,
// and higher ones are short integers or codes.
bool IsTextStart(Octets o, size_t i) { return i < o.size() && At(o, i) >= 32 && At(o, i) <= 127; }

std::string Number(uint64_t v) { return std::to_string(v); }

// Bits 4 to 6 hold the major number and the low nibble the minor number, with 0x0F meaning no
// minor. Example: 0x92 gives "1.2" and 0x9F gives "1".
std::string Version(uint8_t octet) {
  std::string out = Number((octet >> 4) & 7);
  if ((octet & 0x0F) != 0x0F) out += "." + Number(octet & 0x0F);
  return out;
}

// Text, or an encoded string written as an encoded word.
bool TextOrEncoded(Octets o, size_t i, bool utf8_plain, std::string* out) {
  std::string charset, text;
  if (!ReadEncodedText(o, &i, &charset, &text)) return false;
  *out = charset.empty() || (utf8_plain && charset == "utf-8") ? text : EncodedWord(charset, text);
  return true;
}

// Delivery-time, Expiry, Reply-charging deadline.
bool TimeValue(Octets o, size_t i, std::string* out) {
  size_t length;
  if (!ReadValueLength(o, &i, &length) || length == 0) return false;
  // The value is cut to its stated length, so the integer cannot be read past it.
  Octets v = o.substr(i, length);
  size_t k = 1;
  uint64_t n;
  if (!ReadInteger(v, &k, &n)) return false;
  if (At(v, 0) == 0x80)
    *out = HttpDate(n);
  else if (At(v, 0) == 0x81)
    *out = Number(n);
  else
    return false;
  return true;
}

// A token of 0x81 means the address is to be inserted. A token of 0x80 is followed by the address
// as a text or encoded string, written as "?charset?text" when encoded. Any other first octet
// writes no line.
bool FromValue(Octets o, size_t i, std::string* out) {
  size_t length;
  if (!ReadValueLength(o, &i, &length) || length == 0) return false;
  Octets v = o.substr(i, length);
  if (At(v, 0) == 0x81) {
    *out = "Insert-address-token";
    return true;
  }
  if (At(v, 0) != 0x80) return false;
  std::string charset, text;
  size_t k = 1;
  if (!ReadEncodedText(v, &k, &charset, &text)) return false;
  *out = charset.empty() ? text : "?" + charset + "?" + text;
  return true;
}

// Value length, then a lead item (index or token), ",", then the rest.
bool PairValue(Octets o, size_t i, Kind kind, std::span<const Named> tokens, std::string* out) {
  size_t length;
  if (!ReadValueLength(o, &i, &length) || length == 0) return false;
  Octets v = o.substr(i, length);
  size_t k = 0;
  if (kind == Kind::kIndexedText || kind == Kind::kIndexedDate) {
    uint64_t index;
    if (!ReadInteger(v, &k, &index)) return false;
    *out = Number(index) + ",";
  } else {
    // A token missing from the row's list fails the whole value, so no line is written.
    std::optional<std::string_view> token = NameOf(tokens, At(v, 0));
    if (!token) return false;
    k = 1;
    *out = std::string(*token) + ",";
  }
  std::string rest;
  uint64_t n;
  switch (kind) {
    case Kind::kIndexedText:
    case Kind::kTokenText:
      if (!TextOrEncoded(v, k, false, &rest)) return false;
      break;
    case Kind::kIndexedDate:
      if (!ReadInteger(v, &k, &n)) return false;
      rest = HttpDate(n);
      break;
    // Reached by kTokenInteger.
    default:
      if (!ReadInteger(v, &k, &n)) return false;
      rest = Number(n);
  }
  *out += rest;
  return true;
}

// The value text of a table row; false writes no line.
bool RowValue(const Row& row, Octets o, size_t i, std::string* out) {
  uint64_t n;
  switch (row.kind) {
    case Kind::kText:
      // Text rows accept only the text-string form; a field in any other form writes no line.
      return IsTextStart(o, i) && ReadText(o, &i, out);
    case Kind::kTextOrEncoded:
      return TextOrEncoded(o, i, false, out);
    case Kind::kSubject:
      return TextOrEncoded(o, i, true, out);
    case Kind::kEnum:
    case Kind::kEnumOrNumber: {
      // Enumerated values are short integers, 0x80 or above; a lower octet writes no line.
      if (At(o, i) < 0x80) return false;
      std::optional<std::string_view> name = NameOf(row.names, At(o, i));
      if (name)
        *out = *name;
      else if (row.kind == Kind::kEnumOrNumber)
        *out = Number(At(o, i));
      // An unlisted value writes nothing for kEnum but its octet as a decimal number for
      // kEnumOrNumber. Example: Status 0x8A gives "138".
      return name || row.kind == Kind::kEnumOrNumber;
    }
    case Kind::kDate:
      // A date must be a long integer, which does not start with an octet of 0x80 or above; a
      // short integer is refused.
      if (At(o, i) >= 0x80 || !ReadInteger(o, &i, &n)) return false;
      *out = HttpDate(n);
      return true;
    case Kind::kTime:
      return TimeValue(o, i, out);
    case Kind::kFrom:
      return FromValue(o, i, out);
    case Kind::kLong:
      // Long rows refuse the short-integer form; integer rows accept either form.
      if (At(o, i) >= 0x80) return false;
      [[fallthrough]];
    case Kind::kInteger:
      if (!ReadInteger(o, &i, &n)) return false;
      *out = Number(n);
      return true;
    case Kind::kVersion:
      if (At(o, i) < 0x80) return false;
      *out = Version(At(o, i));
      return true;
    case Kind::kContentType:
      *out = RenderContentType(o, i);
      return true;
    case Kind::kIndexedText:
    case Kind::kIndexedDate:
    case Kind::kTokenText:
    case Kind::kTokenInteger:
      return PairValue(o, i, row.kind, row.names, out);
    case Kind::kSkip:
      return false;
  }
  return false;
}

// A content-type or parameter media value: code or text.
bool MediaName(Octets o, size_t* i, std::string* out) {
  if (*i >= o.size()) return false;
  if (At(o, *i) >= 0x80) {
    *out = ContentTypeName(At(o, (*i)++) & 0x7F);
    return true;
  }
  if (At(o, *i) < 32) {
    uint64_t code;  // an integer media code beyond one octet
    if (!ReadInteger(o, i, &code)) return false;
    *out = code <= 0xFF ? ContentTypeName(static_cast<uint8_t>(code)) : "application/unknown";
    return true;
  }
  return ReadText(o, i, out);
}

// How a well-known parameter's value is read and written; each kind has its own branch in
// ParamText.
enum class Param { kText, kInteger, kCharset, kVersion, kQ, kDate, kMedia, kFlag, kSkip };
struct ParamRow {
  uint8_t code;
  std::string_view label;  // "; label=" (or "; label" for a flag)
  Param kind;
};
// Looked up by code through ParamOf; Parameters skips codes not listed here, such as 0x84, without
// writing them. Several labels appear under two codes, and both are written the same way.
constexpr ParamRow kParams[] = {
    {0x80, "Q", Param::kQ},
    {0x81, "charset", Param::kCharset},
    {0x82, "version", Param::kVersion},
    {0x83, "type", Param::kInteger},
    {0x85, "name", Param::kText},
    {0x86, "filename", Param::kText},
    {0x87, "", Param::kSkip},
    {0x88, "padding", Param::kInteger},
    {0x89, "type", Param::kMedia},
    {0x8A, "start", Param::kText},
    {0x8B, "start-info", Param::kText},
    {0x8C, "comment", Param::kText},
    {0x8D, "domain", Param::kText},
    {0x8E, "max-age", Param::kInteger},
    {0x8F, "path", Param::kText},
    {0x90, "secure", Param::kFlag},
    {0x91, "SEC", Param::kInteger},
    {0x92, "MAC", Param::kText},
    {0x93, "creation-date", Param::kDate},
    {0x94, "modification-date", Param::kDate},
    {0x95, "read-date", Param::kDate},
    {0x96, "size", Param::kInteger},
    {0x97, "name", Param::kText},
    {0x98, "filename", Param::kText},
    {0x99, "start", Param::kText},
    {0x9A, "start-info", Param::kText},
    {0x9B, "comment", Param::kText},
    {0x9C, "domain", Param::kText},
    {0x9D, "path", Param::kText},
};

const ParamRow* ParamOf(uint8_t code) {
  for (const ParamRow& p : kParams)
    if (p.code == code) return &p;
  return nullptr;
}

// One well-known parameter's text; false ends the parameter list.
bool ParamText(const ParamRow& p, Octets v, size_t* k, std::string* out) {
  uint64_t n;
  std::string text;
  switch (p.kind) {
    case Param::kText:
      if (!ReadText(v, k, &text)) return false;
      *out = "; " + std::string(p.label) + "=" + text;
      return true;
    case Param::kInteger:
      if (!ReadInteger(v, k, &n)) return false;
      *out = "; " + std::string(p.label) + "=" + Number(n);
      return true;
    case Param::kCharset:
      if (!ReadInteger(v, k, &n)) return false;
      *out = "; charset=" + std::string(CharsetName(n));
      return true;
    case Param::kVersion:
      // The version is a short integer written as major.minor, or else a text.
      if (*k < v.size() && At(v, *k) >= 0x80) {
        *out = "; version=" + Version(At(v, (*k)++));
        return true;
      }
      if (!ReadText(v, k, &text)) return false;
      *out = "; version=" + text;
      return true;
    case Param::kQ: {
      uint32_t q;
      if (!ReadUintVar(v, k, &q)) return false;
      *out = "; Q=0." + Number(q == 0 ? 0 : q <= 100 ? q - 1 : q - 100);
      return true;
    }
    case Param::kDate:
      if (!ReadInteger(v, k, &n)) return false;
      *out = "; " + std::string(p.label) + "=" + HttpDate(n);
      return true;
    case Param::kMedia:
      if (!MediaName(v, k, &text)) return false;
      *out = "; type=" + text;
      return true;
    case Param::kFlag:
      // Only presence matters: the value is consumed and "; secure" is written.
      if (!SkipValue(v, k)) return false;
      *out = "; secure";
      return true;
    case Param::kSkip:
      // Consumes the value and writes nothing.
      return SkipValue(v, k);
  }
  return false;
}

// Reads parameters from k to the end of the value. A code octet starts a well-known parameter;
// anything else starts a parameter named by text. The first value that cannot be read ends the
// list, and the pieces written before it are kept.
std::string Parameters(Octets v, size_t k) {
  std::string out;
  while (k < v.size()) {
    uint8_t b = At(v, k);
    std::string piece;
    if (b >= 0x80) {
      ++k;
      const ParamRow* p = ParamOf(b);
      if (p) {
        if (!ParamText(*p, v, &k, &piece)) break;
      } else if (!SkipValue(v, &k)) {
        break;
      }
    } else {
      std::string name, value;
      if (!ReadText(v, &k, &name)) break;
      bool text = IsTextStart(v, k);
      if (text ? !ReadText(v, &k, &value) : !SkipValue(v, &k)) break;
      // A text-named parameter is written only when its value is text; other values are consumed
      // silently.
      if (text) piece = "; " + name + "=" + value;
    }
    out += piece;
  }
  return out;
}

}  // namespace

// Unlisted numbers give "unknown", which then appears in the header text and in encoded words.
std::string_view CharsetName(uint64_t mib) {
  for (const auto& c : kCharsets)
    if (c.mib == mib) return c.name;
  return "unknown";
}

std::string_view ContentTypeName(uint8_t code) {
  // Codes above 0x46 are answered without asking the WSP table.
  if (code > 0x46) return "application/unknown";
  std::optional<std::string_view> name = wbxml::WellKnownContentTypeName(code);
  return name ? *name : "application/unknown";
}

// Builds a Q-style encoded word: "=?charset?Q?", then at most 99 octets of text, then "?=".
// Printable octets other than '=' (and 0x1B) are kept; everything else becomes =XX. Example:
// charset "utf-8" with text "a=b" gives "=?utf-8?Q?a=3Db?=". Spaces stay literal.
std::string EncodedWord(std::string_view charset, std::string_view text) {
  std::string out = "=?" + std::string(charset) + "?Q?";
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : text.substr(0, 99)) {
    auto c = static_cast<uint8_t>(ch);
    if (c == 0x1B || (c >= 32 && c <= 126 && c != '=')) {
      out += ch;
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + "?=";
}

std::string HttpDate(uint64_t seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Beyond year 9999 the text would no longer be a date anyone can read.
  constexpr uint64_t kLast = 253402300799ULL;
  // Example: 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
  time_t t = static_cast<time_t>(seconds > kLast ? kLast : seconds);
  struct tm g {};
  gmtime_r(&t, &g);
  char buf[64];
  // The modulo keeps both array indexes in range whatever gmtime_r leaves in g, which was zeroed
  // beforehand.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[g.tm_wday % 7],
                g.tm_mday, kMonths[g.tm_mon % 12], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
  return buf;
}

// Reads either a plain text string, or a value length followed by a charset integer and text.
// charset is cleared first, so an empty charset after success always means the plain form. For the
// encoded form *i advances by the whole value length, however much the text used.
bool ReadEncodedText(Octets o, size_t* i, std::string* charset, std::string* text) {
  if (*i >= o.size()) return false;
  charset->clear();
  if (IsTextStart(o, *i)) return ReadText(o, i, text);
  size_t length;
  if (!ReadValueLength(o, i, &length) || length == 0) return false;
  Octets v = o.substr(*i, length);
  size_t k = 0;
  uint64_t mib;
  if (!ReadInteger(v, &k, &mib)) return false;
  if (!ReadText(v, &k, text)) {
    // A text that fills the value without its NUL is still the text.
    if (k < v.size() && At(v, k) == 0x7F) ++k;
    text->assign(v.substr(k));
  }
  *charset = CharsetName(mib);
  *i += length;
  return true;
}

// Handles three forms: a short code, a text, or a value length followed by a media name and its
// parameters. A value length or media name that cannot be read gives an empty string.
std::string RenderContentType(Octets o, size_t i) {
  if (i >= o.size()) return {};
  uint8_t b = At(o, i);
  std::string out;
  if (b >= 0x80) return std::string(ContentTypeName(b & 0x7F));
  if (b >= 32) {
    ReadText(o, &i, &out);
    return out;
  }
  size_t length;
  if (!ReadValueLength(o, &i, &length)) return {};
  Octets v = o.substr(i, length);
  size_t k = 0;
  if (!MediaName(v, &k, &out)) return {};
  return out + Parameters(v, k);
}

// CR and LF in the value become spaces, so one header can never split into two lines. Example:
// label "Subject" with value "Hi\r\nX" gives "Subject: Hi  X\r\n".
std::string HeaderLine(std::string_view label, std::string_view value) {
  std::string line = std::string(label) + ": " + std::string(value);
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return line + "\r\n";
}

// A coded field without a row, or whose value fails to decode, writes nothing. The walk stops
// after Content-type because the body follows it.
std::string RenderHeaders(Octets block) {
  std::string out;
  size_t i = 0;
  Field f;
  while (NextField(block, &i, &f)) {
    std::string value;
    if (f.code == 0) {
      // Code 0 is an application header named by f.name; a value that is not text leaves the
      // line's value empty.
      if (IsTextStart(block, f.value)) ReadText(block, &f.value, &value);
      out += HeaderLine(f.name, value);
      continue;
    }
    const Row* row = RowOf(f.code);
    Octets field = block.substr(0, f.end);  // a value never reads past its field
    if (row && RowValue(*row, field, f.value, &value)) out += HeaderLine(row->label, value);
    if (f.code == kContentType) break;
  }
  return out;
}

}  // namespace kel::inbound::mms
