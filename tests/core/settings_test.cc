/*
 * Tests core helpers around settings. These cover DCS and port parsing, the connection gate's
 * total and per-address limits, loading global settings from the INI store with their
 * substitutions, and the consistency of the global key table. They also cover connection names,
 * kinds and sections, the startup lists built from INI sections, the restart trigger comparison,
 * the once-an-hour queue alert and the framing of a WAP push datagram. Tests write values with
 * userstore::IniSet before calling the loader or builder they check. GlobalKeysWithTheirRules
 * restores the settings it replaced.
 */
#include "service/core/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/text.h"
#include "service/core/alerts.h"
#include "service/core/connection_gate.h"
#include "service/core/connection_names.h"
#include "service/core/service.h"
#include "service/core/startup_lists.h"
#include "userstore/userstore.h"

namespace kel::core {
namespace {

using userstore::IniFile;

TEST(SettingsTest, DcsSettingParsing) {
  struct Case {
    const char* value;
    uint8_t fallback, expected;
  } cases[] = {{"F5", 0xF5, 0xF5}, {"4", 0xF5, 4}, {"", 0xF5, 0xF5}, {"x1", 0xF5, 0xF5},
               {"08", 0, 8},       {"G", 0, 0},    {"1F5", 0, 0x1F}};
  // ParseDcsSetting reads at most two leading hex digits, so "1F5" gives 0x1F. A value with no
  // leading hex digit ("", "x1", "G") gives the fallback.
  for (const Case& c : cases)
    EXPECT_EQ(ParseDcsSetting(c.value, c.fallback), c.expected) << c.value;
}

TEST(SettingsTest, PortsOutsideSixteenBitsAreRefusedNotCut) {
  struct Case {
    const char* value;
    bool valid;
    uint16_t port;
  } cases[] = {{"", true, 0},           {"0", true, 0},         {"8800", true, 8800},
               {" 443 ", true, 443},    {"65535", true, 65535}, {"65536", false, 0},
               {"88001", false, 0},     {"-1", false, 0},       {"80x", false, 0},
               {"4294967297", false, 0}};
  // The port starts at 1 so the check shows it is always written: 0 for an empty value or any
  // refused one. Spaces around the digits are accepted.
  for (const Case& c : cases) {
    uint16_t port = 1;
    EXPECT_EQ(ParsePort(c.value, &port), c.valid) << c.value;
    EXPECT_EQ(port, c.port) << c.value;
  }
}

TEST(ConnectionGateTest, TotalAndPerAddressLimits) {
  // Limits are 5 connections in all and 2 per address.
  ConnectionGate gate(5, 2);
  const uint32_t a = 1, b = 2, c = 3;
  EXPECT_EQ(gate.Admit(a), ConnectionGate::Refusal::kNone);
  EXPECT_EQ(gate.Admit(a), ConnectionGate::Refusal::kNone);
  EXPECT_EQ(gate.Admit(a), ConnectionGate::Refusal::kAddress);  // a third from a
  EXPECT_EQ(gate.Admit(b), ConnectionGate::Refusal::kNone);
  EXPECT_EQ(gate.Admit(b), ConnectionGate::Refusal::kNone);
  EXPECT_EQ(gate.Admit(c), ConnectionGate::Refusal::kNone);
  EXPECT_EQ(gate.Admit(c), ConnectionGate::Refusal::kTotal);  // five in all
  gate.Release(a);
  EXPECT_EQ(gate.from(a), 1u);
  // Releasing one from a brings the total to 4, so c's second connection now fits.
  EXPECT_EQ(gate.Admit(c), ConnectionGate::Refusal::kNone);
  for (uint32_t addr : {a, b, b, c, c}) gate.Release(addr);
  EXPECT_EQ(gate.total(), 0u);
  gate.Release(c);  // an unknown release changes nothing
  EXPECT_EQ(gate.total(), 0u);
  // A limit of 0 disables that check.
  ConnectionGate open(0, 0);  // no limits
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(open.Admit(a), ConnectionGate::Refusal::kNone);
}

TEST(SettingsTest, GlobalKeysWithTheirRules) {
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "DebugMaxSize", "1"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "MaxQDirEntries", "0"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "DefaultMsgLimitPerDay", "0"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "SeparateUserQueues", "no"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "Debug2", "On"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMmsc, "MMSC", "EMailAutoSmilParDur", "7s"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMmsc, "MMSC", "EMailAutoSmilParDurVideo", "20s"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMmsc, "MMSC", "EMailAutoSmilHeader", "a\\r\\nb"));
  GlobalSettings saved = Settings();
  LoadGlobalSettings();
  const GlobalSettings& s = Settings();
  // A DebugMaxSize of 1 gives 1048576 bytes, and MaxQDirEntries 0 is replaced by 1000000.
  EXPECT_EQ(s.debug_max_size, 1048576u);
  EXPECT_EQ(s.max_q_dir_entries, 1000000u);
  // A per-day limit of 0 loads as -1. "no" and "On" are read as false and true.
  EXPECT_EQ(s.default_msg_limit_per_day, -1);
  EXPECT_FALSE(s.separate_user_queues);
  EXPECT_TRUE(s.debug2);
  // These keys were not written, so they show the values the loader gives an unset key.
  EXPECT_EQ(s.binary_dcs, 0xF5);
  EXPECT_EQ(s.ip_modem_max_bytes, 1u);
  // Par durations are wrapped into a <par dur="..."> tag. The escaped header's \r\n becomes a real
  // CR LF.
  EXPECT_EQ(s.smil_par_text, "<par dur=\"7s\">");
  EXPECT_EQ(s.smil_par_video, "<par dur=\"20s\">");
  EXPECT_EQ(s.email_auto_smil_header, "a\r\nb");
  MutableSettings() = saved;
}

