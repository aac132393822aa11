/*
 * Builds the single binary body of a message-waiting indication. IndicationOf maps the VoiceMail
 * value to a DCS and an indication type, and PlanVoiceMail adds the count, the UDH and any text.
 */
#include "service/http/send/voice_mail.h"

#include <algorithm>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/text.h"

namespace kel::http {
namespace {

constexpr size_t kGsmSeptetsMax = 140;
constexpr size_t kUcs2CharsMax = 60;
constexpr uint8_t kStoreGsm = 0x10;   // DCS group 1101: store the message, GSM 7-bit
constexpr uint8_t kStoreUcs2 = 0x20;  // DCS group 1110: store the message, UCS-2
constexpr uint8_t kActive = 0x08;

struct Indicator {
  std::string_view on;
  std::string_view off;
  uint8_t dcs;  // inactive; active adds kActive
  uint8_t type;
};
constexpr Indicator kIndicators[] = {
    {"FaxOn", "FaxOff", 0xC1, 0x01},
    {"EMailOn", "EMailOff", 0xC2, 0x02},
    {"OtherOn", "OtherOff", 0xC3, 0x03},
    {"VideoOn", "VideoOff", 0xC3, 0x07},
};

struct Indication {
  uint8_t dcs;
  uint8_t type;
  bool active;
};

Indication IndicationOf(std::string_view value) {
  // Listed names are checked before ParseBool, so "FaxOn" never counts as a plain true; an
  // unlisted value falls back to ParseBool with type 00.
  for (const Indicator& i : kIndicators) {
    if (EqualsNoCase(value, i.on)) return {static_cast<uint8_t>(i.dcs | kActive), i.type, true};
    if (EqualsNoCase(value, i.off)) return {i.dcs, i.type, false};
  }
  bool active = ParseBool(value);
  return {static_cast<uint8_t>(active ? 0xC8 : 0xC0), 0x00, active};
}

}  // namespace

queue::MessagePlan PlanVoiceMail(const Params& p, const SendRequest& q) {
  Indication ind = IndicationOf(p.Value("VoiceMail", 1023));
  unsigned count = 0;
  if (ind.active) {
    count = ParseLeadingUInt(p.Value("VoiceMailMessageCount", 1023));
    // For example, "0" or an absent count gives 1, and "300" gives 255.
    count = count == 0 ? 1 : std::min(count, 255u);
  }
  MessageContent body;
  body.binary = true;
  // For FaxOn with count 3: the DCS is 0xC9 and the UDH is "0401020103", five octets.
  body.udh = "040102" + HexOctet(ind.type) + HexOctet(count);
  body.dcs = ind.dcs;
  std::string_view text = q.binary ? std::string_view() : std::string_view(q.text);
  if (!text.empty() && queue::NeedsUnicode(text)) {
    body.data = HexEncode(gsm::Utf8ToUcs2(text, kUcs2CharsMax));
    body.dcs |= kStoreUcs2;
  } else if (!text.empty()) {
    // The fill phase comes from the header's octet length (five in the example) so the septets
    // start on a septet boundary after the UDH; the DCS 0xC9 then becomes 0xD9.
    gsm::PackSeptetsHex(gsm::GsmFromUtf8(text, kGsmSeptetsMax), gsm::FillPhase(body.udh.size() / 2),
                        &body.data);
    body.dcs |= kStoreGsm;
  }
  queue::MessagePlan plan;
  plan.kind = "VoiceMail";
  plan.bodies.push_back(std::move(body));
  return plan;
}

}  // namespace kel::http
