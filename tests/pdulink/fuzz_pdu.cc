// libFuzzer target for everything that reads bytes from a peer: the framer
// (fed in chunks whose sizes come from the input), the PDU decoder, the TLV
// walker, the option value decoder, the receive-side text converters and the
// server side's decoder of a client's submit and the client side's decoder of a
// deliver_sm or data_sm from an SMSC.
//
// Besides "no crash, no out-of-bounds read" (the build adds the address and
// undefined-behaviour sanitizers) it checks two properties: a PDU that
// decodes cleanly encodes again, and that encoding decodes to the same PDU;
// and nothing a client sends puts a line break into the texts the service
// writes to its message files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "charset/cp1252.h"
#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "pdulink/client_deliver_decoder.h"
#include "pdulink/client_submit_decoder.h"
#include "pdulink/codec.h"
#include "pdulink/framer.h"
#include "pdulink/options.h"
#include "pdulink/pdu_dump.h"
#include "pdulink/submit_check.h"

namespace {

using namespace kel::smpp;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void ReadOptions(const Pdu& pdu) {
  static const SmppOption kOptions[] = {
      ParseOptionEntry("s", "1,String"), ParseOptionEntry("i", "1,Integer"),
      ParseOptionEntry("h", "1,HexString"), ParseOptionEntry("o", "1,Octets")};
  for (const Tlv& tlv : pdu.tlvs) {
    for (const SmppOption& option : kOptions) {
      std::string text = DecodeOptionValue(option, tlv.value);
      Check(text.find(';') == std::string::npos);
    }
    (void)TlvInteger(tlv);
    (void)TlvCString(tlv);
  }
}

bool LookupFuzzOption(uint16_t tag, SmppOption* option) {
  static const char* const kTypes[] = {"1,String", "1,Integer", "1,HexString", "1,Octets"};
  *option = ParseOptionEntry("f", kTypes[tag % 4]);
  return tag % 5 != 0;
}

bool OneLine(std::string_view text) { return text.find_first_of("\r\n") == std::string::npos; }

void DecodeAsClientSubmit(std::string_view bytes) {
  ClientSubmitRules rules;
  rules.route_tlv = 0x1401;
  rules.body.gsm_pack = !bytes.empty() && (bytes.back() & 1);
  rules.lookup_option = LookupFuzzOption;
  (void)kel::smpp::CheckClientSubmit(bytes);
  ClientSubmit m = DecodeClientSubmit(bytes, rules);
  Check(OneLine(m.sender) && OneLine(m.recip) && OneLine(m.msg_id) && OneLine(m.extra_parms));
  Check(m.extra_parms.size() <= 250 && m.msg_id.size() <= 149);
}

// Every third id is known to the store.
bool FuzzLookup(std::string_view, std::string_view smsc_id, SubmittedMessage* found) {
  if (smsc_id.size() % 3 != 0) return false;
  found->gateway_id = "G";
  found->sender = "+1";
  found->recipient = "+2";
  return true;
}

void DecodeAsClientDeliver(std::string_view bytes) {
  ClientDeliverRules rules;
  rules.body.text_receipts = true;
  rules.body.gsm_pack_receive = !bytes.empty() && (bytes.back() & 2);
  rules.lookup = FuzzLookup;
  rules.lookup_option = LookupFuzzOption;
  ClientDeliver m = DecodeClientDeliver("SMPP - fuzz", bytes, rules);
  Check(OneLine(m.sender) && OneLine(m.recip) && OneLine(m.msg_id) && OneLine(m.extra_parms));
  Check(m.extra_parms.size() <= 250 && m.msg_id.size() <= 149);
}

void DecodeOne(std::string_view bytes) {
  DecodeAsClientSubmit(bytes);
  DecodeAsClientDeliver(bytes);
  Pdu pdu;
  DecodeStatus status = Decode(bytes, &pdu);
  (void)DescribePdu(pdu);
  Check(MaskSecrets(bytes).size() == bytes.size());
  ReadOptions(pdu);
  std::string_view body = pdu.Text(Field::kShortMessage);
  (void)kel::gsm::GsmToUtf8(body);
  (void)kel::gsm::Ucs2ToUtf8(body);
  (void)kel::gsm::Utf8FromCp1252(body);
  std::string septets;
  kel::gsm::UnpackSeptets(body, static_cast<unsigned>(body.size() % 7), &septets);
  if (status != DecodeStatus::kOk) return;

  std::string again;
  if (Encode(pdu, &again) != EncodeError::kNone) return;  // a 255-octet short_message
  Pdu second;
  Check(Decode(again, &second) == DecodeStatus::kOk);
  std::string third;
  Check(Encode(second, &third) == EncodeError::kNone);
  Check(third == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  DecodeOne(input);

  // The same bytes as a stream, split into chunks of 1 to 16 octets.
  PduFramer framer;
  size_t chunk = size ? (data[0] % 16) + 1 : 1;
  for (size_t pos = 0; pos < size;) {
    std::string_view piece = input.substr(pos, chunk);
    size_t consumed = 0;
    FrameOutcome outcome = framer.Feed(piece, &consumed);
    Check(consumed <= piece.size());
    if (outcome == FrameOutcome::kError) break;
    if (outcome == FrameOutcome::kComplete) {
      Check(framer.pdu().size() == framer.command_length());
      DecodeOne(framer.pdu());
    }
    if (outcome == FrameOutcome::kOversized) {
      Check(framer.pdu().size() == kHeaderLength);
      Check(framer.command_length() > kMaxPduLength);
    }
    if (consumed == 0 && outcome == FrameOutcome::kNeedMore) break;
    pos += consumed;
  }
  return 0;
}
