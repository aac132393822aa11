// The deliver_sm the server side sends one of the gateway's own SMPP
// clients: a pure function of the message, the [SMPP] settings and the
// option TLVs, like the submit builder it shares its pieces with.
//
// Fields: service_type is the message's ServiceType= (empty for "WAP");
// addresses, TON/NPI, data_coding, esm_class and registered_delivery follow
// the client submit's rules; priority_flag 0; validity_period is
// ValidityPeriod verbatim. The body goes in short_message only (at most 254
// octets; a longer one cannot be built):
//   kTlv     UseTLV on and the header has ports or concatenation: those as
//            TLVs, other elements and the body in message_payload
//   kBinary  a binary body (or any header), as given; GSM septets unpacked
//            one per octet unless LongSMSPacked is on
//   kText    UTF-8 text as GSM septets, packed with GSMPack, or Windows-1252
//            text for SMSCCharset iso-8859-1
// Then the receipt TLVs, the route TLV (SMSCRouteTLV, from SMSCRouteInfo=)
// and the named options of extraParms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pdulink/submit_builder.h"

namespace kel::smpp {

inline constexpr size_t kMaxRouteInfo = 99;

struct DeliverSettings {
  SubmitSettings common;  // read with the server scope; no TruncateText
  bool long_sms_packed = false;
  std::optional<uint16_t> route_tlv;
};

// Reads every key of a deliver_sm from [SMPP] now; binary_dcs_wanted reads
// BinaryDCS (for dcs 4).
DeliverSettings ReadDeliverSettings(bool binary_dcs_wanted);

// false with *error when the PDU cannot be encoded (a body over 254 octets).
bool BuildDeliver(const OutboundMessage& message, const DeliverSettings& settings,
                  const std::vector<EncodedOption>& options, uint32_t sequence_number,
                  BuiltSubmit* out, std::string* error);

}  // namespace kel::smpp
