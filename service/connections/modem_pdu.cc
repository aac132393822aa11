/*
 * Builds SMS-SUBMIT PDUs as hex for a modem in PDU mode, and decodes received SMS-DELIVER and
 * SMS-STATUS-REPORT PDUs from hex. BuildSubmitPdu writes the first octet, reference, destination,
 * PID, DCS, an optional relative validity and the user data. The user data comes from TextUserData
 * or BinaryUserData. It then puts the service-centre address in front unless that part is
 * excluded. DecodeReceivedPdu turns the hex into octets and walks them with a bounds-checked
 * Reader: service centre first, then the first octet picks ReadDeliver or ReadStatusReport. Any
 * short read makes the result kTruncated, and DecodePduTime turns a 7-octet time stamp into
 * calendar fields.
 */
#include "service/connections/modem_pdu.h"

#include <algorithm>
#include <atomic>

#include "charset/dcs.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/text.h"

namespace kel::connections {
namespace {

// Limits how much of a received PDU is decoded: DecodeReceivedPdu reads at most twice this many
// hex characters.
constexpr size_t kMaxPduOctets = 1024;
// Type-of-address octets: 0x91 is written when the number starts with '+' and 0x81 otherwise; when
// decoding, only 0x91 gains a '+' prefix.
constexpr uint8_t kInternational = 0x91;
constexpr uint8_t kUnknownType = 0x81;
constexpr unsigned kMaxMinutesRule = 143;  // relative values above mean half hours

// Keeps only ASCII digits, so '+', blanks and dashes vanish; text with no digits gives an empty
// string, which EncodeAddress turns into "00".
std::string DigitsOf(std::string_view number) {
  std::string digits;
  for (char c : number)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits;
}

// Swaps each digit pair into semi-octet order and pads an odd last digit with F: "12345" becomes
// "2143F5".
std::string SwappedDigits(const std::string& digits) {
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(i + 1 < digits.size() ? digits[i + 1] : 'F');
    out.push_back(digits[i]);
  }
  return out;
}

// Masks the length down to even, so a trailing odd hex digit is never decoded.
std::string OctetsOfHex(std::string_view hex) {
  std::string out;
  gsm::AppendHexDecoded(hex.substr(0, hex.size() & ~size_t{1}), &out);
  return out;
}

std::string HexOf(std::string_view octets) {
  std::string out;
  gsm::AppendHex(octets, &out);
  return out;
}

// The value for the user-data length octet and the octets that follow it, header first.
struct UserData {
  unsigned length = 0;  // septets or octets, as the length octet says
  std::string octets;
};

// A text body behind an optional header: GSM septets at the header's fill
// phase, UCS-2 units, or the text's own octets.
UserData TextUserData(const SubmitFields& f, const std::string& header) {
  UserData ud;
  ud.octets = header;
  if (gsm::IsGsmDefaultCoding(f.dcs)) {
    std::string septets = gsm::GsmFromUtf8(f.data);
    // The header's octet count chooses the bit phase at which the septets start packing after the
    // header octets.
    gsm::PackSeptets(septets, gsm::FillPhase(header.size()), &ud.octets);
    // The header is counted in septets, rounded up: a 6-octet header is (48 + 6) / 7 = 7 septets,
    // so 10 text septets give a length of 17.
    ud.length = static_cast<unsigned>((header.size() * 8 + 6) / 7 + septets.size());
    return ud;
  }
  // UCS-2 codings convert the UTF-8 text and any other coding copies its bytes; the length then
  // counts octets, header included.
  ud.octets += gsm::IsUcs2Coding(f.dcs) ? gsm::Utf8ToUcs2(f.data) : std::string(f.data);
  ud.length = static_cast<unsigned>(ud.octets.size());
  return ud;
}

// A binary body is sent as given; with a 7-bit coding its length counts the
// septets the octets hold.
UserData BinaryUserData(const SubmitFields& f, const std::string& header) {
  UserData ud;
  ud.octets = header + OctetsOfHex(f.data);
  size_t count = ud.octets.size();
  // Octet codings, and 7-bit data with nothing in it, report the plain octet count.
  if (!gsm::IsGsmDefaultCoding(f.dcs) || count == 0) {
    ud.length = static_cast<unsigned>(count);
    return ud;
  }
  // A header with no data is padded with a zero octet when count % 7 is over 1, then counted in
  // septets: a 6-octet header becomes 7 octets and a length of 8.
  if (!header.empty() && count == header.size()) {
    if (count % 7 > 1) {
      ud.octets.push_back('\0');
      ++count;
    }
    ud.length = static_cast<unsigned>(count * 8 / 7);
    return ud;
  }
  // Otherwise the whole septets in the octets are counted; when that is a multiple of 8 and the
  // last octet is 0 or 1, one septet is dropped: 7 octets give 8 septets, or 7 if the last octet
  // is 0x00 or 0x01.
  size_t septets = count * 8 / 7;
  uint8_t last = static_cast<uint8_t>(ud.octets.back());
  if (septets % 8 == 0 && last <= 1) --septets;
  ud.length = static_cast<unsigned>(septets);
  return ud;
}

// The digits of a semi-octet address, up to `digits` of them or the F filler.
std::string DecodeDigits(std::string_view octets, size_t digits) {
  // Nibbles 0 to 9 are digits, 0xA is '*', 0xB is '#', 0xC to 0xE are 'a' to 'c'; 0xF ends the
  // address as filler.
  static constexpr char kNibble[] = "0123456789*#abc";
  std::string out;
  // The low nibble comes first in each octet; the loop also ends when the octets run out before
  // `digits` nibbles.
  for (size_t i = 0; i < digits && i / 2 < octets.size(); ++i) {
    uint8_t o = static_cast<uint8_t>(octets[i / 2]);
    uint8_t nibble = i % 2 == 0 ? (o & 0x0F) : (o >> 4);
    if (nibble == 0x0F) break;
    out.push_back(kNibble[nibble]);
  }
  return out;
}

// Reads the fields of a received PDU front to back; every read checks what
// is left first. The octets belong to the caller.
class Reader {
 public:
  explicit Reader(std::string_view octets) : b_(octets) {}
  bool ok() const { return ok_; }
  size_t left() const { return b_.size() - at_; }
  // On a short read this returns 0 and marks the Reader failed without moving; a later read that
  // fits still succeeds, so callers check ok() after a group of reads.
  uint8_t Octet() {
    if (left() < 1) return Fail();
    return static_cast<uint8_t>(b_[at_++]);
  }
  // A short Take returns "" and leaves the position where it was.
  std::string Take(size_t n) {
    if (left() < n) {
      Fail();
      return "";
    }
    std::string out(b_.substr(at_, n));
    at_ += n;
    return out;
  }
  // Reads from the start of the octets, not from the current position, and gives 0 past the end
  // without failing.
  uint8_t Peek(size_t offset) const {
    return offset < b_.size() ? static_cast<uint8_t>(b_[offset]) : 0;
  }
  // Moves to an absolute position; ReadServiceCentre uses it to rewind to 0.
  void Seek(size_t at) { at_ = at; }
  // A sender or recipient: length in semi-octets, type, digits or packed text.
  std::string Address(bool alpha_length_in_octets) {
    // The length counts semi-octets, so a digit address takes (length + 1) / 2 octets: 11 digits
    // take 6.
    size_t length = Octet();
    uint8_t type = Octet();
    // An address is alphanumeric when all the bits of 0xD0 are set in its type; only then can the
    // option make the length an octet count.
    bool alpha = (type & 0xD0) == 0xD0;
    size_t octets = alpha && alpha_length_in_octets ? length : (length + 1) / 2;
    std::string body = Take(octets);
    if (!ok_) return "";
    if (alpha) {
      std::string septets;
      // As many whole septets as the octets hold are unpacked from bit 0: 6 octets give 6 * 8 / 7
      // = 6 characters.
      gsm::UnpackSeptets(body, 0, &septets, octets * 8 / 7);
      return gsm::GsmToUtf8(septets);
    }
    std::string digits = DecodeDigits(body, length);
    return type == kInternational ? "+" + digits : digits;
  }

