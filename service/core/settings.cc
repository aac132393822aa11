/*
 * Builds the global settings record from a compile-time table of rows. Each row names a source INI
 * section, a key, a default and a parse form, plus a member pointer into GlobalSettings.
 * LoadGlobalSettings takes every row through ReadRaw, which fetches the raw text, and then Apply,
 * which parses it by form and stores it through the row's pointer. The whole record is filled in a
 * local and then assigned to the global. MainKey, MainBool, MainCount and MainPort read single
 * [RELAYCFG] keys at the moment of use, bypassing the record.
 */
#include "service/core/settings.h"

#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

// The one record behind Settings() and MutableSettings(); LoadGlobalSettings replaces it whole.
GlobalSettings g_settings;
std::atomic<bool> g_ip_notify{false};

// Reads from [MMSC] of the MMSC file, with the same default cut length as MainKey.
std::string MmscKey(std::string_view key, std::string_view def = "", size_t max_chars = 4095) {
  return userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", key, def, max_chars);
}

// Two-character "\r" and "\n" sequences become CR and LF.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bounds check keeps a trailing lone backslash, and any other escape such as "\t", as it
    // stands: "a\nb" gives a, LF, b.
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n')) {
      out.push_back(s[i + 1] == 'r' ? '\r' : '\n');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- Table rows ----------------------------------------------------------------

using S = GlobalSettings;

// Each row builder is constexpr, so the table is fixed at compile time, and each one sets exactly
// the member pointer its form needs.
constexpr GlobalKey Flag(GlobalSource source, std::string_view key, std::string_view def,
                         bool S::*field) {
  GlobalKey k{.source = source, .key = key, .def = def, .form = GlobalForm::kBool};
  k.flag = field;
  return k;
}

// form is kNumber (sign kept) or kUNumber. zero_reads_as replaces a parsed 0, which covers an
// absent key whose default is "".
constexpr GlobalKey Number(GlobalSource source, std::string_view key, std::string_view def,
                           GlobalForm form, uint32_t S::*field, uint32_t zero_reads_as = 0) {
  GlobalKey k{.source = source, .key = key, .def = def, .form = form};
  k.zero_reads_as = zero_reads_as;
  k.number = field;
  return k;
}

// Text rows always default to "" and cut the raw value to `limit` characters.
constexpr GlobalKey Text(GlobalSource source, std::string_view key, size_t limit, GlobalForm form,
                         std::string S::*field) {
  GlobalKey k{.source = source, .key = key, .def = "", .form = form, .limit = limit};
  k.text = field;
  return k;
}

// Source stays at GlobalKey's default, kMain.
constexpr GlobalKey Megabytes(std::string_view key, std::string_view def, uint64_t S::*field) {
  GlobalKey k{.key = key, .def = def, .form = GlobalForm::kMegabytes};
  k.bytes = field;
  return k;
}

// The empty default makes an absent key parse to 0, which Apply stores as -1, unlimited.
constexpr GlobalKey PeriodLimit(std::string_view key, int32_t S::*field) {
  GlobalKey k{.key = key, .def = "", .form = GlobalForm::kPeriodLimit};
  k.period_limit = field;
  return k;
}

// def is parsed in Apply and serves as the fallback for a bad value.
constexpr GlobalKey Dcs(std::string_view key, std::string_view def, uint8_t S::*field) {
  GlobalKey k{.key = key, .def = def, .form = GlobalForm::kDcs};
  k.octet = field;
  return k;
}

// Always read from [MMSC].
constexpr GlobalKey ParDuration(std::string_view key, std::string_view def, std::string S::*field) {
  GlobalKey k{
      .source = GlobalSource::kMmsc, .key = key, .def = def, .form = GlobalForm::kParDuration};
  k.text = field;
  return k;
}

