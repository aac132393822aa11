/*
 * Turns an OutgoingMessage into the fields of a 51 submit, and the fields of a received 52 or 53
 * frame into an IncomingMessage. SubmitFields checks the recipient, fills the sender and
 * notification fields, and decodes the hex header. It then picks a body form through TextBody or
 * BinaryBody and checks the size limit before writing MT, NB, Msg and XSer. DecodeIncoming goes
 * the other way: field count, sender, RPID and XSer first, then the body by MT, and the
 * notification fields only for notification frames.
 */
#include "bridges/emiwire/message.h"

#include <cstdio>
#include <optional>

#include "bridges/emiwire/operations.h"
#include "bridges/emiwire/text_fields.h"
#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/text.h"

namespace kel::emi {
namespace {

// The UCP error codes that SubmitFields returns; they match rows 2, 6 and 24 of the error text
// table.
constexpr int kSyntaxError = 2;
constexpr int kAdcInvalid = 6;
constexpr int kMessageTooLong = 24;
// IRA bodies are limited by character count, where each character is two hex digits of Msg. MT 4
// bodies are limited by header octets plus data octets against kMaxUserData.
constexpr size_t kMaxIraChars = 640;
constexpr size_t kMaxUserData = 140;  // octets of header and body together
constexpr size_t kMaxAddress = 64;    // what is passed on of a peer's address
constexpr const char* kOtoaAlpha = "5039";
constexpr const char* kOtoaInternational = "1139";

// One encoded body: the MT, NB as a bit count (empty for IRA), Msg as hex, and the DCS for XSer,
// which is nullopt for IRA.
struct Body {
  std::string mt;
  std::string nb;
  std::string msg;
  std::optional<uint8_t> xser_dcs;
};

std::string Decimal(size_t value, int width) {
  char text[16];
  snprintf(text, sizeof text, "%0*zu", width, value);
  return text;
}

bool AllDigits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits, optionally after "+", go into OAdC as they are. OTOA is set only for the "+" form, so
// plain digits leave it empty. Anything else, e.g. "Shop", is encoded as an alphanumeric address
// with OTOA 5039.
void PutSender(std::string_view sender, std::vector<std::string>* f) {
  if (sender.empty()) return;
  std::string_view digits = sender.starts_with('+') ? sender.substr(1) : sender;
  if (IsAddressDigits(digits)) {
    (*f)[f5x::kOAdC] = std::string(digits);
    if (sender.starts_with('+')) (*f)[f5x::kOTOA] = kOtoaInternational;
    return;
  }
  (*f)[f5x::kOAdC] = EncodeAlphaAddress(sender);
  (*f)[f5x::kOTOA] = kOtoaAlpha;
}

// Septets packed behind a header of `udh_octets`, as TMsg.
Body PackedBody(std::string_view septets, size_t udh_octets, uint8_t dcs) {
  // The phase follows from the header length. NB adds its fill bits to seven bits per septet: with
  // F fill bits and 10 septets, NB is F + 70, written as four digits.
  unsigned phase = gsm::FillPhase(udh_octets);
  Body b{"4", "", "", dcs};
  gsm::PackSeptetsHex(septets, phase, &b.msg);
  b.nb = Decimal(gsm::FillBits(phase) + 7 * septets.size(), 4);
  return b;
}

Body OctetBody(std::string_view octets, uint8_t dcs) {
  // Whole octets, eight bits each: 6 octets give NB 0048.
  return Body{"4", Decimal(octets.size() * 8, 4), HexEncode(octets), dcs};
}

// The body of a text message; nullopt never: every text has a form.
Body TextBody(const OutgoingMessage& m, size_t udh_octets) {
  // UCS-2 and other codings that are not the default alphabet are sent as octets; only
  // default-alphabet text is mapped to GSM septets.
  if (gsm::IsUcs2Coding(m.dcs)) return OctetBody(gsm::Utf8ToUcs2(m.data), m.dcs);
  if (!gsm::IsGsmDefaultCoding(m.dcs)) return OctetBody(m.data, m.dcs);
  std::string septets = gsm::GsmFromUtf8(m.data);
  // IRA is tried only for DCS 0 with no header, and only when the text survives the round trip
  // through GSM and into Latin-1. Otherwise the text is sent as packed septets.
  if (m.dcs == 0 && udh_octets == 0) {
    // IRA text when every character survives the SMSC's mapping back.
    if (std::optional<std::string> latin1 = Latin1FromUtf8(gsm::GsmToUtf8(septets)))
      return Body{"3", "", IraHex(*latin1), std::nullopt};
  }
  return PackedBody(septets, udh_octets, m.dcs);
}

// nullopt: the hex is malformed.
std::optional<Body> BinaryBody(const OutgoingMessage& m, size_t udh_octets) {
  std::optional<std::string> octets = HexDecode(m.data);
  if (!octets) return std::nullopt;
  // For default-alphabet binary data the octets are sent as given, but NB is recounted as fill
  // bits plus 7 per septet that the octets unpack to, not 8 per octet.
  if (!gsm::IsGsmDefaultCoding(m.dcs)) return OctetBody(*octets, m.dcs);
  unsigned phase = gsm::FillPhase(udh_octets);
  std::string septets;
  size_t count = gsm::UnpackSeptets(*octets, phase, &septets);
  Body b = OctetBody(*octets, m.dcs);
  b.nb = Decimal(gsm::FillBits(phase) + 7 * count, 4);
  return b;
}

std::string Cut(std::string_view text, size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

// An empty RPID means PID 0; more than four characters or any non-digit is malformed. The value is
// cut to its low octet, so "0539" gives 27.
std::optional<uint8_t> ReadPid(std::string_view rpid) {
  if (rpid.empty()) return uint8_t{0};
  if (rpid.size() > 4 || !AllDigits(rpid)) return std::nullopt;
  return static_cast<uint8_t>(ParseLeadingUInt(rpid) & 0xFF);
}

bool ReadSender(const Frame& frame, IncomingMessage* out) {
  const std::string& oadc = frame.Field(f5x::kOAdC);
  const std::string& otoa = frame.Field(f5x::kOTOA);
  if (otoa == kOtoaAlpha) {
    std::optional<std::string> name = DecodeAlphaAddress(oadc);
    if (!name) return false;
    out->sender = *name;
    return true;
  }
  // Numeric senders keep at most 64 characters, with "+" put back for the international OTOA.
  out->sender = (otoa == kOtoaInternational ? "+" : "") + Cut(oadc, kMaxAddress);
  return true;
}

// Msg by MT into data/binary; false when malformed.
bool ReadBody(const Frame& frame, IncomingMessage* out, std::string* why) {
  const std::string& mt = frame.Field(f5x::kMT);
  const std::string& msg = frame.Field(f5x::kMsg);
  // udh is hex, so its octet count is half its length.
  size_t udh_octets = out->udh.size() / 2;
  if (mt == "2") {
    if (!AllDigits(msg)) return (*why = "numeric message with non-digits", false);
    out->data = msg;
    return true;
  }
  if (mt == "3") {
    std::optional<std::string> octets = IraOctets(msg);
    if (!octets) return (*why = "IRA text is not hex", false);
    std::string text = Utf8FromLatin1(*octets);
    if (udh_octets == 0) {
      out->data = text;
      return true;
    }
    // With a header present, IRA text is repacked as septets behind the header's fill bits and
    // passed on as hex with binary set.
    gsm::PackSeptetsHex(gsm::GsmFromUtf8(text), gsm::FillPhase(udh_octets), &out->data);
    out->binary = true;
    return true;
  }
  if (mt != "4") return (*why = "message type " + mt + " not supported", false);
  std::optional<std::string> octets = IraOctets(msg);
  const std::string& nb = frame.Field(f5x::kNB);
  if (!octets || nb.size() > 5 || !AllDigits(nb))
    return (*why = "transparent data or its bit count is malformed", false);
  // An empty NB means every octet counts, and an NB larger than the data is refused.
  // Default-alphabet data without a header unpacks bits/7 septets, e.g. NB 70 gives 10.
  size_t bits = nb.empty() ? octets->size() * 8 : ParseLeadingUInt(nb);
  if (bits > octets->size() * 8) return (*why = "NB exceeds the data", false);
  if (udh_octets == 0 && gsm::IsGsmDefaultCoding(out->dcs)) {
    std::string septets;
    gsm::UnpackSeptets(*octets, 0, &septets, bits / 7);
    out->data = gsm::GsmToUtf8(septets);
    return true;
  }
  out->data = HexEncode(*octets);
  out->binary = true;
  return true;
}

bool ReadNotification(const Frame& frame, IncomingMessage* out, std::string* why) {
  const std::string& dst = frame.Field(f5x::kDst);
  out->flags = kFlagIsReceipt;
  // Only 0, 1 or 2 are accepted; 0 adds no state flag, so kFlagIsReceipt alone means delivered.
  if (dst == "1")
    out->flags |= kFlagReceiptBuffered;
  else if (dst == "2")
    out->flags |= kFlagReceiptFailed;
  else if (dst != "0")
    return (*why = "delivery status '" + dst + "'", false);
  const std::string& scts = frame.Field(f5x::kSCTS);
  if (scts.empty()) return (*why = "notification without SCTS", false);
  // Built from OAdC and SCTS in the same "<recipient>:<SCTS>" form that MessageReference gives for
  // a submit's acknowledgement.
  out->smsc_id = MessageReference(frame.Field(f5x::kOAdC), scts);
  return true;
}

}  // namespace

std::string MessageReference(std::string_view recipient, std::string_view scts) {
  // Both parts are capped: the recipient at 64 characters and SCTS at 12.
  return Cut(recipient, kMaxAddress) + ":" + Cut(scts, 12);
}

int SubmitFields(const OutgoingMessage& m, std::vector<std::string>* fields, std::string* why) {
  std::vector<std::string>& f = *fields;
  // Every field starts empty, so only the fields set below carry a value.
  f.assign(f5x::kCount, "");
  std::string_view recipient = m.recipient.starts_with('+') ? m.recipient.substr(1) : m.recipient;
  if (!IsAddressDigits(recipient)) {
    *why = "recipient is not 1-16 digits";
    return kAdcInvalid;
  }
  f[f5x::kAdC] = std::string(recipient);
  PutSender(m.sender, &f);
  if (m.flags & (kFlagReceiptRequested | kFlagReceiptOnFailure)) {
    f[f5x::kNRq] = "1";
    // A requested receipt sets NT 3; failure-only sets 2; with both flags set, 3 wins.
    f[f5x::kNT] = (m.flags & kFlagReceiptRequested) ? "3" : "2";  // delivered + failed, failed
    f[f5x::kNPID] = "0539";
  }
  if (m.pid != 0) f[f5x::kRPID] = Decimal(m.pid, 4);
  std::optional<std::string> udh = HexDecode(m.udh);
  if (!udh) {
    *why = "user data header is not hex";
    return kSyntaxError;
  }
  std::optional<Body> body =
      m.binary ? BinaryBody(m, udh->size()) : std::optional<Body>(TextBody(m, udh->size()));
  if (!body) {
    *why = "binary data is not hex";
    return kSyntaxError;
  }
  // A 150-octet binary body, or a 20-octet header with 121 octets of data, exceeds 140 and returns
  // 24.
  bool too_long = body->mt == "3" ? body->msg.size() / 2 > kMaxIraChars
                                  : udh->size() + body->msg.size() / 2 > kMaxUserData;
  if (too_long) {
    *why = "message longer than one short message";
    return kMessageTooLong;
  }
  f[f5x::kMT] = body->mt;
  f[f5x::kNB] = body->nb;
  f[f5x::kMsg] = body->msg;
  f[f5x::kXSer] = EncodeXSer(m.udh, body->xser_dcs);
  return 0;
}

bool DecodeIncoming(const Frame& frame, IncomingMessage* out, std::string* why) {
  *out = IncomingMessage{};
  if (frame.fields.size() != f5x::kCount) return (*why = "wrong field count", false);
  out->recipient = Cut(frame.Field(f5x::kAdC), kMaxAddress);
  if (!ReadSender(frame, out)) return (*why = "alphanumeric originator is malformed", false);
  std::optional<uint8_t> pid = ReadPid(frame.Field(f5x::kRPID));
  std::optional<XSerItems> xser = DecodeXSer(frame.Field(f5x::kXSer));
  if (!pid || !xser) return (*why = "RPID or XSer is malformed", false);
  out->pid = *pid;
  out->udh = xser->udh_hex;
  // A DCS from XSer takes precedence; otherwise DCs "1" is read as 0x04 and anything else as 0.
  out->dcs = xser->dcs ? *xser->dcs : (frame.Field(f5x::kDCs) == "1" ? 0x04 : 0x00);
  if (!ReadBody(frame, out, why)) return false;
  // The body is decoded for notifications too, and the receipt state and reference are added after
  // it.
  if (frame.ot == kOtNotification) return ReadNotification(frame, out, why);
  return true;
}

}  // namespace kel::emi
