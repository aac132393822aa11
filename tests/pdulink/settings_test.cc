/*
 * Tests the settings readers against a temporary INI file. Each test points the INI functions at a
 * fresh RELAYCFG.INI, writes keys through Set, then checks what the typed readers return for three
 * scopes: a named client section, a client with no section, and the server. The cases cover which
 * section a key is looked up in, defaults for absent keys, accepted boolean spellings, range and
 * radix rules for numbers, and that each call reads the file again.
 */
#include "pdulink/settings.h"

#include <gtest/gtest.h>

#include "pdulink/address.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::smpp {
namespace {

// Each test gets its own RELAYCFG.INI, registered with the user store.
class SettingsTest : public ::testing::Test {
 protected:
  // Points the INI functions at a file inside dir_, so no test sees another's keys.
  void SetUp() override {
    path_ = dir_ / "RELAYCFG.INI";
    SMSIniSetFilename(path_.c_str());
  }
  // Runs before the fixture's members, dir_ included, are destroyed.
  void TearDown() override { SMSIniSetFilename(""); }

  void Set(const char* section, const char* key, const char* value) {
    // ASSERT_TRUE here returns only from this helper, so the section and key are streamed to show
    // which write failed.
    ASSERT_TRUE(SMSIniWriteProfileString(section, key, value)) << section << " " << key;
  }

  kel::testing::TempDir dir_;
  std::string path_;
  const SettingsScope conn_ = SettingsScope::Client("SMPP - smsc1");
  // A client scope with an empty section name, which switches some settings to [SMPP] or to no
  // lookup at all.
  const SettingsScope no_section_ = SettingsScope::Client("");
  const SettingsScope server_ = SettingsScope::Server();
};

TEST_F(SettingsTest, SectionRules) {
  Set("SMPP", "AddressRange", "44*");
  Set("SMPP", "PriorityFlag", "2");
  Set("SMPP", "ValidityPeriod", "000001000000000R");
  Set("SMPP - smsc1", "EMSServiceType", "EMS");
  Set("SMPP", "EMSServiceType", "IGNORED");
  Set("SMPP", "SMSCCharset", "IA5");
  Set("SMPP - smsc1", "SMSCCharset", "iso-8859-1");
  Set("RELAYCFG", "MaxSMPPShortCodeLen", "6");
  Set("SMPP - smsc1", "MaxSMPPShortCodeLen", "9");

  // conn: the named section only, [SMPP] only when no section is named.
  EXPECT_EQ(SettingText(Setting::kAddressRange, conn_), "");
  EXPECT_EQ(SettingText(Setting::kAddressRange, no_section_), "44*");
  // PriorityFlag exists only in [SMPP], so the named client reads 0 while the server reads 2.
  EXPECT_EQ(SettingNumber(Setting::kPriorityFlag, conn_), 0u);
  EXPECT_EQ(SettingNumber(Setting::kPriorityFlag, server_), 2u);
  // conn+: falls back to [SMPP] when the section's value is empty.
  EXPECT_EQ(SettingText(Setting::kValidityPeriod, conn_), "000001000000000R");
  // conn only: never [SMPP] on the client side.
  EXPECT_EQ(SettingText(Setting::kEmsServiceType, conn_), "EMS");
  // EMSServiceType comes only from the named section, so [SMPP]'s IGNORED never shows up.
  EXPECT_EQ(SettingText(Setting::kEmsServiceType, no_section_), "");
  EXPECT_EQ(SettingText(Setting::kEmsServiceType, server_), "");
  // conn only, [SMPP] on the server side.
  EXPECT_EQ(SmscCharsetSetting(conn_), SmscCharset::kIso88591);
  // SMSCCharset is set in [SMPP], yet an unnamed client still gets kNone.
  EXPECT_EQ(SmscCharsetSetting(no_section_), SmscCharset::kNone);
  EXPECT_EQ(SmscCharsetSetting(server_), SmscCharset::kIa5);
  // [RELAYCFG] whatever the scope.
  EXPECT_EQ(SettingNumber(Setting::kMaxSmppShortCodeLen, conn_), 6u);
}

TEST_F(SettingsTest, Defaults) {
  // No keys are written, so each reader returns its built-in default.
  EXPECT_EQ(CommandTimeoutSeconds(conn_), 120u);
  EXPECT_TRUE(SettingBool(Setting::kTrackSmppReceipts, conn_));
  EXPECT_TRUE(SettingBool(Setting::kFixSmppReceipts, conn_));
  EXPECT_EQ(SettingNumber(Setting::kMaxSmppShortCodeLen, conn_), 5u);
  EXPECT_FALSE(SettingBool(Setting::kUseTlv, conn_));
  EXPECT_EQ(SettingNumber(Setting::kTruncateText, conn_), 0u);
  EXPECT_EQ(TonNpiSetting(Setting::kSourceTon, conn_), kUnsetTonNpi);
  EXPECT_EQ(BindTonNpi(Setting::kBindTon, conn_), 0);
  EXPECT_EQ(NullRemap(conn_), std::nullopt);
  EXPECT_EQ(BinaryDcs(conn_), std::nullopt);
  EXPECT_EQ(SmscRouteTlv(), std::nullopt);
  // A [RELAYCFG] value overrides the default for every scope.
  Set("RELAYCFG", "TrackSMPPReceipts", "No");
  EXPECT_FALSE(SettingBool(Setting::kTrackSmppReceipts, conn_));
}

TEST_F(SettingsTest, CommandTimeoutAndBindWait) {
  Set("SMPP - smsc1", "CommandTimeout", "0");
  // A CommandTimeout of 0 counts as unset and gives 120. The bind wait stays 30 at 200 but drops
  // to 12, so it follows the shorter of the two.
  EXPECT_EQ(CommandTimeoutSeconds(conn_), 120u);
  EXPECT_EQ(BindTimeoutSeconds(conn_), 30u);
  Set("SMPP - smsc1", "CommandTimeout", "200");
  EXPECT_EQ(CommandTimeoutSeconds(conn_), 200u);
  EXPECT_EQ(BindTimeoutSeconds(conn_), 30u);
  Set("SMPP - smsc1", "CommandTimeout", "12");
  EXPECT_EQ(BindTimeoutSeconds(conn_), 12u);
}

TEST_F(SettingsTest, BooleanValues) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{"yes", true},      {"true", true}, {"On", true}, {"1", true}, {"Y", true},
               {"Enabled", false}, {"no", false},  {"0", false}, {"", false}, {"off", false}};
  for (const auto& c : cases) {
    Set("SMPP - smsc1", "UseTLV", c.value);
    EXPECT_EQ(SettingBool(Setting::kUseTlv, conn_), c.expected) << '"' << c.value << '"';
  }
}