// Read in this order. For instance "SMPPMaxConnections" absent gives "", then 0, then 256.
// "MaxQDirEntries" absent gives "10000", but an explicit "0" becomes 1000000.
constexpr GlobalKey kGlobalKeys[] = {
    Flag(GlobalSource::kMain, "Debug", "No", &S::debug),
    Flag(GlobalSource::kMain, "Debug2", "No", &S::debug2),
    Flag(GlobalSource::kMain, "NoDebugProtocol", "No", &S::no_debug_protocol),
    Flag(GlobalSource::kMain, "DebugAsyncSMPP", "No", &S::debug_async_smpp),
    Megabytes("DebugMaxSize", "512", &S::debug_max_size),
    Flag(GlobalSource::kMain, "DebugXmlSettings", "No", &S::debug_xml_settings),
    PeriodLimit("DefaultMsgLimitPerDay", &S::default_msg_limit_per_day),
    PeriodLimit("DefaultMsgLimitPerMonth", &S::default_msg_limit_per_month),
    Flag(GlobalSource::kMain, "SendLongMessagesAsIs", "No", &S::send_long_messages_as_is),
    Flag(GlobalSource::kMain, "AltLongText", "No", &S::alt_long_text),
    Flag(GlobalSource::kMain, "ExcludeSmsDetailsFromLog", "No", &S::exclude_sms_details_from_log),
    Number(GlobalSource::kMain, "DefaultCodePage", "", GlobalForm::kNumber, &S::default_code_page),
    Flag(GlobalSource::kMain, "OldModemHandler", "No", &S::old_modem_handler),
    Flag(GlobalSource::kMain, "OldModemReceiptFormat", "No", &S::old_modem_receipt_format),
    Number(GlobalSource::kMain, "ModemSendDelay", "", GlobalForm::kNumber, &S::modem_send_delay),
    Text(GlobalSource::kMain, "SMSAccountingURL", 499, GlobalForm::kText, &S::sms_accounting_url),
    Number(GlobalSource::kMain, "UserQueueThreshold", "", GlobalForm::kNumber,
           &S::user_queue_threshold),
    Flag(GlobalSource::kMain, "SeparateUserQueues", "Yes", &S::separate_user_queues),
    Flag(GlobalSource::kMain, "DisableInvalidStatusReportCheck", "No",
         &S::disable_invalid_status_report_check),
    Flag(GlobalSource::kMain, "DisableUserLog", "No", &S::disable_user_log),
    Flag(GlobalSource::kMain, "DisableInLog", "No", &S::disable_in_log),
    Flag(GlobalSource::kMain, "DisableWebLog", "No", &S::disable_web_log),
    Flag(GlobalSource::kMain, "DisableOutLog", "No", &S::disable_out_log),
    Flag(GlobalSource::kMain, "FlushOutLog", "No", &S::flush_out_log),
    Flag(GlobalSource::kMain, "OMAProvisioningContentDisableLiterals", "No",
         &S::oma_provisioning_content_disable_literals),
    Number(GlobalSource::kMain, "MaxRingToneFragmentCount", "", GlobalForm::kNumber,
           &S::max_ring_tone_fragment_count, 6),
    Number(GlobalSource::kMain, "MaxQDirEntries", "10000", GlobalForm::kUNumber,
           &S::max_q_dir_entries, 1000000),
    Flag(GlobalSource::kMain, "AccountingKeepAlive", "Yes", &S::accounting_keep_alive),
    Number(GlobalSource::kMain, "AccountingTimeout", "10", GlobalForm::kUNumber,
           &S::accounting_timeout, 10),
    Flag(GlobalSource::kMain, "2WayKeepAlive", "Yes", &S::two_way_keep_alive),
    Flag(GlobalSource::kMain, "AccountingExtended", "Yes", &S::accounting_extended),
    Flag(GlobalSource::kMain, "SmppSubmitAsyncHelperThread", "Yes",
         &S::smpp_submit_async_helper_thread),
    Flag(GlobalSource::kMain, "EnableBulkQ", "Yes", &S::enable_bulk_q),
    Flag(GlobalSource::kMain, "OldRoutingLogic", "No", &S::old_routing_logic),
    Flag(GlobalSource::kMain, "UseGlobalTAPI", "No", &S::use_global_tapi),
    Number(GlobalSource::kMain, "IPModemMaxBytes", "1", GlobalForm::kUNumber,
           &S::ip_modem_max_bytes, 1),
    Number(GlobalSource::kMain, "ModemMaxBytesPerSend", "16", GlobalForm::kUNumber,
           &S::modem_max_bytes_per_send, 16),
    Number(GlobalSource::kMain, "WebMaxConnectionsPerAddress", "", GlobalForm::kUNumber,
           &S::web_max_connections_per_address, 32),
    Number(GlobalSource::kMain, "SMPPMaxConnections", "", GlobalForm::kUNumber,
           &S::smpp_max_connections, 256),
    Number(GlobalSource::kMain, "SMPPMaxConnectionsPerAddress", "", GlobalForm::kUNumber,
           &S::smpp_max_connections_per_address, 32),
    Number(GlobalSource::kMain, "LongMessageMaxWaiting", "", GlobalForm::kUNumber,
           &S::long_message_max_waiting, 5000),
    Number(GlobalSource::kMain, "LongMessageMaxWaitingPerSender", "", GlobalForm::kUNumber,
           &S::long_message_max_waiting_per_sender, 50),
    Flag(GlobalSource::kMain, "UseTempFileAttribute", "No", &S::use_temp_file_attribute),
    Text(GlobalSource::kMain, "SMTPRelay", 499, GlobalForm::kText, &S::smtp_relay),
    Text(GlobalSource::kMain, "SMTPRelayUser", 499, GlobalForm::kText, &S::smtp_relay_user),
    Text(GlobalSource::kMain, "SMTPRelayPassword", 499, GlobalForm::kText, &S::smtp_relay_password),
    Text(GlobalSource::kMain, "SMTPRelayStartTLS", 9, GlobalForm::kText, &S::smtp_relay_start_tls),
    Number(GlobalSource::kMain, "SMTPRelayMaxAge", "48", GlobalForm::kUNumber,
           &S::smtp_relay_max_age, 48),
    Number(GlobalSource::kMain, "SMTPRelayRetryDelay", "60", GlobalForm::kUNumber,
           &S::smtp_relay_retry_delay, 60),
    Text(GlobalSource::kSharedVolumeThenMain, "MessageIDPrefix", 99, GlobalForm::kText,
         &S::message_id_prefix),
    Dcs("BinaryDCS", "F5", &S::binary_dcs),
    Dcs("LongTextDCS", "", &S::long_text_dcs),
    Flag(GlobalSource::kMmsc, "Nokia3510Compatible", "Yes", &S::nokia3510_compatible),
    Flag(GlobalSource::kMmsc, "ShortMMSNotification", "No", &S::short_mms_notification),
    Flag(GlobalSource::kMmsc, "MmsNotificationNoSubject", "No", &S::mms_notification_no_subject),
    Flag(GlobalSource::kMmsc, "MmsNotificationNoSender", "No", &S::mms_notification_no_sender),
    Flag(GlobalSource::kMmsc, "EMailAutoSmilOldFormat", "No", &S::email_auto_smil_old_format),
    Number(GlobalSource::kMmsc, "MMSNotificationHeaderMaxSize", "", GlobalForm::kUNumber,
           &S::mms_notification_header_max_size),
    Flag(GlobalSource::kMmsc, "EMailAutoSmil", "Yes", &S::email_auto_smil),
    Text(GlobalSource::kMmsc, "EMailAutoSmilHeader", 499, GlobalForm::kEscapedText,
         &S::email_auto_smil_header),
    ParDuration("EMailAutoSmilParDurText", "3s", &S::smil_par_text),
    ParDuration("EMailAutoSmilParDurImage", "5s", &S::smil_par_image),
    ParDuration("EMailAutoSmilParDurVideo", "11s", &S::smil_par_video),
};

