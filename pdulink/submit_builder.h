// The PDU of one outbound message: submit_sm, or data_sm for a WAP datagram.
//
// A pure function of the message, the connection's settings (read by the
// caller, submit_settings.h) and the few values that come from elsewhere
// (option TLVs from [SMPPOptions], the user message reference). It chooses
// the form, first match wins:
//
//   kWapDatagram  WDPAdaptation on (or ServiceType=WAP), a header with ports
//                 and nothing else: data_sm, ports and concatenation as
//                 TLVs, the body in message_payload, the header not sent;
//   kTlv          UseTLV on and the header has ports or concatenation: those
//                 as TLVs, any other elements and the body in message_payload;
//   kBinary       a binary body (or any header), sent as given: header and
//                 body in short_message below 141 octets, else in
//                 message_payload;
//   kSeptets      a packed GSM body with LongSMSAlt on: unpacked, one septet
//                 per octet, short_message below 161, else message_payload;
//   kText         UTF-8 text: GSM septets (packed with GSMPack, or
//                 Windows-1252 for SMSCCharset iso-8859-1), short_message
//                 below 141 packed octets / 161 characters, else
//                 message_payload.
//
// Then the receipt TLVs (kBinary, kSeptets, kText, for a message that is a
// receipt), the named options, the user message reference and callback_num.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charset/message_content.h"
#include "pdulink/options_cache.h"
#include "pdulink/pdu.h"
#include "pdulink/pdulink.h"
#include "pdulink/submit_settings.h"
#include "pdulink/udh_summary.h"

namespace kel::smpp {

struct OutboundMessage {
  std::string_view sender;
  std::string_view recipient;
  // A header makes the message binary. The ambiguous-length rule of the
  // kBinary form may rewrite the last octet of hex data: the rewritten data
  // comes back in BuiltSubmit::rewritten_data.
  ContentView content;
  SMPPMessageFlags flags = 0;
  std::string_view receipted_id;  // for a message that is a receipt
  std::string_view extra_parms;
};

// Values from outside the message and its settings.
struct SubmitExtras {
  std::vector<EncodedOption> options;              // from extraParms and DefaultSMPPOptions
  std::optional<uint16_t> user_message_reference;  // when GenerateUserMessageReference is on
};

enum class PduForm : uint8_t { kWapDatagram, kTlv, kBinary, kSeptets, kText };

struct BuiltSubmit {
  std::string bytes;  // the encoded PDU
  uint32_t command_id = 0;
  uint32_t sequence_number = 0;
  uint8_t registered_delivery = 0;
  PduForm form = PduForm::kText;
  std::string local_user;          // LocalUser= of extraParms
  std::vector<std::string> notes;  // debug lines the caller writes
  // The message's data with its last octet rewritten by the ambiguous-length
  // rule, which changes the caller's text too; unset otherwise.
  std::optional<std::string> rewritten_data;
  // The section's response timeout in seconds, read with the settings.
  uint32_t command_timeout = 0;
};

// false with *error when the PDU cannot be encoded (a field or TLV too long).
bool BuildSubmit(const OutboundMessage& message, const SubmitSettings& settings,
                 const SubmitExtras& extras, uint32_t sequence_number, BuiltSubmit* out,
                 std::string* error);

// "Validity=" of extraParms as an SMPP relative time: a number n > 0 directly
// followed by d, h or m (any case), leading blanks allowed; nothing else
// converts.
std::optional<std::string> RelativeValidity(std::string_view text);

// The message_state of an outgoing receipt, and registered_delivery.
uint8_t RegisteredDelivery(SMPPMessageFlags flags, const SubmitSettings& settings);

// ---- Pieces the server side's deliver_sm shares (deliver_builder.h).

// data_coding on the wire for a normalised dcs: IA5 / iso-8859-1 codes for
// dcs 0 unless SMSCCharsetDefault, BinaryDCS for dcs 4, and in the data_sm
// form 0xF5 / 0xF7 as 4.
uint8_t DataCodingSent(uint8_t dcs, const SubmitSettings& settings, bool data_sm);
// source_port, destination_port and the sar_ TLVs the header stands for.
void AddPortAndSarTlvs(const UdhSummary& udh, Pdu* pdu);
// The septets of a packed hex body, one per octet, at the fill phase of
// the header, cut at TruncateText.
std::string UnpackedBody(std::string_view hex, size_t header_octets,
                         const SubmitSettings& settings);
// Septets as they travel: as Windows-1252 text for SMSCCharset iso-8859-1.
std::string SeptetsInCharset(std::string septets, const SubmitSettings& settings);
// message_state and receipted_message_id of a message that is a receipt.
void AddReceiptTlvs(SMPPMessageFlags flags, std::string_view receipted_id,
                    const SubmitSettings& settings, Pdu* pdu);

}  // namespace kel::smpp
