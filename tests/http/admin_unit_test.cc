// The administration side's pure pieces and its password handling: the
// stored-password scrambling, the administrator check with hashed
// passwords, the address list, the cross-site test, the SMPP flag names, the
// three status renderings and the account parameter checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/version.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/http/admin/admin_access.h"
#include "service/http/admin/admin_queues.h"
#include "service/http/admin/admin_status.h"
#include "service/http/admin/sms_accounts.h"
#include "service/http/send/settings_documents.h"
#include "service/http/server/pages.h"
#include "service/http/server/params.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

TEST(AdminPasswordTest, ScramblesToTheConfigurationProgramsForm) {
  // Computed independently from the written rule (XOR with "qelvirt", minus
  // the nibble-swapped key byte two places on, nibbles as A.. and K..).
  EXPECT_EQ(ScramblePassword("Secret1"), "FWJTHTNXMPOZOZ");
  EXPECT_EQ(ScramblePassword(""), "");
  // The round trip must hold for an empty string, for text shorter and longer than the key, and
  // for bytes that are not text.
  for (std::string clear : {"a", "Secret1", "longer than the seven key bytes", "\xff\x01 x"})
    EXPECT_EQ(UnscramblePassword(ScramblePassword(clear)), clear) << clear;
  // A letter outside its range contributes 0 for its nibble; a lone letter
  // at the end is ignored.
  EXPECT_EQ(UnscramblePassword("zzzzZ"), UnscramblePassword("AKAK"));
}

// Each of these clear passwords comes back from AdminPasswordText after scrambling, including one
// made only of capitals.
TEST(AdminPasswordTest, TypedPasswordsAreTakenAsTypedAndScrambledOnesUnscrambled) {
  // Written by the configuration program: unscrambled.
  for (std::string clear : {"Secret1", "AdminPw1", "a b", "ABCDEFGH"})
    EXPECT_EQ(AdminPasswordText(ScramblePassword(clear)), clear) << clear;
  // Typed into the file: as they stand, including capitals in the scrambled
  // letter ranges whose unscrambled form is not text.
  for (std::string typed : {"AdminPw1", "S3cret pass", "ABC", "PASSWORD", "AKAK", "x", ""})
    EXPECT_EQ(AdminPasswordText(typed), typed) << typed;
}

// Before each test, the fixture clears the four administrator keys of RELAYCFG, so a value written
// by one test cannot grant or refuse access in the next. Writing nullptr removes a key, as
// AdminPasswordModify reads back empty afterwards.
class AdminCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key :
         {"AdminUser", "AdminPassword", "AdminPasswordDelete", "AdminPasswordModify"})
      SMSIniWriteProfileString("RELAYCFG", key, nullptr);
  }
  // Writes the value as given, so tests can store either a scrambled form or a typed one.
  static void Set(const char* key, const std::string& value) {
    SMSIniWriteProfileString("RELAYCFG", key, value.c_str());
  }
};

// SecureAdminPasswords turns each stored password into a hash, whether it was scrambled or typed.
// A key that is not set stays empty instead of becoming a hash of nothing.
TEST_F(AdminCredentialsTest, StoredPasswordsBecomeHashesAndMatchExactly) {
  Set("AdminUser", "Admin");
  Set("AdminPassword", ScramblePassword("Secret1"));
  Set("AdminPasswordDelete", "Del");
  SecureAdminPasswords();
  for (const char* key : {"AdminPassword", "AdminPasswordDelete"}) {
    std::string stored = core::MainKey(key);
    EXPECT_TRUE(IsPasswordHash(stored)) << key << "=" << stored;
  }
  EXPECT_EQ(core::MainKey("AdminPasswordModify"), "");

  struct Case {
    const char* user;
    const char* password;
    bool access, may_delete, may_modify;
  };
  // The user name is compared without case and passwords exactly. The delete password grants
  // delete and modify. An empty or wrong password grants nothing, and neither does another user
  // name.
  const Case cases[] = {
      {"admin", "Secret1", true, false, true},  // Modify unset: the main password may modify
      {"ADMIN", "Del", true, true, true},        {"admin", "SECRET1", false, false, false},
      {"admin", "del", false, false, false},     {"admin", "secret", false, false, false},
      {"other", "Secret1", false, false, false}, {"admin", "", false, false, false},
  };
  // All three grant flags are checked for each pair, so a refused login must also carry no delete
  // or modify right.
  for (const Case& c : cases) {
    AdminGrant g = CheckAdminCredentials(c.user, c.password);
    EXPECT_EQ(g.access, c.access) << c.user << "/" << c.password;
    EXPECT_EQ(g.may_delete, c.may_delete) << c.user << "/" << c.password;
    EXPECT_EQ(g.may_modify, c.may_modify) << c.user << "/" << c.password;
  }
  // A hash is never hashed again.
  std::string before = core::MainKey("AdminPassword");
  // A second run must leave the hash untouched; hashing the hash again would stop every password
  // from matching.
  SecureAdminPasswords();
  EXPECT_EQ(core::MainKey("AdminPassword"), before);
}