TEST(SettingsTest, KeyTableRowsAreConsistent) {
  std::set<std::string, std::less<>> seen;
  for (const GlobalKey& k : GlobalKeys()) {
    // Keys must be unique ignoring case.
    EXPECT_TRUE(seen.insert(ToLowerAscii(k.key)).second) << "twice: " << k.key;
    int fields = (k.flag != nullptr) + (k.text != nullptr) + (k.number != nullptr) +
                 (k.period_limit != nullptr) + (k.bytes != nullptr) + (k.octet != nullptr);
    // Each row must point at exactly one target field.
    EXPECT_EQ(fields, 1) << k.key;
    bool matches = false;
    switch (k.form) {
      case GlobalForm::kBool:
        // A boolean row needs a flag field and a default of exactly "Yes" or "No"; every other
        // form needs the pointer matching its kind.
        matches = k.flag && (k.def == "Yes" || k.def == "No");
        break;
      case GlobalForm::kText:
      case GlobalForm::kEscapedText:
      case GlobalForm::kParDuration:
        matches = k.text != nullptr;
        break;
      case GlobalForm::kNumber:
      case GlobalForm::kUNumber:
        matches = k.number != nullptr;
        break;
      case GlobalForm::kMegabytes:
        matches = k.bytes != nullptr;
        break;
      case GlobalForm::kPeriodLimit:
        matches = k.period_limit != nullptr;
        break;
      case GlobalForm::kDcs:
        matches = k.octet != nullptr;
        break;
    }
    EXPECT_TRUE(matches) << k.key;
  }
}

TEST(ConnectionNamesTest, SectionsAndKinds) {
  EXPECT_EQ(SectionForConnection("SMPP - 10.0.0.1:2775"), "SMPP - 10.0.0.1:2775");
  // The protocol prefix is recognised in any case, and such names are their own sections.
  EXPECT_EQ(SectionForConnection("smpp - x"), "smpp - x");
  // A name with no known prefix is a modem, and its section is the name under "Modem - ".
  EXPECT_EQ(SectionForConnection("COM1"), "Modem - COM1");
  EXPECT_EQ(ConnectionOfSection("Modem - COM1"), "COM1");
  EXPECT_EQ(ConnectionOfSection("UCP - host"), "UCP - host");
  EXPECT_TRUE(IsConnectionSection("IPModem - 1.2.3.4"));
  EXPECT_FALSE(IsConnectionSection("RELAYCFG"));
  EXPECT_EQ(KindOfConnection("CIMD - x"), ConnectionKind::kCimd);
  EXPECT_EQ(KindOfConnection("/dev/ttyUSB0"), ConnectionKind::kModem);
  EXPECT_EQ(EscapeSectionName("Modem - a[1]"), "Modem - a\\x5B1\\x5D");
  // Brackets are escaped as \x5B and \x5D, and unescaping accepts hex in either case.
  EXPECT_EQ(UnescapeSectionName("Modem - a\\x5b1\\x5D"), "Modem - a[1]");
}

