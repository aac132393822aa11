// The global settings record of the service and its key table.
//
// Filled by main from [RELAYCFG] of RELAYCFG.INI and [MMSC] of MMSC.INI
// before any worker thread starts, and only read afterwards, so readers take
// no lock. Every field comes from one row of GlobalKeys(): the key, the value
// an absent key reads as, the parse rule and the field it lands in. All rows
// take effect at a restart; keys that must follow configuration changes at
// once are read at the moment of use by the code that needs them (MainKey and
// friends below), not from here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kel::core {

inline constexpr const char* kBanner = "Kel SMS/MMS Gateway v2009.06.08";
inline constexpr const char* kProduct = "Kel SMS/MMS Gateway";
inline constexpr const char* kMainSection = "RELAYCFG";

struct GlobalSettings {
  bool debug = false;
  bool debug2 = false;
  bool no_debug_protocol = false;
  bool debug_async_smpp = false;
  uint64_t debug_max_size = 512ull * 1048576;  // bytes; 0 = no limit
  bool debug_xml_settings = false;
  int32_t default_msg_limit_per_day = -1;  // -1 = unlimited
  int32_t default_msg_limit_per_month = -1;
  bool send_long_messages_as_is = false;
  bool alt_long_text = false;
  bool exclude_sms_details_from_log = false;
  uint32_t default_code_page = 0;
  bool old_modem_handler = false;
  bool old_modem_receipt_format = false;
  uint32_t modem_send_delay = 0;
  std::string sms_accounting_url;
  uint32_t user_queue_threshold = 0;  // 0 = the built-in default
  bool separate_user_queues = true;
  bool disable_invalid_status_report_check = false;
  bool disable_user_log = false;
  bool disable_in_log = false;
  bool disable_web_log = false;
  bool disable_out_log = false;
  bool flush_out_log = false;
  bool oma_provisioning_content_disable_literals = false;
  uint32_t max_ring_tone_fragment_count = 6;
  uint32_t max_q_dir_entries = 10000;
  bool accounting_keep_alive = true;
  uint32_t accounting_timeout = 10;  // seconds a pre-authorisation may wait
  bool two_way_keep_alive = true;
  bool accounting_extended = true;
  bool smpp_submit_async_helper_thread = true;
  bool enable_bulk_q = true;
  bool old_routing_logic = false;
  bool use_global_tapi = false;
  uint32_t ip_modem_max_bytes = 1;
  uint32_t modem_max_bytes_per_send = 16;
  bool use_temp_file_attribute = false;
  std::string message_id_prefix;
  uint8_t binary_dcs = 0xF5;
  uint8_t long_text_dcs = 0;
  // Admission limits of the listeners (connections at once).
  uint32_t web_max_connections_per_address = 32;
  uint32_t smpp_max_connections = 256;
  uint32_t smpp_max_connections_per_address = 32;
  // Long inbound messages waiting for their missing segments: the most sets
  // at once, and per sender; the oldest set is given up beyond them.
  uint32_t long_message_max_waiting = 5000;
  uint32_t long_message_max_waiting_per_sender = 50;
  // The mail relay that e-mail files in MMSCOUT/ are sent through.
  std::string smtp_relay;  // "smtp://host[:port]" or "smtps://..."; "" = none
  std::string smtp_relay_user;
  std::string smtp_relay_password;       // stored as typed, like the SMSC passwords
  std::string smtp_relay_start_tls;      // "" (by login), Yes or No
  uint32_t smtp_relay_max_age = 48;      // hours an e-mail is tried before it is given up
  uint32_t smtp_relay_retry_delay = 60;  // seconds before the first retry; doubles