// With AdminUser unset, every name is refused, the empty one included, even when the password is
// right.
TEST_F(AdminCredentialsTest, NoAdministratorNameRefusesEveryone) {
  Set("AdminPassword", ScramblePassword("x"));
  EXPECT_FALSE(CheckAdminCredentials("", "x").access);
  EXPECT_FALSE(CheckAdminCredentials("admin", "x").access);
}

// An empty or blank list allows every address. Entries are split on semicolons or commas, with
// surrounding spaces ignored, and * stands for a whole octet. An exact address matches only
// itself.
TEST(AdminAccessTest, AddressList) {
  struct Case {
    const char* list;
    const char* peer;
    bool allowed;
  };
  const Case cases[] = {
      {"", "10.0.0.1", true},
      {"  ", "10.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.168.*.*; 10.0.0.1", "10.0.0.1", true},
      {"192.168.*.*,  10.0.0.2", "192.168.4.7", true},
      {"192.168.*.*,10.0.0.2", "10.0.0.1", false},
      {"bogus", "10.0.0.1", false},  // an invalid pattern matches nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(AdminListAllows(c.list, c.peer), c.allowed) << c.list << " / " << c.peer;
}

// A request passes as same-site when its Origin or Referer has the same host and port as Host
// (host compared without case) and any Sec-Fetch-Site is same-origin. With no browser headers at
// all, a request is not cross-site. A null Origin, another port, same-site, or a missing Host all
// mark it cross-site.
TEST(AdminAccessTest, CrossSiteRequests) {
  struct Case {
    const char* headers;
    bool cross;
  };
  const Case cases[] = {
      {"Host: gw:8800\r\n", false},  // a program, no browser headers
      {"Host: gw:8800\r\nOrigin: http://gw:8800\r\nSec-Fetch-Site: same-origin\r\n", false},
      {"Host: gw:8800\r\nReferer: http://GW:8800/ADMIN/SMSUSERS\r\n", false},
      {"Host: gw:8800\r\nOrigin: http://evil.example\r\n", true},
      {"Host: gw:8800\r\nReferer: http://gw:8801/x\r\n", true},
      {"Host: gw:8800\r\nSec-Fetch-Site: cross-site\r\n", true},
      {"Host: gw:8800\r\nSec-Fetch-Site: same-site\r\n", true},
      {"Origin: http://gw:8800\r\n", true},  // no Host to compare with
      {"Host: gw:8800\r\nOrigin: null\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CrossSiteRequest(c.headers), c.cross) << c.headers;
}

// AdminTokenMatches accepts only the whole 32-character token: an empty, shortened or
// one-character-changed value fails.
TEST(AdminAccessTest, FormTokenIsRandomAndCheckedWhole) {
  const std::string& token = AdminFormToken();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(AdminTokenMatches(token));
  EXPECT_FALSE(AdminTokenMatches(""));
  EXPECT_FALSE(AdminTokenMatches(token.substr(1)));
  std::string changed = token;
  // Changes the last character to one certain to differ: 'b' when it was 'a', otherwise 'a'.
  changed[31] = changed[31] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(AdminTokenMatches(changed));
}

// A flag name is address, port, a one-letter type and the user name, with an FLG extension in
// either case. T, S and R map to Transceiver, Transmitter and Receiver. Everything after the type
// letter is the name, hyphens included. Any other letter, a missing type or another extension is
// rejected.
TEST(AdminStatusTest, SmppFlagNames) {
  struct Case {
    const char* file;
    bool ok;
    const char *name, *type, *address;
  };
  const Case cases[] = {
      {"10.0.0.5-4321-T-u.FLG", true, "u", "Transceiver", "10.0.0.5:4321"},
      {"10.0.0.5-4321-S-my-user.flg", true, "my-user", "Transmitter", "10.0.0.5:4321"},
      {"10.0.0.5-4321-R-x.FLG", true, "x", "Receiver", "10.0.0.5:4321"},
      {"10.0.0.5-4321-Q-u.FLG", false, "", "", ""},
      {"10.0.0.5-4321.FLG", false, "", "", ""},
      {"10.0.0.5-4321-T-u.TXT", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SmppClient client;
    ASSERT_EQ(ParseSmppFlagName(c.file, &client), c.ok) << c.file;
    // The fields of a rejected name are not checked.
    if (!c.ok) continue;
    EXPECT_EQ(client.name, c.name);
    EXPECT_EQ(client.type, c.type);
    EXPECT_EQ(client.address, c.address);
  }
}

// One working SMPP connection and one failed HTTP one. The HTTP name and error carry quotes, angle
// brackets, an ampersand, a backslash and a control byte, so each renderer's escaping shows. Two
// UCP stuck entries test merging by kind.
GatewayStatus SampleStatus() {
  GatewayStatus s;
  ConnectionStatus up;
  up.number = 1;
  up.name = "SMPP - 10.0.0.1:2775";
  up.kind = "SMPP";
  // Messages today, in the last 7 days and in the last 30 days, in the order StatusXml prints
  // them.
  up.counts = {3, 10, 40};
  // Since-start events in the JSON order: sent, failed, retried, received, receipts.
  up.events = {5, 1, 2, 0, 4};
  ConnectionStatus down;
  down.number = 2;
  down.name = "HTTP - \"odd\" <name> & \\";
  down.kind = "HTTP";
  down.error = "Connect failed <10061>\x01";
  s.connections = {up, down};
  s.outbound_queue = 7;
  s.counters = {{"SMSSent", {3, 10, 40}}};
  s.smpp_server = true;
  s.smpp_flag_count = 1;
  s.smpp_clients = {{"u&1", "Transceiver", "10.0.0.5:4321"}};
  s.stuck = {{"MMS", "no MMSC", 2}, {"UCP", "a", 1}, {"UCP", "b", 3}};
  // Pairs of HTTP answer code and how often it was sent.
  s.metrics.http_answers = {{200, 9}, {401, 2}};
  s.metrics.start_time = 1700000000;
  return s;
}

// A connection with no error gets Status OK, and one with an error gets ERROR plus a StatusDetail.
// XML escaping replaces the control byte with a space and leaves the backslash as it is. Every
// line ends in \r\n.
TEST(AdminStatusTest, XmlDocumentEscapesAndFollowsTheLayout) {
  std::string xml = StatusXml(SampleStatus());
  EXPECT_TRUE(
      xml.starts_with("<KelSMSStatus>\r\n<SMSCStatus>\r\n<Name>SMPP - 10.0.0.1:2775</Name>"
                      "\r\n<Status>OK</Status>\r\n<MessagesToday>3</MessagesToday>\r\n"
                      "<MessagesLast7Days>10</MessagesLast7Days>\r\n"
                      "<MessagesLast30Days>40</MessagesLast30Days>\r\n</SMSCStatus>\r\n"))
      << xml;
  EXPECT_NE(xml.find("<Name>HTTP - &quot;odd&quot; &lt;name&gt; &amp; \\</Name>\r\n"
                     "<Status>ERROR</Status>\r\n<StatusDetail>Connect failed &lt;10061&gt; "
                     "</StatusDetail>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<SMSOUTQ>7</SMSOUTQ>\r\n"), std::string::npos);
  EXPECT_NE(xml.find("<SMPPClientList>\r\n<ActiveConnectionCount>1</ActiveConnectionCount>\r\n"
                     "<ActiveConnection><Name>u&amp;1</Name><ConnectionType>Transceiver"
                     "</ConnectionType><IPAddress>10.0.0.5:4321</IPAddress></ActiveConnection>"),
            std::string::npos);
  EXPECT_TRUE(xml.ends_with("</KelSMSStatus>\r\n"));
}

TEST(AdminStatusTest, JsonEscapesControlCharacters) {
  std::string json = StatusJson(SampleStatus());
  EXPECT_NE(json.find(R"("name":"HTTP - \"odd\" <name> & \\")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("statusDetail":"Connect failed <10061>\u0001")"), std::string::npos);
  EXPECT_NE(
      json.find(R"("sinceStart":{"sent":5,"failed":1,"retried":2,"received":0,"receipts":4})"),
      std::string::npos);
  // The release number and the start of the process close the document.
  EXPECT_TRUE(json.ends_with(std::string(R"(,"version":")") + kVersion +
                             R"(","startTime":1700000000})" + "\n"))
      << json;
}

// The sent counter takes 5 from the since-start events, not from the daily counts. A connection
// with an error reports up as 0. The UCP entries 1 and 3 add up to 4 in one series, so no label
// set repeats.
TEST(AdminStatusTest, MetricsUseCounterConventionsAndUniqueSeries) {
  std::string text = StatusMetrics(SampleStatus());
  for (const char* line : {
           "# TYPE kelsms_connection_messages_sent_total counter\n",
           "kelsms_connection_messages_sent_total{connection=\"SMPP - 10.0.0.1:2775\"} 5\n",
           "kelsms_connection_up{connection=\"HTTP - \\\"odd\\\" <name> & \\\\\"} 0\n",
           "kelsms_http_requests_total{code=\"401\"} 2\n",
           "kelsms_unsendable_messages{kind=\"UCP\"} 4\n",  // two connections of one kind
           "kelsms_queue_messages{queue=\"outbound\"} 7\n",
           "kelsms_process_start_time_seconds 1700000000\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_NE(text.find(std::string("kelsms_build_info{version=\"") + kVersion + "\"} 1\n"),
            std::string::npos);
  // Every counter family ends in _total.
  for (size_t at = text.find("# TYPE "); at != std::string::npos;
       at = text.find("# TYPE ", at + 1)) {
    // The length passed is the distance from the TYPE line's start to its newline, so the whole
    // line is taken without the newline.
    std::string line = text.substr(at, text.find('\n', at) - at);
    if (line.ends_with(" counter")) {
      // The family name is followed by a space, so "_total " matches only at the end of the name.
      EXPECT_NE(line.find("_total "), std::string::npos) << line;
    }
  }
}

// The unit binary binds no protocol library, so SMPP and UCP connections
// count as kinds this build cannot send; HTTP ones can.
TEST(AdminStatusTest, MessagesRoutedToAnUnavailableKindAreListed) {
  // Modem2 is left empty, yet Modem3 is still found. RouteName gives the SMPP connection the route
  // name bulk.
  SMSIniWriteProfileString("RELAYCFG", "Modem1", "SMPP - 10.9.9.9:2775");
  SMSIniWriteProfileString("RELAYCFG", "Modem3", "HTTP - sms.example");
  SMSIniWriteProfileString("SMPP - 10.9.9.9:2775", "RouteName", "bulk");
  std::string q = core::QueueDir();
  ASSERT_TRUE(fs::MakeDirs(q + "sub").ok());
  // Messages name their connection by slot key, by route name in other letter case, and by
  // connection name, and the one in a subdirectory is counted too. That gives 3 stuck SMPP
  // messages. The HTTP one and the one with no route are not stuck.
  const char* files[][2] = {{"A1.REQ", "Modem1"},
                            {"sub/A2.REQ", "BULK"},
                            {"A3.REQ", "SMPP - 10.9.9.9:2775"},
                            {"A4.REQ", "Modem3"},
                            {"A5.REQ", ""}};
  for (auto& f : files)
    ASSERT_TRUE(fs::ReplaceFile(q + f[0], std::string("[SMS]\r\nPhoneNumber=1\r\nSMSCRoute=") +
                                              f[1] + "\r\nData=x\r\n")
                    .ok());
  GatewayStatus s = CollectStatus();
  ASSERT_EQ(s.connections.size(), 2u);  // slots up to 200 are looked at past the gap
  EXPECT_FALSE(s.connections[0].available);
  EXPECT_EQ(s.connections[0].error, "SMPP connections are not available in this build");
  EXPECT_TRUE(s.connections[1].available);
  ASSERT_EQ(s.stuck.size(), 1u);
  EXPECT_EQ(s.stuck[0].kind, "SMPP");
  EXPECT_EQ(s.stuck[0].count, 3u);
  // The reason names the connection the messages are routed to.
  EXPECT_NE(s.stuck[0].reason.find("SMPP - 10.9.9.9:2775"), std::string::npos);
  // Removes the files and slots so later tests see no connections and no stuck messages.
  for (auto& f : files) (void)fs::RemoveFile(q + f[0]);
  for (const char* key : {"Modem1", "Modem3"}) SMSIniWriteProfileString("RELAYCFG", key, nullptr);
}

// E-mail files wait in MMSCOUT/ while no mail relay is set, and the status
// counts them; with a relay they are on their way and not listed.
TEST(AdminStatusTest, WaitingEmailsAreCountedWithoutAMailRelay) {
  // Only .RFC files count, in either letter case, so M3.BAD is left out and the count is 2.
  std::string out = core::MailOutDir();
  ASSERT_TRUE(fs::MakeDirs(out).ok());
  for (const char* name : {"M1.RFC", "M2.rfc", "M3.BAD"})
    ASSERT_TRUE(fs::ReplaceFile(out + name, "To: a@example.com\r\n\r\nx").ok());
  // With no relay set, the waiting files are reported, and the reason names the SMTPRelay setting.
  core::MutableSettings().smtp_relay.clear();
  GatewayStatus s = CollectStatus();
  ASSERT_EQ(s.stuck.size(), 1u);
  EXPECT_EQ(s.stuck[0].kind, "E-mail");
  EXPECT_EQ(s.stuck[0].count, 2u);
  EXPECT_NE(s.stuck[0].reason.find("SMTPRelay"), std::string::npos);
  core::MutableSettings().smtp_relay = "smtp://relay.example";
  EXPECT_TRUE(CollectStatus().stuck.empty());
  // The relay is cleared again so that later tests start without one.
  core::MutableSettings().smtp_relay.clear();
  std::filesystem::remove_all(out);
}

// Names of 51 characters are refused. So are the names ., .., names with /, \, =, brackets or a
// newline, and names starting with ; or a space. WebOptionsByName matches names without case; an
// unknown name yields zero, the same as an empty one.
TEST(SmsAccountsTest, NamesAndWebOptions) {
  for (const char* good : {"bob", "Bob Smith", "a.b-c_d@x"}) EXPECT_TRUE(ValidAccountName(good));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a=b", "[x]", ";x", " x", "a\nb",
                          "012345678901234567890123456789012345678901234567890"})
    EXPECT_FALSE(ValidAccountName(bad)) << bad;
  EXPECT_EQ(WebOptionsByName(""), 0);
  EXPECT_EQ(WebOptionsByName("advanced"), 176);
  EXPECT_EQ(WebOptionsByName("Text"), 177);
  EXPECT_EQ(WebOptionsByName("SMSMMSWAPMM"), 180);
  EXPECT_FALSE(WebOptionsByName("Everything"));
  EXPECT_EQ(WebOptionsName(179), "SMSWAPMM");
}

TEST(SmsAccountsTest, BadParametersChangeNothing) {
  // Builds a GET request from the parameters and returns only the error text of the action.
  auto run = [](AccountAction action, const std::string& query) {
    std::string line = "GET /PROVISION?" + query + " HTTP/1.0";
    return ApplyAccountAction(action, Params(line, "")).error;
  };
  ASSERT_EQ(run(AccountAction::kAdd,
                "Name=carol&Password=pw&MessageLimitPerDay=5&"
                "MessageLimitPerMonth=50"),
            "");
  struct Case {
    AccountAction action;
    const char* query;
    const char* error;
  };
  // Each error is compared in full. A RecipientAddresses value with a line break is refused. A
  // credit check is refused while credit balance is off.
  const Case cases[] = {
      {AccountAction::kAdd, "Name=carol", "UserName carol already defined"},
      {AccountAction::kAdd, "Password=x", "No UserName specified"},
      {AccountAction::kAdd, "Name=a%2Fb", "Invalid UserName a/b"},
      {AccountAction::kModify, "Name=carol&MessageLimitPerDay=x&MessageLimitPerMonth=1",
       "Invalid MessageLimitPerDay"},
      {AccountAction::kModify, "Name=carol&ForcedSenderAddress=123456789012345678901",
       "ForcedSenderAddress too long (at most 20 characters)"},
      {AccountAction::kModify, "Name=carol&RestrictIPAddress=10.0.0.300",
       "Invalid RestrictIPAddress"},
      {AccountAction::kModify, "Name=carol&ThrottleSpeed=fast", "Invalid ThrottleSpeed"},
      {AccountAction::kModify, "Name=carol&WebOptions=Everything", "Invalid WebOptions"},
      {AccountAction::kModify, "Name=carol&CreditsToAdd=ten", "Invalid CreditsToAdd"},
      {AccountAction::kModify, "Name=carol&RecipientAddresses=a%0D%0A[RELAYCFG]",
       "Invalid RecipientAddresses"},
      {AccountAction::kDelete, "Name=nobody", "User nobody not found"},
      {AccountAction::kModify, "Name=nobody&Password=x", "User nobody not found"},
      {AccountAction::kCreditCheck, "Name=carol", "Credit Balance not Enabled"},
  };
  // None of these refused actions may alter carol, which the record read below confirms.
  for (const Case& c : cases) EXPECT_EQ(run(c.action, c.query), c.error) << c.query;

  // Only MessageLimitPerDay given: both limits stay as they were.
  EXPECT_EQ(run(AccountAction::kModify, "Name=carol&MessageLimitPerDay=9"), "");
  // Reads carol straight from the user file. The limits are still 5 and 50 from the Add, because a
  // day limit given without a month limit is not applied.
  SMSUserHandle users = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&users, US_GENERIC_READ));
  SMSUserRecord r{};
  ASSERT_TRUE(SMSFindUserRecord(users, "carol", &r));
  SMSCloseUserFile(users);
  EXPECT_EQ(r.MessageLimitPerDay, 5);
  EXPECT_EQ(r.MessageLimitPerMonth, 50);
  EXPECT_EQ(r.ForcedSenderAddress, std::string());
  EXPECT_TRUE(r.WebLoginDisabled);  // not asked for on Add
  EXPECT_TRUE(SMSUserCheckPassword(&r, "pw"));
  EXPECT_FALSE(SMSUserCheckPassword(&r, "PW"));  // passwords are case-sensitive
}

// The edit form of the administration site sends every field: an empty
// password there keeps the password and empty recipients remove the routing
// entry (an empty entry would start the virtual link), while provisioning
// keeps taking the parameters as given.
TEST(SmsAccountsTest, EditFormKeepsAnEmptyPasswordAndRemovesEmptyRecipients) {
  // The edit form posts its fields in the body, so they go to Params as the second argument.
  // options selects the edit form rules.
  auto run = [](const std::string& query, AccountOptions options) {
    std::string line = "POST /ADMIN/SMSUSERS HTTP/1.0";
    return ApplyAccountAction(AccountAction::kModify, Params(line, query), options).error;
  };
  // Adding dave with recipients creates his key in the main profile's Inbound SMS Routing section.
  std::string add = "GET /PROVISION?Name=dave&Password=Dave-pw1&RecipientAddresses=447700900001";
  ASSERT_EQ(ApplyAccountAction(AccountAction::kAdd, Params(add + " HTTP/1.0", "")).error, "");
  auto record = [] {
    SMSUserHandle users = nullptr;
    SMSUserRecord r{};
    EXPECT_TRUE(SMSOpenUserFile(&users, US_GENERIC_READ));
    EXPECT_TRUE(SMSFindUserRecord(users, "dave", &r));
    SMSCloseUserFile(users);
    return r;
  };
  // Returns "<absent>" when dave has no key, so a missing entry and an empty one can be told
  // apart.
  auto routing = [] {
    for (const auto& [key, value] :
         userstore::IniSection(userstore::IniFile::kMain, "Inbound SMS Routing"))
      if (key == "dave") return value;
    return std::string("<absent>");
  };
  EXPECT_EQ(routing(), "447700900001");

  // The + in FullName decodes to a space. EnableSmppLogin=Yes sets the flag.
  ASSERT_EQ(run("Name=dave&Password=&FullName=Dave+D&RecipientAddresses=&EnableSmppLogin=Yes",
                {.edit_form = true}),
            "");
  SMSUserRecord r = record();
  EXPECT_TRUE(SMSUserCheckPassword(&r, "Dave-pw1"));
  EXPECT_EQ(std::string(r.FullName), "Dave D");
  EXPECT_TRUE(r.EnableSmppLogin);
  EXPECT_EQ(routing(), "<absent>");

  // A password typed into the form is set.
  ASSERT_EQ(run("Name=dave&Password=New-pw2", {.edit_form = true}), "");
  r = record();
  EXPECT_TRUE(SMSUserCheckPassword(&r, "New-pw2"));
  EXPECT_FALSE(SMSUserCheckPassword(&r, "Dave-pw1"));

  // Provisioning: empty recipients stay an entry of their own.
  ASSERT_EQ(run("Name=dave&RecipientAddresses=", {}), "");
  EXPECT_EQ(routing(), "");
  // Deletes dave so the user file holds no leftover account.
  ASSERT_EQ(
      ApplyAccountAction(AccountAction::kDelete, Params("GET /?Name=dave HTTP/1.0", "")).error, "");
}

// The status page's queue detail and the failed-message page's listing,
// over a queue laid out as the writers lay it out.
class AdminQueuesTest : public ::testing::Test {
 protected:
  // Builds account directories, ###0001 overflow levels at account and queue level, an MMSQ__
  // directory, DELAYQ/day/minute paths with and without an account, a user Q directory with a
  // batch subdirectory, and two error copies.
  void SetUp() override {
    q_ = core::QueueDir();
    users_ = core::UsersDir();
    const std::pair<std::string, std::string> files[] = {
        {q_ + "alice/A1.REQ", kMessage},
        {q_ + "alice###0001/A2.req", kMessage},  // the account's overflow level
        {q_ + "###0001/R1.REQ", kMessage},       // the queue's own overflow level
        {q_ + "MMSQ__x/M1.REQ", kMessage},
        {q_ + "DELAYQ/20991231/2359/bob/D1.REQ", kMessage},
        {q_ + "DELAYQ/20990101/0800/D2.REQ", kMessage},
        {q_ + "DELAYQ/notadate/0800/D3.REQ", kMessage},
        {users_ + "carol/Q/I1.IN", "x"},
        {users_ + "carol/Q/0000ABCD/I2.IN", "x"},
        {q_ + "E1.ERR", std::string(kMessage) + "[ErrorDetail]\r\nRetryCount=3\r\n"},
        {q_ + "alice/E2.err",
         "[SMS]\r\nPhoneNumber=447700900666\r\nSender=Kel\r\nSubmitUser=alice\r\nData=x\r\n"
         "[ErrorDetail]\r\nRetryCount=0\r\nLastErrorInfo=SMPP error 0x0B -- SMPP - s\r\n"},
    };
    for (const auto& [path, text] : files) {
      ASSERT_TRUE(fs::MakeDirs(fs::DirName(path)).ok()) << path;
      ASSERT_TRUE(fs::ReplaceFile(path, text).ok()) << path;
    }
    // E1 failed an hour before E2.
    auto older = std::filesystem::last_write_time(q_ + "alice/E2.err") - std::chrono::hours(1);
    // Sets the times explicitly, so newest-first order does not depend on the order the files were
    // written.
    std::filesystem::last_write_time(q_ + "E1.ERR", older);
  }
  // Removes everything SetUp created but leaves the queue and users directories themselves.
  void TearDown() override {
    for (const char* dir : {"alice", "alice###0001", "###0001", "MMSQ__x", "DELAYQ"})
      std::filesystem::remove_all(q_ + dir);
    std::filesystem::remove_all(users_ + "carol");
    (void)fs::RemoveFile(q_ + "E1.ERR");
  }
  // The smallest message the queue readers accept in these tests.
  static constexpr const char* kMessage = "[SMS]\r\nPhoneNumber=447700900123\r\nData=x\r\n";
  std::string q_, users_;
};

// The next_due value is the earliest date and minute among the delayed directories. The MMSQ__ and
// ###0001 directories are not listed as accounts. Accounts come in name order.
TEST_F(AdminQueuesTest, DelayedAccountAndFailedMessagesAreCounted) {
  QueueDetail d = CollectQueueDetail();
  EXPECT_EQ(d.delayed.count, 2u);  // not the one under a directory that is no date
  EXPECT_EQ(d.delayed.next_due, "2099-01-01 08:00");
  ASSERT_EQ(d.accounts.size(), 2u);
  EXPECT_EQ(d.accounts[0].account, "alice");
  EXPECT_EQ(d.accounts[0].outbound, 2u);  // with its overflow level
  EXPECT_EQ(d.accounts[0].inbound, 0u);
  EXPECT_EQ(d.accounts[1].account, "carol");
  EXPECT_EQ(d.accounts[1].outbound, 0u);
  EXPECT_EQ(d.accounts[1].inbound, 2u);  // with the batch level
  EXPECT_EQ(d.failed, 2u);
}

// ListFailedMessages returns at most the given number of messages, newest first, while total
// counts them all. Files are named relative to the queue. Recipient, sender and account come from
// [SMS]; retries and error come from [ErrorDetail].
TEST_F(AdminQueuesTest, FailedMessagesNewestFirstWithTheirDetail) {
  uint64_t total = 0;
  std::vector<FailedMessage> one = ListFailedMessages(1, &total);
  EXPECT_EQ(total, 2u);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].file, "alice/E2.err");
  EXPECT_EQ(one[0].recipient, "447700900666");
  EXPECT_EQ(one[0].sender, "Kel");
  EXPECT_EQ(one[0].account, "alice");
  EXPECT_EQ(one[0].error, "SMPP error 0x0B -- SMPP - s");
  std::vector<FailedMessage> both = ListFailedMessages(10, &total);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].file, "E1.ERR");
  EXPECT_EQ(both[1].retries, 3u);
  EXPECT_LT(both[1].time, both[0].time);
}

