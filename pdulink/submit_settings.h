// The settings one submit reads, all at the moment of the submit (so a
// changed INI file applies to the next message), gathered in one record so
// that the PDU builder is a pure function of its inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pdulink/settings.h"

namespace kel::smpp {

struct SubmitSettings {
  // Addresses (kUnsetTonNpi: chosen from the address).
  uint8_t source_ton = 0, source_npi = 0, dest_ton = 0, dest_npi = 0;
  size_t max_short_code_len = 5;
  // Body.
  std::optional<uint8_t> binary_dcs;
  uint32_t truncate_text = 0;  // septets or characters; 0 = no limit
  SmscCharset charset = SmscCharset::kNone;
  bool charset_default = false;
  bool gsm_pack = false;
  bool long_sms_alt = false;
  bool gsm_pack_long_sms_with_class = false;
  std::optional<uint8_t> null_remap;
  // PDU form.
  bool wdp_adaptation = false;
  bool use_tlv = false;
  // Receipts.
  bool disable_delivery_receipt = false;
  uint32_t delivery_receipt_flag = 0;
  bool default_del_receipt = false;
  bool default_non_del_receipt = false;
  bool ignore_receipted_message_id = false;
  // Other fields.
  std::string validity_period;
  std::string ems_service_type;
  std::string service_type;
  uint8_t priority_flag = 0;
  std::string default_options;
  bool insert_sender_as_callback_num = false;
  bool generate_user_message_reference = false;
  // Seconds to wait for the response ("CommandTimeout").
  uint32_t command_timeout = 0;
};

// Reads every key for a client submit on the connection's section (empty:
// [SMPP] where the key's rule allows). INI values are cut at max_chars.
SubmitSettings ReadSubmitSettings(std::string_view section, bool binary_dcs_wanted,
                                  size_t max_chars = kMaxSettingText);

}  // namespace kel::smpp
