// Every setting of the SMPP library, declared once as data: INI key, the
// rule that picks its section, and its default. Values are read from the
// main INI file through the user store at the moment they are used (the user
// store keeps the parsed file, so a read costs no system call); nothing is
// cached here except SMPP34Server, which is read once per process.
//
// Section rules (the "scope" of a call says which connection section it has):
//   kConn              the connection's section, or [SMPP] when the call names
//                      none; a section that lacks the key gives the default
//   kConnPlus          the connection's section, then [SMPP] when empty there
//   kConnOnly          read only when a section is named, else the default
//   kConnOnlyOrServer  as kConnOnly for client calls, [SMPP] on the server side
//   kSmpp, kSmppOnce   always [SMPP] (kSmppOnce: first read is kept)
//   kRelaycfg          always [RELAYCFG]
// The server side of the library has no connection section: every kConn /
// kConnPlus key is read from [SMPP] there.
//
// Booleans follow the gateway's rule (Y/y/1 prefix, "TRUE", "On"); numbers
// are decimal and read as 0 when empty or not numeric.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::smpp {

enum class SectionRule : uint8_t {
  kConn,
  kConnPlus,
  kConnOnly,
  kConnOnlyOrServer,
  kSmpp,
  kSmppOnce,
  kRelaycfg,
};

enum class Setting : uint8_t {
  kAddressRange,
  kBindTon,
  kBindNpi,
  kSourceTon,
  kSourceNpi,
  kDestTon,
  kDestNpi,
  kValidityPeriod,
  kCommandTimeout,
  kPriorityFlag,
  kGsmPack,
  kGsmPackReceive,
  kLongSmsAlt,
  kGsmPackLongSmsWithMessageClass,
  kLongSmsPacked,
  kUseTlv,
  kWdpAdaptation,
  kNullRemap,
  kDefaultDelReceipt,
  kDefaultNonDelReceipt,
  kInsertSenderAsCallbackNum,
  kGenerateUserMessageReference,
  kBinaryDcs,
  kTruncateText,
  kSmscCharset,
  kSmscCharsetDefault,
  kEmsServiceType,
  kServiceType,
  kDefaultSmppOptions,
  kDeliveryReceiptFlag,
  kDisableDeliveryReceipt,
  kSmpp34Server,
  kSmscRouteTlv,
  kTrackSmppReceipts,
  kMaxSmppShortCodeLen,
  kIgnoreReceiptedMessageId,
  kFixSmppReceipts,
  kCount,
};
inline constexpr size_t kSettingCount = static_cast<size_t>(Setting::kCount);

struct SettingSpec {
  Setting id;
  std::string_view key;
  SectionRule rule;
  std::string_view default_value;  // used when the key is absent
};