 private:
  uint8_t Fail() {
    ok_ = false;
    return 0;
  }
  std::string_view b_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The service-centre field; false when it is taken to be missing (a status
// report written without one).
bool ReadServiceCentre(Reader& r, const DecodeOptions& options, std::string* smsc) {
  // This length counts octets, type included; 0 means no address, and the function returns true
  // with smsc left empty.
  size_t length = r.Octet();
  std::string body = r.Take(length);
  if (length == 0 || !r.ok()) return r.ok();
  uint8_t type = static_cast<uint8_t>(body[0]);
  // (length - 1) * 2 nibbles cover every digit octet after the type; an F filler ends it earlier.
  std::string digits = DecodeDigits(std::string_view(body).substr(1), (length - 1) * 2);
  bool non_digit =
      std::any_of(digits.begin(), digits.end(), [](char c) { return c < '0' || c > '9'; });
  // A non-digit in the address hints that the first octet was not a length. If offset 0 has
  // status-report type bits and offset 3, where such a report keeps its recipient type, has 0x80
  // under mask 0xE0, reading starts again from offset 0.
  if (options.check_invalid_status_report && non_digit && (r.Peek(3) & 0xE0) == 0x80 &&
      (r.Peek(0) & 0x03) == 0x02) {
    r.Seek(0);
    return false;
  }
  *smsc = type == kInternational ? "+" + digits : digits;
  return true;
}

// After the first octet: sender, PID, DCS, a 7-octet time stamp that is skipped, UDL, then user
// data.
void ReadDeliver(Reader& r, const DecodeOptions& options, ReceivedPdu* p) {
  p->sender = r.Address(options.alpha_sender_length_in_octets);
  p->pid = r.Octet();
  p->dcs = r.Octet();
  (void)r.Take(7);
  size_t udl = r.Octet();
  bool gsm = gsm::IsGsmDefaultCoding(p->dcs);
  // For 7-bit data UDL counts septets, so ceil(udl * 7 / 8) octets are read: 160 septets take 140
  // octets.
  size_t octets = gsm ? (udl * 7 + 7) / 8 : udl;
  std::string ud = r.Take(octets);
  if (!r.ok()) return;
  // With header bit 0x40 the first user-data octet gives the header length; the header and the
  // rest are both returned as hex and flagged binary, even for 7-bit codings.
  if (p->first_octet & 0x40) {
    size_t header = ud.empty() ? 0 : 1 + static_cast<uint8_t>(ud[0]);
    if (header > ud.size()) {
      r.Take(SIZE_MAX);  // marks the PDU short
      return;
    }
    p->udh = HexOf(std::string_view(ud).substr(0, header));
    p->data = HexOf(std::string_view(ud).substr(header));
    p->binary = true;
  } else if (gsm) {
    std::string septets;
    // Unpacking exactly udl septets keeps trailing fill bits from becoming a character.
    gsm::UnpackSeptets(ud, 0, &septets, udl);
    p->data = gsm::GsmToUtf8(septets);
  } else {
    p->data = HexOf(ud);
    p->binary = true;
  }
}

// Reference, recipient, then both 7-octet stamps kept as hex for DecodePduTime; a short read
// leaves those stamps empty, and the caller types the PDU kTruncated.
void ReadStatusReport(Reader& r, const DecodeOptions& options, ReceivedPdu* p) {
  p->reference = r.Octet();
  p->recipient = r.Address(options.alpha_sender_length_in_octets);
  p->submitted = HexOf(r.Take(7));
  p->reported = HexOf(r.Take(7));
  p->status = r.Octet();
}

// Semi-octet decimal with the low nibble as tens: octet 0x52 reads as 25.
int Bcd(uint8_t octet) { return (octet & 0x0F) * 10 + (octet >> 4); }

}  // namespace

// Reads a leading number, taking no more digits once it reaches 100000, skips blanks, and maps the
// unit letter to a relative validity octet.
std::optional<uint8_t> RelativeValidity(std::string_view v) {
  size_t at = 0;
  unsigned n = 0;
  while (at < v.size() && v[at] >= '0' && v[at] <= '9' && n < 100000) n = n * 10 + (v[at++] - '0');
  if (at == 0) return std::nullopt;
  while (at < v.size() && v[at] == ' ') ++at;
  // OR-ing 0x20 makes 'D', 'H' and 'M' match as well.
  char unit = at < v.size() ? static_cast<char>(v[at] | 0x20) : '\0';
  // Days give 166 + d, capped at 30 days (196).
  auto days = [](unsigned d) { return static_cast<uint8_t>(std::min(d, 30u) + 166); };
  // Under 12 hours: five-minute steps rounded up (3 h gives 36); 12 to 24 hours: 2h + 119 (24 h
  // gives 167); longer rounds up to whole days (25 h gives 2 days, 168).
  auto hours = [&](unsigned h) {
    if (h < 12) return static_cast<uint8_t>((60 * h + 4) / 5);
    if (h <= 24) return static_cast<uint8_t>(2 * h + 119);
    return days((h + 23) / 24);
  };
  switch (unit) {
    case 'd':
      return days(n);
    case 'h':
      return hours(n);
    // Minutes round up to five-minute steps (90 gives 18); 720 minutes would be 144 steps, so it
    // becomes 12 hours, giving 143.
    case 'm':
      // Beyond the five-minute steps the value would read as half hours.
      if ((n + 4) / 5 > kMaxMinutesRule) return hours((n + 59) / 60);
      return static_cast<uint8_t>((n + 4) / 5);
    // Any other letter, or none, means no validity; BuildSubmitPdu then leaves out both the octet
    // and flag 0x10.
    default:
      return std::nullopt;
  }
}

// The digits come from the whole text, but the type comes only from a leading '+'. For the service
// centre the length counts octets with the type: 10 digits give 1 + 5 = 6. As a destination the
// length is the digit count, 10.
std::string EncodeAddress(std::string_view number, bool service_centre) {
  std::string digits = DigitsOf(number);
  if (digits.empty()) return "00";
  bool international = !number.empty() && number.front() == '+';
  std::string type = HexOctet(international ? kInternational : kUnknownType);
  size_t count = service_centre ? 1 + (digits.size() + 1) / 2 : digits.size();
  return HexOctet(static_cast<unsigned>(count)) + type + SwappedDigits(digits);
}

// One counter shared by every caller; masking with 0xFF wraps it, and a 0 result is skipped by
// counting again, so values run 1 to 255 and then start over at 1.
uint8_t NextMessageReference() {
  static std::atomic<unsigned> counter{0};
  unsigned value;
  do value = ++counter & 0xFF;
  while (value == 0);
  return static_cast<uint8_t>(value);
}

SubmitPdu BuildSubmitPdu(const SubmitFields& f) {
  // The header is decoded once and passed to either user-data builder; its presence sets flag
  // 0x40.
  std::string header = OctetsOfHex(f.udh);
  std::optional<uint8_t> validity = RelativeValidity(f.validity);
  unsigned first = 0x01;
  if (!header.empty()) first |= 0x40;
  if (f.status_report) first |= 0x20;
  if (validity) first |= 0x10;
  if (f.reply_path) first |= 0x80;
  std::string tpdu = HexOctet(first) + HexOctet(f.message_reference) +
                     EncodeAddress(f.recipient, false) + HexOctet(f.pid) + HexOctet(f.dcs);
  if (validity) tpdu += HexOctet(*validity);
  UserData ud = f.binary ? BinaryUserData(f, header) : TextUserData(f, header);
  // Only the length octet is capped at 255; the octets themselves are written in full.
  tpdu += HexOctet(std::min(ud.length, 255u)) + HexOf(ud.octets);
  SubmitPdu pdu;
  // Counted before the service-centre part is added, so it does not depend on exclude_smsc.
  pdu.length = static_cast<unsigned>(tpdu.size() / 2);
  pdu.hex = f.exclude_smsc ? tpdu : EncodeAddress(f.smsc, true) + tpdu;
  return pdu;
}

ReceivedPdu DecodeReceivedPdu(std::string_view hex, const DecodeOptions& options) {
  ReceivedPdu p;
  // Hex past 2 * kMaxPduOctets characters is ignored.
  const std::string octets = OctetsOfHex(hex.substr(0, std::min(hex.size(), 2 * kMaxPduOctets)));
  Reader r(octets);
  (void)ReadServiceCentre(r, options, &p.smsc);
  p.first_octet = r.Octet();
  // Low two bits of the first octet: 0 is SMS-DELIVER, 2 is SMS-STATUS-REPORT, and 1 and 3 are
  // only marked kOther.
  switch (p.first_octet & 0x03) {
    case 0:
      p.type = PduType::kDeliver;
      ReadDeliver(r, options, &p);
      break;
    case 2:
      p.type = PduType::kStatusReport;
      ReadStatusReport(r, options, &p);
      break;
    default:
      p.type = PduType::kOther;
  }
  // A short read anywhere overrides the type, and the fields already filled are left as they are.
  if (!r.ok()) p.type = PduType::kTruncated;
  return p;
}

// Fewer than 7 octets give an all-zero PduTime; a two-digit year above 79 gets 1900 added and the
// rest get 2000.
PduTime DecodePduTime(std::string_view hex14) {
  std::string o = OctetsOfHex(hex14);
  PduTime t;
  if (o.size() < 7) return t;
  auto at = [&](int i) { return static_cast<uint8_t>(o[i]); };
  int yy = Bcd(at(0));
  t.year = yy > 79 ? 1900 + yy : 2000 + yy;
  t.month = Bcd(at(1));
  t.day = Bcd(at(2));
  t.hour = Bcd(at(3));
  t.minute = Bcd(at(4));
  t.second = Bcd(at(5));
  // Bit 3 of the zone octet is the sign, the low three bits are tens and the high nibble units:
  // 0x4A gives -24 quarter hours.
  int zone = (at(6) & 0x07) * 10 + (at(6) >> 4);
  t.zone_quarters = (at(6) & 0x08) ? -zone : zone;
  return t;
}

}  // namespace kel::connections