// ---- Reading ---------------------------------------------------------------------

std::string ReadRaw(const GlobalKey& k) {
  // A SMIL duration falls back through a second key before its default.
  std::string_view def = k.form == GlobalForm::kParDuration ? "" : k.def;
  // For kParDuration, def was cleared above, so an absent key arrives empty and Apply can try
  // "EMailAutoSmilParDur" before the row's default.
  switch (k.source) {
    case GlobalSource::kMain:
      return MainKey(k.key, def, k.limit);
    case GlobalSource::kMmsc:
      return MmscKey(k.key, def, k.limit);
    // A non-empty [SharedVolume] value wins; empty or absent falls through to [RELAYCFG] with the
    // same default and limit.
    case GlobalSource::kSharedVolumeThenMain: {
      std::string value =
          userstore::IniGet(userstore::IniFile::kSharedVolume, "SharedVolume", k.key, def, k.limit);
      return value.empty() ? MainKey(k.key, def, k.limit) : value;
    }
  }
  // Reached only for a source value outside the enum.
  return std::string(def);
}

// MaxRingToneFragmentCount absent gives "", then 0, then 6. A row with zero_reads_as 0 keeps 0.
uint32_t ZeroReadsAs(uint32_t value, const GlobalKey& k) {
  return value == 0 && k.zero_reads_as != 0 ? k.zero_reads_as : value;
}

