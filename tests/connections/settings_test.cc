// Connection settings: defaults and value forms of the key tables, and the
// reload test's split between restart and taken-over keys.
#include <gtest/gtest.h>

#include "service/connections/connection_settings.h"
#include "tests/connections/fake_config.h"

namespace kel::connections {
namespace {

using testing::FakeConfig;

// This string is both the connection name and its ini section.
constexpr const char* kSmpp = "SMPP - smsc:2775";

// An empty config yields the defaults. `keep_alive_ms` is `keep_alive` in milliseconds: 58 gives
// 58000. The version 0x34 stands for 3.4.
TEST(SettingsTest, SmppDefaults) {
  FakeConfig config;
  SmppSettings s = LoadSmppSettings(config, kSmpp);
  EXPECT_EQ(s.version, 0x34u);
  EXPECT_TRUE(s.sender_address_override);
  EXPECT_EQ(s.keep_alive, 58u);
  EXPECT_EQ(s.keep_alive_ms(), 58000u);
  EXPECT_EQ(s.command_timeout, 120u);
  EXPECT_EQ(s.window_size, 0u);
  EXPECT_FALSE(s.receive_only);
  EXPECT_EQ(s.sender_port, (PortPair{0, 0}));
}

// "V3.3" reads as 0x33. A port without a colon fills only the first half of the pair. The address
// list keeps its whole text and its first entry. A 200-character user name is cut to 149.
TEST(SettingsTest, SmppValueForms) {
  FakeConfig config;
  config.Set(kSmpp, "SMPPVersion", "V3.3")
      .Set(kSmpp, "KeepAlive", "")
      .Set(kSmpp, "CommandTimeout", "0")
      .Set(kSmpp, "SenderPort", "4000:2776")
      .Set(kSmpp, "ReceiverPort", "4001")
      .Set(kSmpp, "SenderAddress", "12345,67890")
      .Set(kSmpp, "SenderAddressOverride", "No")
      .Set(kSmpp, "UserName", std::string(200, 'u'));
  SmppSettings s = LoadSmppSettings(config, kSmpp);
  EXPECT_EQ(s.version, 0x33u);
  EXPECT_EQ(s.keep_alive, 58u);  // empty reads as the default
  // CommandTimeout "0" falls back to 120, unlike KeepAlive "0" below, which is kept as 0.
  EXPECT_EQ(s.command_timeout, 120u);
  EXPECT_EQ(s.sender_port, (PortPair{4000, 2776}));
  EXPECT_EQ(s.receiver_port, (PortPair{4001, 0}));
  EXPECT_EQ(s.sender_address.all, "12345,67890");
  EXPECT_EQ(s.sender_address.first, "12345");
  EXPECT_FALSE(s.sender_address_override);
  EXPECT_EQ(s.user_name.size(), 149u);

  // An explicit 0 is kept, while an empty value read as the default 58.
  config.Set(kSmpp, "KeepAlive", "0");
  EXPECT_EQ(LoadSmppSettings(config, kSmpp).keep_alive, 0u);
}

TEST(SettingsTest, WindowSizeIsBounded) {
  FakeConfig config;
  // 300 stays as given. 1000 and anything above, up to 4294967295, all read as `kMaxWindowSize`.
  for (auto [value, expected] : {std::pair{"300", 300u},
                                 {"1000", kMaxWindowSize},
                                 {"1001", kMaxWindowSize},
                                 {"4294967295", kMaxWindowSize}}) {
    config.Set(kSmpp, "WindowSize", value);
    EXPECT_EQ(LoadSmppSettings(config, kSmpp).window_size, expected) << value;
  }
}

struct ReloadCase {
  const char* key;
  const char* before;
  const char* after;
  // `restart` is the value ReloadSmppSettings must return for the change from `before` to `after`.
  bool restart;
};

TEST(SettingsTest, SmppReloadSplitsRestartFromTakeOver) {
  // Moving WindowSize to or from 0 restarts, but 10 to 20 does not. An empty SMPPVersion reads as
  // 3.4, so "v3.3" restarts, while "v3.4" and "anything" both mean 3.4 and do not.
  const ReloadCase cases[] = {
      {"Password", "secret", "other", true},
      {"Password", "secret", "SECRET", false},  // restart texts ignore case
      {"UserName", "a", "b", true},
      {"SMPPVersion", "", "v3.3", true},
      {"SMPPVersion", "v3.4", "anything", false},  // both mean 3.4
      {"SenderPort", "4000:2775", "4000:2776", true},
      {"SenderPort", "4000:2775", "4001:2775", true},
      {"UseSSL", "No", "Yes", true},
      {"WindowSize", "10", "20", false},
      {"WindowSize", "0", "10", true},
      {"WindowSize", "10", "0", true},
      {"SenderAddress", "111", "222", false},
      {"RouteName", "a", "b", false},
      {"KeepAlive", "", "30", false},
      {"Validity", "", "2d", false},
      {"UseTLV", "No", "Yes", false},
  };
  for (const ReloadCase& c : cases) {
    // Each case starts from a fresh config, so earlier cases leave nothing behind.
    FakeConfig config;
    config.SetConnections({kSmpp}).Set(kSmpp, c.key, c.before);
    SmppSettings running = LoadSmppSettings(config, kSmpp);
    config.Set(kSmpp, c.key, c.after);
    EXPECT_EQ(ReloadSmppSettings(config, 1, kSmpp, &running), c.restart)
        << c.key << ": " << c.before << " -> " << c.after;
    if (!c.restart) {
      // Taken over: the running record now equals a fresh load.
      SmppSettings fresh = LoadSmppSettings(config, kSmpp);
      EXPECT_EQ(running.sender_address.all, fresh.sender_address.all);
      EXPECT_EQ(running.route_name, fresh.route_name);
      EXPECT_EQ(running.keep_alive, fresh.keep_alive);
      EXPECT_EQ(running.window_size, fresh.window_size);
      EXPECT_EQ(running.validity, fresh.validity);
      EXPECT_EQ(running.use_tlv, fresh.use_tlv);
    }
  }
}

// A restart does not block taking over the other keys: SenderAddress is applied at once. Password
// keeps its old empty value until the new pass loads it.
TEST(SettingsTest, TakenOverEvenWhenRestarting) {
  FakeConfig config;
  config.SetConnections({kSmpp});
  SmppSettings running = LoadSmppSettings(config, kSmpp);
  config.Set(kSmpp, "Password", "new").Set(kSmpp, "SenderAddress", "999");
  EXPECT_TRUE(ReloadSmppSettings(config, 1, kSmpp, &running));
  EXPECT_EQ(running.sender_address.first, "999");
  EXPECT_EQ(running.password, "");  // restart keys wait for the new pass
}

// The name is compared without regard to case, and only a different name restarts. Index -1 never
// asks for a restart.
TEST(SettingsTest, RenamedConnectionRestarts) {
  FakeConfig config;
  config.SetConnections({kSmpp});
  SmppSettings running = LoadSmppSettings(config, kSmpp);
  EXPECT_FALSE(ReloadSmppSettings(config, 1, kSmpp, &running));
  config.SetMain("Modem1", "smpp - SMSC:2775");  // same name in other case
  EXPECT_FALSE(ReloadSmppSettings(config, 1, kSmpp, &running));
  config.SetMain("Modem1", "SMPP - other:2775");
  EXPECT_TRUE(ReloadSmppSettings(config, 1, kSmpp, &running));
  // Receiver threads (-1) only refresh their record.
  EXPECT_FALSE(ReloadSmppSettings(config, -1, kSmpp, &running));
}

// With a Route1 entry the connection is not receive-only. Removing the route makes IsReceiveOnly
// true against the running record, and that change restarts. A change to ReceiveSingleConnection
// on a receive-only record also restarts.
TEST(SettingsTest, ReceiveOnlyStateChangeRestarts) {
  FakeConfig config;
  config.SetConnections({kSmpp})
      .Set(kSmpp, "Receive", "Yes")
      .Set(kSmpp, "RoutePrefOnly", "Yes")
      .Set(kSmpp, "Route1", "+44*");
  SmppSettings running = LoadSmppSettings(config, kSmpp);
  EXPECT_FALSE(running.receive_only);
  config.Unset(kSmpp, "Route1");
  EXPECT_TRUE(IsReceiveOnly(config, kSmpp, running));
  EXPECT_TRUE(ReloadSmppSettings(config, 1, kSmpp, &running));
  SmppSettings receive_only = LoadSmppSettings(config, kSmpp);
  EXPECT_TRUE(receive_only.receive_only);
  config.Set(kSmpp, "ReceiveSingleConnection", "Yes");
  EXPECT_TRUE(ReloadSmppSettings(config, 1, kSmpp, &receive_only));
}

// UCP defaults KeepAlive to 0, where SMPP uses 58. KeepAlive is taken over, while a ReceivePort
// change restarts.
TEST(SettingsTest, UcpCimdKeys) {
  constexpr const char* kUcp = "UCP - smsc:3000";
  FakeConfig config;
  config.SetConnections({kUcp});
  UcpCimdSettings s = LoadUcpCimdSettings(config, kUcp);
  EXPECT_EQ(s.keep_alive, 0u);
  EXPECT_TRUE(s.sender_address_override);
  config.Set(kUcp, "KeepAlive", "30");
  EXPECT_FALSE(ReloadUcpCimdSettings(config, 1, kUcp, core::ConnectionKind::kUcp, &s));
  EXPECT_EQ(s.keep_alive, 30u);
  config.Set(kUcp, "ReceivePort", "3001");
  EXPECT_TRUE(ReloadUcpCimdSettings(config, 1, kUcp, core::ConnectionKind::kUcp, &s));
}

// UseSSL is ignored while TLS is off. Turning TLS on lets a reload read it without a restart, and
// an HTTPProxy change restarts.
TEST(SettingsTest, HttpKeys) {
  constexpr const char* kHttp = "HTTP - gw:80#2";
  FakeConfig config;
  config.SetConnections({kHttp}).SetTls(false).Set(kHttp, "UseSSL", "Yes");
  HttpSettings s = LoadHttpSettings(config, kHttp);
  EXPECT_FALSE(s.use_ssl);  // not read without the TLS library
  EXPECT_EQ(s.cdma_size_limit, 112u);
  EXPECT_EQ(s.message_id_response_prefix, "MessageID=");
  EXPECT_NE(s.template_binary.find("&Binary=1&Data=@@Data@@"), std::string::npos);
  config.SetTls(true);
  EXPECT_FALSE(ReloadHttpSettings(config, 1, kHttp, &s));  // taken over
  EXPECT_TRUE(s.use_ssl);
  config.Set(kHttp, "HTTPProxy", "proxy:8080");
  EXPECT_TRUE(ReloadHttpSettings(config, 1, kHttp, &s));
}

TEST(SettingsTest, ModemKeys) {
  constexpr const char* kModem = "COM1";
  const std::string section = "Modem - COM1";  // FakeConfig is keyed by name
  FakeConfig config;
  config.SetConnections({kModem}).SetMain("ReceiveSMS", "Yes");
  ModemSettings s = LoadModemSettings(config, kModem);
  EXPECT_TRUE(s.receive_sms);  // falls back to [RELAYCFG]
  EXPECT_TRUE(s.send_response_simple);
  // The workaround depends on the name passed: true for "COM1", false for the other name.
  EXPECT_TRUE(ModemSendWorkaround(s, kModem));
  EXPECT_FALSE(ModemSendWorkaround(s, "Multitech USB"));
  // Changing ReceiveSMS restarts, DelayAfterError is taken over (500), and ReceiveTo restarts.
  config.Set(kModem, "ReceiveSMS", "No");
  EXPECT_TRUE(ReloadModemSettings(config, 1, kModem, &s));
  ModemSettings again = LoadModemSettings(config, kModem);
  config.Set(kModem, "DelayAfterError", "500");
  EXPECT_FALSE(ReloadModemSettings(config, 1, kModem, &again));
  EXPECT_EQ(again.delay_after_error, 500u);
  config.Set(kModem, "ReceiveTo", "Direct");
  EXPECT_TRUE(ReloadModemSettings(config, 1, kModem, &again));
}

}  // namespace
}  // namespace kel::connections