// Indexed by Setting. The gateway's own connection table reads the keys it
// shares with the library (CommandTimeout, UseTLV, WDPAdaptation) from here,
// so both sides agree on name and default.
inline constexpr SettingSpec kSettingSpecs[kSettingCount] = {
    {Setting::kAddressRange, "AddressRange", SectionRule::kConn, ""},
    {Setting::kBindTon, "BindTON", SectionRule::kConnPlus, ""},
    {Setting::kBindNpi, "BindNPI", SectionRule::kConnPlus, ""},
    {Setting::kSourceTon, "SourceTON", SectionRule::kConnPlus, ""},
    {Setting::kSourceNpi, "SourceNPI", SectionRule::kConnPlus, ""},
    {Setting::kDestTon, "DestTON", SectionRule::kConnPlus, ""},
    {Setting::kDestNpi, "DestNPI", SectionRule::kConnPlus, ""},
    {Setting::kValidityPeriod, "ValidityPeriod", SectionRule::kConnPlus, ""},
    {Setting::kCommandTimeout, "CommandTimeout", SectionRule::kConn, "120"},
    {Setting::kPriorityFlag, "PriorityFlag", SectionRule::kConn, "0"},
    {Setting::kGsmPack, "GSMPack", SectionRule::kConn, ""},
    {Setting::kGsmPackReceive, "GSMPackReceive", SectionRule::kConn, ""},
    {Setting::kLongSmsAlt, "LongSMSAlt", SectionRule::kConn, ""},
    {Setting::kGsmPackLongSmsWithMessageClass, "GSMPackLongSMSWithMessageClass", SectionRule::kConn,
     ""},
    {Setting::kLongSmsPacked, "LongSMSPacked", SectionRule::kSmpp, ""},
    {Setting::kUseTlv, "UseTLV", SectionRule::kConn, "No"},
    {Setting::kWdpAdaptation, "WDPAdaptation", SectionRule::kConn, "No"},
    {Setting::kNullRemap, "NullRemap", SectionRule::kConn, ""},
    {Setting::kDefaultDelReceipt, "DefaultDelReceipt", SectionRule::kConn, ""},
    {Setting::kDefaultNonDelReceipt, "DefaultNonDelReceipt", SectionRule::kConn, ""},
    {Setting::kInsertSenderAsCallbackNum, "InsertSenderAsCallbackNum", SectionRule::kConn, ""},
    {Setting::kGenerateUserMessageReference, "GenerateUserMessageReference", SectionRule::kConn,
     ""},
    {Setting::kBinaryDcs, "BinaryDCS", SectionRule::kConnOnlyOrServer, ""},
    {Setting::kTruncateText, "TruncateText", SectionRule::kConnOnly, "0"},
    {Setting::kSmscCharset, "SMSCCharset", SectionRule::kConnOnlyOrServer, ""},
    {Setting::kSmscCharsetDefault, "SMSCCharsetDefault", SectionRule::kConnOnlyOrServer, ""},
    {Setting::kEmsServiceType, "EMSServiceType", SectionRule::kConnOnly, ""},
    {Setting::kServiceType, "ServiceType", SectionRule::kConnOnly, ""},
    {Setting::kDefaultSmppOptions, "DefaultSMPPOptions", SectionRule::kConnOnly, ""},
    {Setting::kDeliveryReceiptFlag, "DeliveryReceiptFlag", SectionRule::kSmpp, "0"},
    {Setting::kDisableDeliveryReceipt, "DisableDeliveryReceipt", SectionRule::kSmpp, ""},
    {Setting::kSmpp34Server, "SMPP34Server", SectionRule::kSmppOnce, ""},
    {Setting::kSmscRouteTlv, "SMSCRouteTLV", SectionRule::kSmpp, ""},
    {Setting::kTrackSmppReceipts, "TrackSMPPReceipts", SectionRule::kRelaycfg, "Yes"},
    {Setting::kMaxSmppShortCodeLen, "MaxSMPPShortCodeLen", SectionRule::kRelaycfg, "5"},
    {Setting::kIgnoreReceiptedMessageId, "IgnoreReceiptedMessageID", SectionRule::kRelaycfg, ""},
    {Setting::kFixSmppReceipts, "FixSMPPReceipts", SectionRule::kRelaycfg, "Yes"},
};

constexpr const SettingSpec& SpecOf(Setting s) { return kSettingSpecs[static_cast<size_t>(s)]; }

inline constexpr std::string_view kSmppSection = "SMPP";
inline constexpr std::string_view kMainSection = "RELAYCFG";
inline constexpr std::string_view kMainIniName = "RELAYCFG.INI";
// Longest value read; the async submit path cuts its own reads shorter.
inline constexpr size_t kMaxSettingText = 4095;

// Which section a call reads: a client call passes its connection's section
// (empty when it names none); the server side has none and uses [SMPP].
struct SettingsScope {
  std::string_view section;
  bool server = false;

  static SettingsScope Client(std::string_view section) { return {section, false}; }
  static SettingsScope Server() { return {{}, true}; }
};

// Makes sure the user store reads the main INI file: when the program has
// not registered one, RELAYCFG.INI in the program data directory is used.
void EnsureMainIniRegistered();

// The value text (the default when absent), cut at max_chars characters.
std::string SettingText(Setting s, const SettingsScope& scope, size_t max_chars = kMaxSettingText);
bool SettingBool(Setting s, const SettingsScope& scope);
uint32_t SettingNumber(Setting s, const SettingsScope& scope);

// SourceTON, SourceNPI, DestTON, DestNPI: kUnsetTonNpi (automatic) when empty
// or not an octet value.
uint8_t TonNpiSetting(Setting s, const SettingsScope& scope);
// BindTON, BindNPI: unset reads as 0.
uint8_t BindTonNpi(Setting s, const SettingsScope& scope);
// CommandTimeout in seconds; 0 or absent gives 120.
uint32_t CommandTimeoutSeconds(const SettingsScope& scope);
// The bind waits at most 30 seconds, whatever CommandTimeout says.
uint32_t BindTimeoutSeconds(const SettingsScope& scope);
// NullRemap: the octet (two hex digits) standing for GSM 0x00 on this link.
std::optional<uint8_t> NullRemap(const SettingsScope& scope);
// BinaryDCS: data_coding for binary messages, when set.
std::optional<uint8_t> BinaryDcs(const SettingsScope& scope);
// SMSCRouteTLV: the hex tag of the route-information TLV, when set and non-zero.
std::optional<uint16_t> SmscRouteTlv();

enum class SmscCharset : uint8_t { kNone, kIa5, kIso88591 };
// SMSCCharset: "IA5" or "iso-8859-1", compared ignoring case.
SmscCharset SmscCharsetSetting(const SettingsScope& scope);

// SMPP34Server, read on first use and kept for the life of the process.
bool Smpp34Server();

}  // namespace kel::smpp