// A name maps to a full path only for an existing error copy at the top of the queue or one
// account directory below it. Every other name yields an empty string, including relative steps,
// absolute paths, non-error files, deeper levels, backslashes and DELAYQ.
TEST_F(AdminQueuesTest, OnlyErrorCopiesOfTheQueueAreNamed) {
  EXPECT_EQ(FailedMessagePath("E1.ERR"), q_ + "E1.ERR");
  EXPECT_EQ(FailedMessagePath("alice/E2.err"), q_ + "alice/E2.err");
  ASSERT_TRUE(fs::ReplaceFile(core::ProgramDataDir() + "OUTSIDE.ERR", "secret").ok());
  for (const char* bad : {"../OUTSIDE.ERR", "alice/../E1.ERR", "alice/../../OUTSIDE.ERR",
                          "/etc/passwd", "alice/A1.REQ", "NONE.ERR", "alice/x/E2.err", "./E1.ERR",
                          "", "alice\\E2.err", "DELAYQ/E1.ERR"})
    EXPECT_EQ(FailedMessagePath(bad), "") << bad;
  (void)fs::RemoveFile(core::ProgramDataDir() + "OUTSIDE.ERR");
}

// The length is given explicitly so that all 19 bytes are counted. HtmlEscape keeps tabs, newlines
// and control bytes and writes &#39;. XmlEscape writes &apos; and turns the control byte into a
// space. XmlText also turns tabs and newlines into spaces and doubles the $.
TEST(MarkupEscape, OneRoutineWithTheRulesOfEachFormat) {
  const std::string text = std::string("a&b<c>d\"e'f$g\th\ni\x01j", 19);
  EXPECT_EQ(HtmlEscape(text), std::string("a&amp;b&lt;c&gt;d&quot;e&#39;f$g\th\ni\x01j", 38));
  EXPECT_EQ(XmlEscape(text), "a&amp;b&lt;c&gt;d&quot;e&apos;f$g\th\ni j");
  EXPECT_EQ(XmlText(text), "a&amp;b&lt;c&gt;d&quot;e&apos;f$$g h i j");
  EXPECT_TRUE(NeedsHtmlEscape("it's"));
  EXPECT_FALSE(NeedsHtmlEscape("plain $ text"));
}

}  // namespace
}  // namespace kel::http
