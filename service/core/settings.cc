#include "service/core/settings.h"

#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

GlobalSettings g_settings;
std::atomic<bool> g_ip_notify{false};

std::string MmscKey(std::string_view key, std::string_view def = "", size_t max_chars = 4095) {
  return userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", key, def, max_chars);
}

bool MmscBool(std::string_view key, bool def) {
  return ParseBool(MmscKey(key, def ? "Yes" : "No"));
}

// Two-character "\r" and "\n" sequences become CR and LF.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'r' || s[i + 1] == 'n')) {
      out.push_back(s[i + 1] == 'r' ? '\r' : '\n');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string ParOpener(std::string_view key, std::string_view fallback) {
  std::string dur = MmscKey(key);
  if (dur.empty()) dur = MmscKey("EMailAutoSmilParDur");
  if (dur.empty()) dur = fallback;
  return "<par dur=\"" + dur + "\">";
}

int32_t Limit(std::string_view key) {
  int64_t v = MainNumber(key);
  return v == 0 ? -1 : static_cast<int32_t>(v);
}

}  // namespace

const GlobalSettings& Settings() { return g_settings; }
GlobalSettings& MutableSettings() { return g_settings; }
std::atomic<bool>& IpNotifyFlag() { return g_ip_notify; }

std::string MainKey(std::string_view key, std::string_view def, size_t max_chars) {
  return userstore::IniGet(userstore::IniFile::kMain, kMainSection, key, def, max_chars);
}

bool MainBool(std::string_view key, bool def) { return ParseBool(MainKey(key, def ? "Yes" : "No")); }

int64_t MainNumber(std::string_view key) { return ParseLeadingInt(MainKey(key)); }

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
  if (digits == 0 || digits != v.size()) return false;
  uint32_t n = ParseLeadingUInt(v);
  if (n > 65535) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

bool MainPort(std::string_view key, uint16_t* port) { return ParsePort(MainKey(key), port); }

uint8_t ParseDcsSetting(std::string_view value, uint8_t fallback) {
  if (value.empty() || !IsHexDigit(value[0])) return fallback;
  int first = HexValue(value[0]);
  if (value.size() > 1 && IsHexDigit(value[1])) return static_cast<uint8_t>(first * 16 + HexValue(value[1]));
  return static_cast<uint8_t>(first);
}

