// Section resolution is one function over the rule table; the typed readers
// below only parse the text.
#include "pdulink/settings.h"

#include <atomic>
#include <mutex>

#include "pdulink/address.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::smpp {

namespace {

using userstore::IniFile;

// Used when CommandTimeout reads as 0, and the static_assert keeps it equal to the table's default
// text.
constexpr uint32_t kDefaultCommandTimeout = 120;
static_assert(SpecOf(Setting::kCommandTimeout).default_value == "120");
// Cap on the bind wait: BindTimeoutSeconds takes the smaller of this and the command timeout.
constexpr uint32_t kMaxBindWait = 30;

// A missing key gives spec.default_value, and max_chars is passed through to the user store.
std::string Read(std::string_view section, const SettingSpec& spec, size_t max_chars) {
  return userstore::IniGet(IniFile::kMain, section, spec.key, spec.default_value, max_chars);
}

// The server side never uses a connection section, even if one is passed, and an empty section
// counts as none.
bool HasSection(const SettingsScope& scope) { return !scope.server && !scope.section.empty(); }

// For example, with BindTON blank in the connection's section, kConnPlus falls through to [SMPP].
// With AddressRange missing from that section, kConn gives the default "" and never looks at
// [SMPP].
std::string ReadByRule(const SettingSpec& spec, const SettingsScope& scope, size_t max_chars) {
  switch (spec.rule) {
    case SectionRule::kConn:
      return Read(HasSection(scope) ? scope.section : kSmppSection, spec, max_chars);
    case SectionRule::kConnPlus: {
      if (HasSection(scope)) {
        std::string value = Read(scope.section, spec, max_chars);
        // Blank or all-whitespace text counts as unset; otherwise the untrimmed text is returned.
        if (!kel::TrimBlanks(value).empty()) return value;
      }
      return Read(kSmppSection, spec, max_chars);
    }
    case SectionRule::kConnOnly:
      // Without a section the INI is not read at all, and the default is cut to max_chars like a
      // read value.
      return HasSection(scope) ? Read(scope.section, spec, max_chars)
                               : std::string(kel::CutTo(spec.default_value, max_chars));
    case SectionRule::kConnOnlyOrServer:
      if (scope.server) return Read(kSmppSection, spec, max_chars);
      return HasSection(scope) ? Read(scope.section, spec, max_chars)
                               : std::string(kel::CutTo(spec.default_value, max_chars));
    case SectionRule::kSmpp:
    // kSmppOnce reads exactly like kSmpp here; the first value is kept only by Smpp34Server's
    // static.
    case SectionRule::kSmppOnce:
      return Read(kSmppSection, spec, max_chars);
    case SectionRule::kRelaycfg:
      return Read(kMainSection, spec, max_chars);
  }
  // Reached only for a rule value outside the enum.
  return std::string(spec.default_value);
}

}  // namespace

// The atomic flag skips the mutex after the first completed call. The release store follows
// registration, so a later acquire load sees the file set. A program that registered its own INI
// keeps it.
void EnsureMainIniRegistered() {
  static std::atomic<bool> registered{false};
  if (registered.load(std::memory_order_acquire)) return;
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (userstore::IniPath(IniFile::kMain).empty()) {
    std::string path = userstore::ProgramDataDir() + std::string(kMainIniName);
    SMSIniSetFilename(path.c_str());
  }
  registered.store(true, std::memory_order_release);
}

std::string SettingText(Setting s, const SettingsScope& scope, size_t max_chars) {
  EnsureMainIniRegistered();
  return ReadByRule(SpecOf(s), scope, max_chars);
}

bool SettingBool(Setting s, const SettingsScope& scope) {
  return kel::ParseBool(SettingText(s, scope));
}

uint32_t SettingNumber(Setting s, const SettingsScope& scope) {
  return kel::ParseLeadingUInt(SettingText(s, scope));
}

uint8_t TonNpiSetting(Setting s, const SettingsScope& scope) {
  std::string text = SettingText(s, scope);
  std::string_view value = kel::TrimBlanks(text);
  // "1" gives 1 and "300" gives kUnsetTonNpi, while non-numeric text parses as 0, which is a real
  // value.
  if (value.empty()) return kUnsetTonNpi;
  uint32_t n = kel::ParseLeadingUInt(value);
  return n > 0xFF ? kUnsetTonNpi : static_cast<uint8_t>(n);
}

uint8_t BindTonNpi(Setting s, const SettingsScope& scope) {
  uint8_t v = TonNpiSetting(s, scope);
  return v == kUnsetTonNpi ? 0 : v;
}

// An absent key reads the default "120", while "0" or non-numeric text gives 0 and so also 120.
uint32_t CommandTimeoutSeconds(const SettingsScope& scope) {
  uint32_t t = SettingNumber(Setting::kCommandTimeout, scope);
  return t == 0 ? kDefaultCommandTimeout : t;
}

uint32_t BindTimeoutSeconds(const SettingsScope& scope) {
  // For example, 120 gives 30 and 10 gives 10.
  uint32_t t = CommandTimeoutSeconds(scope);
  return t < kMaxBindWait ? t : kMaxBindWait;
}

std::optional<uint8_t> NullRemap(const SettingsScope& scope) {
  std::string text = SettingText(Setting::kNullRemap, scope);
  std::string_view value = kel::TrimBlanks(text);
  // Only the first two characters are parsed: "FF" gives 0xFF, and a value not starting with a hex
  // digit gives no remap.
  if (value.empty() || !kel::IsHexDigit(value.front())) return std::nullopt;
  uint32_t octet = kel::ParseLeadingHex(value.substr(0, 2));
  return static_cast<uint8_t>(octet);
}

std::optional<uint8_t> BinaryDcs(const SettingsScope& scope) {
  std::string text = SettingText(Setting::kBinaryDcs, scope);
  std::string_view value = kel::TrimBlanks(text);
  // The value must start with a digit. "0" is accepted and gives data_coding 0, while "256" is
  // rejected.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  uint32_t dcs = kel::ParseLeadingUInt(value);
  if (dcs > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(dcs);
}

std::optional<uint16_t> SmscRouteTlv() {
  std::string text = SettingText(Setting::kSmscRouteTlv, SettingsScope::Server());
  // Parsed as hex, so "4001" gives tag 0x4001; 0 or anything above 0xFFFF gives no tag.
  uint32_t t = kel::ParseLeadingHex(kel::TrimBlanks(text));
  if (t == 0 || t > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(t);
}

SmscCharset SmscCharsetSetting(const SettingsScope& scope) {
  std::string text = SettingText(Setting::kSmscCharset, scope);
  std::string_view value = kel::TrimBlanks(text);
  if (kel::EqualsNoCase(value, "IA5")) return SmscCharset::kIa5;
  if (kel::EqualsNoCase(value, "iso-8859-1")) return SmscCharset::kIso88591;
  return SmscCharset::kNone;
}

bool Smpp34Server() {
  // A function-local static is read on the first call only, with thread-safe initialisation, so
  // later INI edits are not seen.
  static const bool value = SettingBool(Setting::kSmpp34Server, SettingsScope::Server());
  return value;
}

}  // namespace kel::smpp