// Every kind as its name selects it: label, settings section, and whether
// that section is recognised as a connection section.
TEST(ConnectionNamesTest, EveryKindByItsName) {
  struct Case {
    const char* name;
    ConnectionKind kind;
    const char* label;
    const char* section;
    bool name_is_section;
  } cases[] = {
      {"SMPP - a:2775", ConnectionKind::kSmpp, "SMPP", "SMPP - a:2775", true},
      {"http - a", ConnectionKind::kHttp, "HTTP", "http - a", true},
      {"UCP - a:1", ConnectionKind::kUcp, "UCP", "UCP - a:1", true},
      {"cimd - a:1", ConnectionKind::kCimd, "CIMD", "cimd - a:1", true},
      {"SDKLink - x", ConnectionKind::kSdkLink, "SDKLink", "Modem - SDKLink - x", false},
      {"IPModem - 1.2.3.4:23", ConnectionKind::kIpModem, "Modem", "IPModem - 1.2.3.4:23", true},
      {"/dev/ttyUSB0", ConnectionKind::kModem, "Modem", "Modem - /dev/ttyUSB0", false},
      {"SMPP-a", ConnectionKind::kModem, "Modem", "Modem - SMPP-a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KindOfConnection(c.name), c.kind) << c.name;
    EXPECT_STREQ(ConnectionKindLabel(KindOfConnection(c.name)), c.label) << c.name;
    EXPECT_EQ(SectionForConnection(c.name), c.section) << c.name;
    EXPECT_TRUE(IsConnectionSection(c.section)) << c.name;
    EXPECT_EQ(IsConnectionSection(c.name), c.name_is_section) << c.name;
    // Each section maps back to the exact connection name, including the "Modem - " cases.
    EXPECT_EQ(ConnectionOfSection(c.section), c.name) << c.name;
  }
}

TEST(StartupListsTest, RoutingSenderAndExtraArguments) {
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "SMPP - a:1", "Route1", "+44*"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "SMPP - a:1", "Route2", "Sender=+1*"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "SMPP - a:1", "PhoneNumber", "111, 222"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "Modem - COM1", "Route1", "+33*"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "Modem - COM1", "SenderAddress", "999"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "NotAConnection", "Route1", "+1*"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "IPRestrictions", "Allowed1", "192.168.*.*"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "IPRestrictions", "Allowed3", "10.*.*.*"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "ExtraHttpArgList", "Ref; Tag,,X"));
  BuildStartupLists();
  const StartupLists& l = Lists();
  // Each route is "pattern,connection" with the connection name, not the section (COM1). A Sender=
  // route gains a leading '='. The section that is not a connection contributes nothing.
  EXPECT_EQ(l.preferred_routing,
            (std::vector<std::string>{"+44*,SMPP - a:1", "=Sender=+1*,SMPP - a:1", "+33*,COM1"}));
  // PhoneNumber is split on commas with spaces trimmed, and SenderAddress adds one entry.
  EXPECT_EQ(l.preferred_sender,
            (std::vector<std::string>{"111,SMPP - a:1", "222,SMPP - a:1", "999,COM1"}));
  EXPECT_EQ(l.allowed, std::vector<std::string>{"192.168.*.*"});  // stops at the gap
  // Both ';' and ',' separate extra arguments; spaces are trimmed and empty items dropped.
  EXPECT_EQ(l.extra_args, (std::vector<std::string>{"Ref", "Tag", "X"}));
  FreeStartupLists();
  EXPECT_TRUE(Lists().preferred_routing.empty());
}

TEST(RestartTriggerTest, OnlyLaterValuesIgnoringCase) {
  // A restart is triggered only when the new value compares greater, ignoring case. Any value is
  // greater than an empty one, and an empty one is never greater.
  EXPECT_TRUE(RestartTriggered("20090608", "20090609"));
  EXPECT_FALSE(RestartTriggered("20090608", "20090101"));
  EXPECT_FALSE(RestartTriggered("abc", "ABC"));
  EXPECT_TRUE(RestartTriggered("", "1"));
  EXPECT_FALSE(RestartTriggered("1", ""));
}

TEST(QueueAlertTest, AlertOncePerHourThenResolved) {
  int64_t last = 0;
  CheckQueueSizeAlert(5, 10, 1000, &last);
  EXPECT_EQ(last, 0);
  // A size over the threshold records the alert time in last.
  CheckQueueSizeAlert(11, 10, 1000, &last);
  EXPECT_EQ(last, 1000);
  CheckQueueSizeAlert(12, 10, 2000, &last);  // within the hour: no new alert
  EXPECT_EQ(last, 1000);
  // 3601 s after the first alert a repeat alert is recorded.
  CheckQueueSizeAlert(12, 10, 4601, &last);
  EXPECT_EQ(last, 4601);
  // A size at or below the threshold resets last to 0.
  CheckQueueSizeAlert(3, 10, 4700, &last);  // resolved
  EXPECT_EQ(last, 0);
  CheckQueueSizeAlert(30, 0, 5000, &last);  // threshold 0: never
  EXPECT_EQ(last, 0);
}

TEST(WapPushTest, DatagramBecomesInboundMessage) {
  // The datagram's bytes become hex Data under a fixed UDH and DCS=4 in an [SMS-IN] block with CR
  // LF line ends.
  EXPECT_EQ(WapPushMessage(std::string("\x01\x06\xAB", 3)),
            "[SMS-IN]\r\nSender=IPNotify\r\nUDH=0605040B8423F0\r\nDCS=4\r\nData=0106AB\r\n");
}

}  // namespace
}  // namespace kel::core
