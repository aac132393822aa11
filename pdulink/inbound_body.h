// The body of a received message (a client's submit_sm or data_sm on the
// server side; deliver_sm and data_sm on the client side) as the gateway
// carries it: the user data header as hex, and the text as UTF-8 or the
// octets as hex.
//
// Where the sender put port and concatenation information in TLVs instead
// of a header, a header is built from them (ports 05 04, then concatenation
// 00 03 with an 8-bit reference or 08 04 with a 16-bit one), so every
// message with a header reaches the service in one form. A default-alphabet
// text behind a header travels on as packed septets (hex, binary 1) at the
// header's fill phase; without a header it becomes UTF-8 text. The rules
// that differ per link (packed GSM, NullRemap, text receipts) come from the
// caller.
//
// Pure functions over views of the received PDU: nothing here reads outside
// the body it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pdulink/pdu.h"
#include "pdulink/pdulink.h"
#include "pdulink/tlv.h"

namespace kel::smpp {

struct InboundBodyRules {
  bool gsm_pack_receive = false;      // GSMPackReceive: dcs 0 without header is packed
  bool gsm_pack = false;              // GSMPack: dcs 0 with octets >= 0x80 is packed
  std::optional<uint8_t> null_remap;  // NullRemap: the octet standing for GSM 0x00
  bool text_receipts = false;         // "id:... dlvrd:" texts in 8-bit bodies are receipts
};

// Port and concatenation TLVs of the PDU.
struct InboundAddressing {
  uint16_t destination_port = 0;
  uint16_t originator_port = 0;
  uint16_t reference = 0;
  uint8_t total = 0;
  uint8_t sequence = 0;

  bool HasPorts() const { return destination_port != 0 || originator_port != 0; }
  bool HasConcatenation() const { return total != 0 && sequence != 0; }
};

// source_port and destination_port (2 octets), sar_msg_ref_num (2, or 1),
// sar_total_segments and sar_segment_seqnum (1); other lengths are ignored.
InboundAddressing ReadAddressingTlvs(std::span<const Tlv> tlvs);

// The fields every received message starts with, as the callbacks carry
// them: addresses with "+" for TON 1 (control characters as blanks), pid (0
// for data_sm), the flags of esm_class and registered_delivery, data_coding
// with 1 -> 0 and 2 -> 4.
struct InboundEnvelope {
  bool data_sm = false;
  std::string sender;
  std::string recip;
  uint8_t pid = 0;
  uint8_t esm_class = 0;
  uint8_t dcs = 0;
  SMPPMessageFlags flags = 0;
};
InboundEnvelope ReadInboundEnvelope(const Pdu& pdu);

// A received message as the receive callbacks take it.
struct DecodedMessage {
  std::string sender;
  std::string recip;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string udh;
  std::string msg;
  SMPPMessageFlags flags = 0;
  bool binary = false;
  std::string msg_id;
  std::string extra_parms;

  // Takes the addresses, pid and flags of the envelope.
  void TakeEnvelope(InboundEnvelope&& envelope) {
    sender = std::move(envelope.sender);
    recip = std::move(envelope.recip);
    pid = envelope.pid;
    flags = envelope.flags;
  }
};

// short_message, or the first message_payload when sm_length is 0.
std::string_view BodyOctets(const Pdu& pdu);

struct InboundBody {
  uint8_t dcs = 0;  // 3 (Windows-1252) becomes 0 once converted; a text receipt 0
  std::string udh;  // hex, UDHL first; empty when none
  std::string msg;  // UTF-8 text, or hex when binary
  bool binary = false;
  bool text_receipt = false;  // an 8-bit body recognised as a receipt text
};

// dcs is the received data_coding already normalised (1 -> 0, 2 -> 4);
// has_udh is esm_class bit 0x40.
InboundBody DecodeInboundBody(uint8_t dcs, bool has_udh, std::string_view body,
                              const InboundAddressing& addressing, const InboundBodyRules& rules);

// The header built from TLV addressing (empty when there is none).
std::string AddressingHeader(const InboundAddressing& addressing);

}  // namespace kel::smpp