TEST_F(SettingsTest, BindTonFallsBackToSmppSection) {
  // An empty value in the named section falls through to [SMPP]'s 1.
  Set("SMPP - smsc1", "BindTON", "");
  Set("SMPP", "BindTON", "1");
  EXPECT_EQ(BindTonNpi(Setting::kBindTon, conn_), 1);
  Set("SMPP - smsc1", "BindTON", "2");
  EXPECT_EQ(BindTonNpi(Setting::kBindTon, conn_), 2);
}

TEST_F(SettingsTest, TypedValues) {
  Set("SMPP - smsc1", "SourceTON", "5");
  // 300 does not fit in an octet, so it reads as unset.
  Set("SMPP - smsc1", "SourceNPI", "300");
  // NullRemap and SMSCRouteTLV are parsed as hex ("bf" gives 0xBF, "1401" gives 0x1401), while
  // BinaryDCS is parsed as decimal.
  Set("SMPP - smsc1", "NullRemap", "bf");
  Set("SMPP - smsc1", "BinaryDCS", "245");
  Set("SMPP", "SMSCRouteTLV", "1401");
  EXPECT_EQ(TonNpiSetting(Setting::kSourceTon, conn_), 5);
  EXPECT_EQ(TonNpiSetting(Setting::kSourceNpi, conn_), kUnsetTonNpi) << "not an octet";
  EXPECT_EQ(NullRemap(conn_), 0xBF);
  EXPECT_EQ(BinaryDcs(conn_), 245);
  EXPECT_EQ(BinaryDcs(no_section_), std::nullopt) << "read only for a named section";
  EXPECT_EQ(SmscRouteTlv(), 0x1401);
}

TEST_F(SettingsTest, ValuesAreReadAtTheMomentOfUse) {
  Set("SMPP - smsc1", "GSMPack", "Yes");
  EXPECT_TRUE(SettingBool(Setting::kGsmPack, conn_));
  // The second write changes the result without any reload call.
  Set("SMPP - smsc1", "GSMPack", "No");
  EXPECT_FALSE(SettingBool(Setting::kGsmPack, conn_));
}

}  // namespace
}  // namespace kel::smpp