void LoadGlobalSettings() {
  GlobalSettings s;
  s.debug = MainBool("Debug", false);
  s.debug2 = MainBool("Debug2", false);
  s.no_debug_protocol = MainBool("NoDebugProtocol", false);
  s.debug_async_smpp = MainBool("DebugAsyncSMPP", false);
  s.debug_max_size = static_cast<uint64_t>(ParseLeadingUInt(MainKey("DebugMaxSize", "512"))) * 1048576;
  s.debug_xml_settings = MainBool("DebugXmlSettings", false);
  s.default_msg_limit_per_day = Limit("DefaultMsgLimitPerDay");
  s.default_msg_limit_per_month = Limit("DefaultMsgLimitPerMonth");
  s.send_long_messages_as_is = MainBool("SendLongMessagesAsIs", false);
  s.alt_long_text = MainBool("AltLongText", false);
  s.exclude_sms_details_from_log = MainBool("ExcludeSmsDetailsFromLog", false);
  s.default_code_page = static_cast<uint32_t>(MainNumber("DefaultCodePage"));
  s.old_modem_handler = MainBool("OldModemHandler", false);
  s.old_modem_receipt_format = MainBool("OldModemReceiptFormat", false);
  s.modem_send_delay = static_cast<uint32_t>(MainNumber("ModemSendDelay"));
  s.sms_accounting_url = MainKey("SMSAccountingURL", "", 499);
  s.user_queue_threshold = static_cast<uint32_t>(MainNumber("UserQueueThreshold"));
  s.separate_user_queues = MainBool("SeparateUserQueues", true);
  s.disable_invalid_status_report_check = MainBool("DisableInvalidStatusReportCheck", false);
  s.disable_user_log = MainBool("DisableUserLog", false);
  s.disable_in_log = MainBool("DisableInLog", false);
  s.disable_web_log = MainBool("DisableWebLog", false);
  s.disable_out_log = MainBool("DisableOutLog", false);
  s.flush_out_log = MainBool("FlushOutLog", false);
  s.oma_provisioning_content_disable_literals =
      MainBool("OMAProvisioningContentDisableLiterals", false);
  s.max_ring_tone_fragment_count = static_cast<uint32_t>(MainNumber("MaxRingToneFragmentCount"));
  if (s.max_ring_tone_fragment_count == 0) s.max_ring_tone_fragment_count = 6;
  s.max_q_dir_entries = ParseLeadingUInt(MainKey("MaxQDirEntries", "10000"));
  if (s.max_q_dir_entries == 0) s.max_q_dir_entries = 1000000;
  s.accounting_keep_alive = MainBool("AccountingKeepAlive", true);
  s.two_way_keep_alive = MainBool("2WayKeepAlive", true);
  s.accounting_extended = MainBool("AccountingExtended", true);
  s.smpp_submit_async_helper_thread = MainBool("SmppSubmitAsyncHelperThread", true);
  s.enable_bulk_q = MainBool("EnableBulkQ", true);
  s.old_routing_logic = MainBool("OldRoutingLogic", false);
  s.use_global_tapi = MainBool("UseGlobalTAPI", false);
  s.ip_modem_max_bytes = ParseLeadingUInt(MainKey("IPModemMaxBytes", "1"));
  if (s.ip_modem_max_bytes == 0) s.ip_modem_max_bytes = 1;
  s.modem_max_bytes_per_send = ParseLeadingUInt(MainKey("ModemMaxBytesPerSend", "16"));
  if (s.modem_max_bytes_per_send == 0) s.modem_max_bytes_per_send = 16;
  s.use_temp_file_attribute = MainBool("UseTempFileAttribute", false);
  s.message_id_prefix = userstore::IniGet(userstore::IniFile::kSharedVolume, "SharedVolume",
                                          "MessageIDPrefix", "", 99);
  if (s.message_id_prefix.empty()) s.message_id_prefix = MainKey("MessageIDPrefix", "", 99);
  s.binary_dcs = ParseDcsSetting(MainKey("BinaryDCS"), 0xF5);
  s.long_text_dcs = ParseDcsSetting(MainKey("LongTextDCS"), 0);
  s.web_max_connections_per_address = MainCount("WebMaxConnectionsPerAddress", 32);
  s.smpp_max_connections = MainCount("SMPPMaxConnections", 256);
  s.smpp_max_connections_per_address = MainCount("SMPPMaxConnectionsPerAddress", 32);

  s.nokia3510_compatible = MmscBool("Nokia3510Compatible", true);
  s.short_mms_notification = MmscBool("ShortMMSNotification", false);
  s.mms_notification_no_subject = MmscBool("MmsNotificationNoSubject", false);
  s.mms_notification_no_sender = MmscBool("MmsNotificationNoSender", false);
  s.email_auto_smil_old_format = MmscBool("EMailAutoSmilOldFormat", false);
  s.mms_notification_header_max_size =
      static_cast<uint32_t>(ParseLeadingUInt(MmscKey("MMSNotificationHeaderMaxSize")));
  s.email_auto_smil = MmscBool("EMailAutoSmil", true);
  s.email_auto_smil_header = Unescape(MmscKey("EMailAutoSmilHeader", "", 499));
  s.smil_par_text = ParOpener("EMailAutoSmilParDurText", "3s");
  s.smil_par_image = ParOpener("EMailAutoSmilParDurImage", "5s");
  s.smil_par_video = ParOpener("EMailAutoSmilParDurVideo", "11s");
  g_settings = std::move(s);
  g_ip_notify.store(!userstore::IniSection(userstore::IniFile::kMmsc, "IPNotify").empty());
}

}  // namespace kel::core
