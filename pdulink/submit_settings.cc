/*
 * Builds the settings record for one client submit from the INI keys of a connection section, and
 * keeps one copy of it per thread. ReadSubmitSettings registers the main INI file, then compares
 * the file's version and its three arguments with the entry the thread last stored. ReadFromIni
 * reads every key again only when one of these differs. Otherwise the cached record is returned
 * without asking the INI store.
 */
#include "pdulink/submit_settings.h"

#include "pdulink/address.h"
#include "userstore/userstore.h"

namespace kel::smpp {
namespace {

// Every key is looked up through one client scope, so each follows that scope's rule for an empty
// section. The text keys are cut at max_chars.
SubmitSettings ReadFromIni(std::string_view section, bool binary_dcs_wanted, size_t max_chars) {
  SettingsScope scope = SettingsScope::Client(section);
  SubmitSettings s;
  s.source_ton = TonNpiSetting(Setting::kSourceTon, scope);
  s.source_npi = TonNpiSetting(Setting::kSourceNpi, scope);
  s.dest_ton = TonNpiSetting(Setting::kDestTon, scope);
  s.dest_npi = TonNpiSetting(Setting::kDestNpi, scope);
  s.max_short_code_len = SettingNumber(Setting::kMaxSmppShortCodeLen, scope);
  // binary_dcs stays nullopt for an empty section or when the caller did not ask for it, whatever
  // the INI holds.
  if (!section.empty() && binary_dcs_wanted) s.binary_dcs = BinaryDcs(scope);
  s.truncate_text = SettingNumber(Setting::kTruncateText, scope);
  s.charset = SmscCharsetSetting(scope);
  s.charset_default = SettingBool(Setting::kSmscCharsetDefault, scope);
  s.gsm_pack = SettingBool(Setting::kGsmPack, scope);
  s.long_sms_alt = SettingBool(Setting::kLongSmsAlt, scope);
  s.gsm_pack_long_sms_with_class = SettingBool(Setting::kGsmPackLongSmsWithMessageClass, scope);
  s.null_remap = NullRemap(scope);
  s.wdp_adaptation = SettingBool(Setting::kWdpAdaptation, scope);
  s.use_tlv = SettingBool(Setting::kUseTlv, scope);
  s.disable_delivery_receipt = SettingBool(Setting::kDisableDeliveryReceipt, scope);
  s.delivery_receipt_flag = SettingNumber(Setting::kDeliveryReceiptFlag, scope);
  s.default_del_receipt = SettingBool(Setting::kDefaultDelReceipt, scope);
  s.default_non_del_receipt = SettingBool(Setting::kDefaultNonDelReceipt, scope);
  s.ignore_receipted_message_id = SettingBool(Setting::kIgnoreReceiptedMessageId, scope);
  s.validity_period = SettingText(Setting::kValidityPeriod, scope, max_chars);
  s.ems_service_type = SettingText(Setting::kEmsServiceType, scope, max_chars);
  s.service_type = SettingText(Setting::kServiceType, scope, max_chars);
  // Only the low 8 bits of the setting survive the narrowing, so 257 becomes 1.
  s.priority_flag = static_cast<uint8_t>(SettingNumber(Setting::kPriorityFlag, scope));
  s.default_options = SettingText(Setting::kDefaultSmppOptions, scope, max_chars);
  s.insert_sender_as_callback_num = SettingBool(Setting::kInsertSenderAsCallbackNum, scope);
  s.generate_user_message_reference = SettingBool(Setting::kGenerateUserMessageReference, scope);
  s.command_timeout = CommandTimeoutSeconds(scope);
  return s;
}

// The last settings read on this thread: a connection thread submits on one
// section, so one entry per thread serves it, and the INI version tells when
// the file changed under it.
struct CachedSettings {
  bool valid = false;
  uint64_t ini_version = 0;
  std::string section;
  bool binary_dcs_wanted = false;
  size_t max_chars = 0;
  SubmitSettings settings;
};

}  // namespace

SubmitSettings ReadSubmitSettings(std::string_view section, bool binary_dcs_wanted,
                                  size_t max_chars) {
  EnsureMainIniRegistered();
  // One entry per thread needs no lock, and threads never see each other's entry.
  thread_local CachedSettings cache;
  uint64_t version = userstore::IniVersion(userstore::IniFile::kMain);
  // A changed INI file bumps the version, so the next submit after an edit rereads everything.
  if (!cache.valid || cache.ini_version != version || cache.section != section ||
      cache.binary_dcs_wanted != binary_dcs_wanted || cache.max_chars != max_chars) {
    cache.settings = ReadFromIni(section, binary_dcs_wanted, max_chars);
    cache.valid = true;
    cache.ini_version = version;
    cache.section = section;
    cache.binary_dcs_wanted = binary_dcs_wanted;
    cache.max_chars = max_chars;
  }
  // Returned by value, so a later reload cannot alter a record the caller already holds.
  return cache.settings;
}

}  // namespace kel::smpp