  // From [MMSC] of MMSC.INI.
  bool nokia3510_compatible = true;
  bool short_mms_notification = false;
  bool mms_notification_no_subject = false;
  bool mms_notification_no_sender = false;
  bool email_auto_smil_old_format = false;
  uint32_t mms_notification_header_max_size = 0;
  bool email_auto_smil = true;
  std::string email_auto_smil_header;
  std::string smil_par_text;   // <par dur="3s">
  std::string smil_par_image;  // <par dur="5s">
  std::string smil_par_video;  // <par dur="11s">
};

// Where a global key is read.
enum class GlobalSource {
  kMain,                  // [RELAYCFG] of RELAYCFG.INI
  kMmsc,                  // [MMSC] of MMSC.INI
  kSharedVolumeThenMain,  // [SharedVolume] of its INI file, else [RELAYCFG]
};

// How a global key's value is read.
enum class GlobalForm {
  kBool,         // the yes/no rule
  kText,         // cut to `limit` characters
  kEscapedText,  // the same, with two-character "\r" and "\n" turned into CR and LF
  kNumber,       // leading decimal digits, sign kept and cast (atoi rules)
  kUNumber,      // leading decimal digits, negative reads as 0
  kMegabytes,    // kUNumber megabytes, stored as bytes
  kPeriodLimit,  // leading decimal digits; 0 (or nothing) means unlimited, -1
  kDcs,          // one or two hex digits (ParseDcsSetting); else the default's value
  kParDuration,  // a SMIL "<par dur=...>" opener: the key, else "EMailAutoSmilParDur",
                 // else the default
};

// What a changed value needs before it applies.
enum class GlobalReload { kRestart, kTakeOver };

// One row of the global key table; exactly one field pointer is set, the one
// that matches `form`.
struct GlobalKey {
  GlobalSource source = GlobalSource::kMain;
  std::string_view key;
  std::string_view def;  // what an absent key reads as
  GlobalForm form = GlobalForm::kText;
  size_t limit = 4095;         // characters kept of the raw value
  uint32_t zero_reads_as = 0;  // kNumber, kUNumber: a result of 0 becomes this (0: stays 0)
  GlobalReload reload = GlobalReload::kRestart;
  bool GlobalSettings::*flag = nullptr;
  std::string GlobalSettings::*text = nullptr;
  uint32_t GlobalSettings::*number = nullptr;
  int32_t GlobalSettings::*period_limit = nullptr;
  uint64_t GlobalSettings::*bytes = nullptr;
  uint8_t GlobalSettings::*octet = nullptr;
};

// The table, in the order the keys are read.
std::span<const GlobalKey> GlobalKeys();

const GlobalSettings& Settings();
// Reads every key of the table into a fresh record and makes it current.
void LoadGlobalSettings();
// Tests set fields directly; the service never writes after start-up.
GlobalSettings& MutableSettings();

// [IPNotify] of MMSC.INI is non-empty; ThreadScanAlerts refreshes it.
std::atomic<bool>& IpNotifyFlag();

// "BinaryDCS" parsing: one hex digit gives its value, two give first x 16 +
// second; a non-hex first character gives `fallback`.
uint8_t ParseDcsSetting(std::string_view value, uint8_t fallback);

// Reads [RELAYCFG] key of RELAYCFG.INI (cut to max_chars).
std::string MainKey(std::string_view key, std::string_view def = "", size_t max_chars = 4095);
bool MainBool(std::string_view key, bool def);
int64_t MainNumber(std::string_view key);
// "SMPPNoDelay": send without Nagle's delay on SMPP links, client and server
// side (default on: a windowed link must never wait for the peer's delayed
// acknowledgement); "No" turns it off. Read at each connection.
bool SmppNoDelay();
// A positive count; empty, 0 or non-numeric gives `def`.
uint32_t MainCount(std::string_view key, uint32_t def);
// A TCP port key: empty or 0 gives 0 (off). False (and *port 0) when the
// value is not a number from 0 to 65535, so no port is silently cut to 16 bits.
bool MainPort(std::string_view key, uint16_t* port);
bool ParsePort(std::string_view value, uint16_t* port);

}  // namespace kel::core