void Apply(const GlobalKey& k, std::string value, S* s) {
  switch (k.form) {
    case GlobalForm::kBool:
      s->*k.flag = ParseBool(value);
      break;
    case GlobalForm::kText:
      s->*k.text = std::move(value);
      break;
    case GlobalForm::kEscapedText:
      s->*k.text = Unescape(value);
      break;
    case GlobalForm::kNumber:
      // The signed result is converted to 32 bits unsigned, so "-1" is stored as 4294967295 and
      // only an exact 0 is replaced.
      s->*k.number = ZeroReadsAs(static_cast<uint32_t>(ParseLeadingInt(value)), k);
      break;
    case GlobalForm::kUNumber:
      s->*k.number = ZeroReadsAs(ParseLeadingUInt(value), k);
      break;
    case GlobalForm::kMegabytes:
      // The multiply runs in 64 bits: "512" gives 536870912, and "5000" gives 5242880000 without
      // wrapping at 32 bits.
      s->*k.bytes = static_cast<uint64_t>(ParseLeadingUInt(value)) * 1048576;
      break;
    case GlobalForm::kPeriodLimit: {
      int64_t limit = ParseLeadingInt(value);
      // 0, from "0", an empty value or non-digits, becomes -1 (unlimited). "200" stays 200.
      s->*k.period_limit = limit == 0 ? -1 : static_cast<int32_t>(limit);
      break;
    }
    case GlobalForm::kDcs:
      // The fallback comes from the row's own default: "F5" gives 15 × 16 + 5 = 245, and
      // LongTextDCS's "" gives 0.
      s->*k.octet = ParseDcsSetting(value, ParseDcsSetting(k.def, 0));
      break;
    case GlobalForm::kParDuration:
      // Key, then shared key, then row default. With both keys absent, the text row yields "<par
      // dur="3s">"; a shared "4s" would yield "<par dur="4s">".
      if (value.empty()) value = MmscKey("EMailAutoSmilParDur");
      if (value.empty()) value = k.def;
      s->*k.text = "<par dur=\"" + value + "\">";
      break;
  }
}

}  // namespace

std::span<const GlobalKey> GlobalKeys() { return kGlobalKeys; }
const GlobalSettings& Settings() { return g_settings; }
// Writes through this reference reach the same record that Settings() returns.
GlobalSettings& MutableSettings() { return g_settings; }
// Returned by reference so its refresher and readers share the flag.
std::atomic<bool>& IpNotifyFlag() { return g_ip_notify; }

std::string MainKey(std::string_view key, std::string_view def, size_t max_chars) {
  return userstore::IniGet(userstore::IniFile::kMain, kMainSection, key, def, max_chars);
}

// The default is passed as "Yes"/"No" text, so an absent key goes through the same ParseBool rule
// as a written one.
bool MainBool(std::string_view key, bool def) {
  return ParseBool(MainKey(key, def ? "Yes" : "No"));
}

int64_t MainNumber(std::string_view key) { return ParseLeadingInt(MainKey(key)); }

bool SmppNoDelay() { return MainBool("SMPPNoDelay", true); }

// "abc", "" and "0" all parse to 0 and give def. "5" gives 5.
uint32_t MainCount(std::string_view key, uint32_t def) {
  uint32_t v = ParseLeadingUInt(MainKey(key));
  return v == 0 ? def : v;
}

bool ParsePort(std::string_view value, uint16_t* port) {
  *port = 0;
  std::string_view v = TrimBlanks(value);
  if (v.empty()) return true;
  size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  // Digits only after trimming: "80x", "-1" and "+80" are rejected rather than cut to their
  // leading digits.
  if (digits == 0 || digits != v.size()) return false;
  uint32_t n = ParseLeadingUInt(v);
  // "70000" fails here instead of being truncated to 16 bits. "0" passes as 0, meaning off.
  if (n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

bool MainPort(std::string_view key, uint16_t* port) { return ParsePort(MainKey(key), port); }

// Only the first two characters count: "F" gives 15, "F51" gives 245, "5Z" gives 5, and "Z" or ""
// give fallback.
uint8_t ParseDcsSetting(std::string_view value, uint8_t fallback) {
  if (value.empty() || !IsHexDigit(value[0])) return fallback;
  int first = HexValue(value[0]);
  if (value.size() > 1 && IsHexDigit(value[1]))
    return static_cast<uint8_t>(first * 16 + HexValue(value[1]));
  return static_cast<uint8_t>(first);
}

void LoadGlobalSettings() {
  // A fresh record starts from the struct's own initial values, so no field keeps a value from an
  // earlier load.
  GlobalSettings s;
  for (const GlobalKey& key : GlobalKeys()) Apply(key, ReadRaw(key), &s);
  g_settings = std::move(s);
  // True when the [IPNotify] section of the MMSC file has any content.
  g_ip_notify.store(!userstore::IniSection(userstore::IniFile::kMmsc, "IPNotify").empty());
}

}  // namespace kel::core
