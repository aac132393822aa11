// Route selection: the wildcard rule, the block test and the route check,
// as tables of configurations and messages.
#include <gtest/gtest.h>

#include "service/connections/route_check.h"
#include "service/connections/smsc_route.h"
#include "service/connections/wildcard.h"
#include "tests/connections/fake_config.h"

namespace kel::connections {
namespace {

using testing::FakeConfig;

// These are the connection names as configured; the routing entries in the cases spell the same
// names after their comma.
constexpr const char* kA = "SMPP - a:1";
constexpr const char* kB = "SMPP - b:2";
constexpr const char* kC = "SMPP - c:3";

struct PatternCase {
  const char* pattern;
  const char* text;
  bool match;
};

// '*' matches any run and '?' exactly one character, letters compare without regard to case, and
// an empty pattern matches only empty text. A '*' stops where the next pattern character first
// appears and is never revisited: in "a*c" against "abcbc" it ends at the first c, leaving "bc"
// unmatched. "*a" fails on "aba" for the same reason, while "*ba" succeeds.
TEST(PatternMatchTest, Cases) {
  const PatternCase cases[] = {
      {"+44*", "+447700900123", true},
      {"+44*", "+33123", false},
      {"+44*", "+44", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"+447?00*", "+447X00900", true},
      {"+447?00*", "+44700", false},
      {"ABC", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*c", "abcbc", false},  // the first "c" is taken, nothing goes back
      {"*a", "aba", false},
      {"*ba", "aba", true},
      {"+1900*", "+19005551234", true},
      {"*900*", "+19005551234", true},
      {"a**", "abc", true},
      {"?", "", false},
      {"WAP*", "wap-push", true},
  };
  for (const PatternCase& c : cases)
    EXPECT_EQ(PatternMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

// The last comma separates pattern from connection, so "123,456*" stays one pattern. A leading '!'
// blocks a recipient prefix, "=service_type=" claims a service type, and "=!=service_type=" or
// "=!service_type=" blocks one. Any other key after '=' gives kNone with an empty pattern but
// still yields the connection.
TEST(RouteTableTest, EntryForms) {
  struct Case {
    const char* entry;
    RouteEntryKind kind;
    const char* pattern;
    const char* connection;
  } cases[] = {
      {"+44*,SMPP - a:1", RouteEntryKind::kRecipient, "+44*", "SMPP - a:1"},
      {"!+1900*,SMPP - a:1", RouteEntryKind::kBlockRecipient, "+1900*", "SMPP - a:1"},
      {"=service_type=WAP,SMPP - a:1", RouteEntryKind::kClaim, "WAP", "SMPP - a:1"},
      {"=!=service_type=VMA,SMPP - a:1", RouteEntryKind::kBlockServiceType, "VMA", "SMPP - a:1"},
      {"=!service_type=VMA,SMPP - a:1", RouteEntryKind::kBlockServiceType, "VMA", "SMPP - a:1"},
      {"=!=other=x,SMPP - a:1", RouteEntryKind::kNone, "", "SMPP - a:1"},
      {"=a=b,COM1", RouteEntryKind::kNone, "", "COM1"},
      {"123,456*,Modem x", RouteEntryKind::kRecipient, "123,456*", "Modem x"},
  };
  for (const Case& c : cases) {
    RouteEntry e = ParseRouteEntry(c.entry);
    EXPECT_EQ(e.kind, c.kind) << c.entry;
    EXPECT_EQ(e.pattern, c.pattern) << c.entry;
    EXPECT_EQ(e.connection, c.connection) << c.entry;
  }
}

struct Key {
  const char* connection;
  const char* key;
  const char* value;
};

// One table row holds the routing and sender entries, the extra settings, the message, the
// connection asked about, and the expected answer and no-connection flag.
struct RouteCase {
  const char* name;
  std::vector<std::string> routing;
  std::vector<std::string> senders;
  std::vector<Key> keys;
  RouteMessage message;
  const char* connection;
  bool accept;
  bool no_connection = false;
};

// Only the recipient is set; judging by their use in the cases, the other fields are the
// submitting user, the sender, the service type and a binary flag.
RouteMessage To(const char* recipient) { return RouteMessage{"", "", recipient, "", false}; }

class RouteCheckTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteCheckTest, Decides) {
  const RouteCase& c = GetParam();
  FakeConfig config;
  // Every case has the same three connections; only the routing, the sender pairing and the
  // settings differ.
  config.SetConnections({kA, kB, kC}).SetRoutes(c.routing, c.senders);
  for (const Key& k : c.keys) {
    // "RELAYCFG" names the main section rather than a connection.
    if (std::string(k.connection) == "RELAYCFG")
      config.SetMain(k.key, k.value);
    else
      config.Set(k.connection, k.key, k.value);
  }
  bool no_connection = false;  // as the scan starts it
  EXPECT_EQ(RouteCheck(config, c.message, c.connection, &no_connection), c.accept);
  // The flag comes back set only when every connection has RoutePrefOnly and no route matches; one
  // connection without it, as C in PrefOnlyButAnotherTakesIt, leaves it false.
  EXPECT_EQ(no_connection, c.no_connection);
}

// The longest matching prefix decides, and a still longer one can hand the recipient back. Every
// connection tied at that length accepts, and the others refuse. A recipient no entry matches may
// go anywhere, unless every connection has RoutePrefOnly. Block entries and a refused user remove
// only their own connection from the candidates. A service-type claim keeps that type for its
// connection and other types off it. AllowedUser matches without regard to case, and "localsystem"
// covers names starting with "localsystem-". A sender paired with one connection overrides
// recipient routes; paired with two, the routes decide.
const RouteCase kRouteCases[] = {
    {"LongerPrefixWins",
     {"+44*,SMPP - a:1", "+447*,SMPP - b:2"},
     {},
     {},
     To("+447712345"),
     kB,
     true},
    {"ShorterPrefixLoses",
     {"+44*,SMPP - a:1", "+447*,SMPP - b:2"},
     {},
     {},
     To("+447712345"),
     kA,
     false},
    {"EvenLongerPrefixBack",
     {"+44*,SMPP - a:1", "+447*,SMPP - b:2", "+4477*,SMPP - a:1"},
     {},
     {},
     To("+447712345"),
     kA,
     true},
    {"TieAcceptedByFirst", {"+44*,SMPP - a:1", "+44*,SMPP - b:2"}, {}, {}, To("+441"), kA, true},
    {"TieAcceptedBySecond", {"+44*,SMPP - a:1", "+44*,SMPP - b:2"}, {}, {}, To("+441"), kB, true},
    {"TieRefusedByThird", {"+44*,SMPP - a:1", "+44*,SMPP - b:2"}, {}, {}, To("+441"), kC, false},
    {"NoRouteTakesAnything", {"+44*,SMPP - a:1"}, {}, {}, To("+33123"), kC, true},
    {"BlockedWithoutOtherRoutes", {"!+1900*,SMPP - a:1"}, {}, {}, To("+19005550000"), kA, false},
    {"BlockOnlyThatPrefix", {"!+1900*,SMPP - a:1"}, {}, {}, To("+18005550000"), kA, true},
    {"BlockedCandidateSkipped",
     {"+1*,SMPP - a:1", "!+1900*,SMPP - a:1", "+1900*,SMPP - b:2"},
     {},
     {},
     To("+19005550000"),
     kB,
     true},
    {"AllPrefOnlyNoMatch",
     {"+44*,SMPP - a:1"},
     {},
     {{kA, "RoutePrefOnly", "Yes"}, {kB, "RoutePrefOnly", "Yes"}, {kC, "RoutePrefOnly", "1"}},
     To("+33123"),
     kA,
     false,
     true},
    {"PrefOnlyButAnotherTakesIt",
     {"+44*,SMPP - a:1"},
     {},
     {{kA, "RoutePrefOnly", "Yes"}, {kB, "RoutePrefOnly", "Yes"}},
     To("+33123"),
     kA,
     false,
     false},
    {"PrefOnlyMatchAccepted",
     {"+44*,SMPP - a:1"},
     {},
     {{kA, "RoutePrefOnly", "Yes"}},
     To("+4412"),
     kA,
     true},
    {"ServiceTypeClaimOwn",
     {"=service_type=WAP,SMPP - a:1"},
     {},
     {},
     RouteMessage{"", "", "+1", "WAP", false},
     kA,
     true},
    {"ServiceTypeClaimOther",
     {"=service_type=WAP,SMPP - a:1"},
     {},
     {},
     RouteMessage{"", "", "+1", "WAP", false},
     kB,
     false},
    {"ClaimingConnectionBlocksOtherTypes",
     {"=service_type=WAP,SMPP - a:1"},
     {},
     {},
     RouteMessage{"", "", "+1", "", false},
     kA,
     false},
    {"OtherTypesGoElsewhere",
     {"=service_type=WAP,SMPP - a:1"},
     {},
     {},
     RouteMessage{"", "", "+1", "", false},
     kB,
     true},
    {"BlockByServiceType",
     {"=!=service_type=VMA,SMPP - a:1"},
     {},
     {},
     RouteMessage{"", "", "+1", "VMA", false},
     kA,
     false},
    {"LocalsystemPrefix",
     {},
     {},
     {{kA, "AllowedUserOnly", "Yes"}, {kA, "AllowedUser1", "localsystem"}},
     RouteMessage{"localsystem-web", "", "+1", "", false},
     kA,
     true},
    {"LocalsystemNeedsTheDash",
     {},
     {},
     {{kA, "AllowedUserOnly", "Yes"}, {kA, "AllowedUser1", "localsystem"}},
     RouteMessage{"localsystemx", "", "+1", "", false},
     kA,
     false},
    {"AllowedUserListed",
     {},
     {},
     {{kA, "AllowedUserOnly", "Yes"}, {kA, "AllowedUser1", "bob"}, {kA, "AllowedUser2", "ann"}},
     RouteMessage{"ANN", "", "+1", "", false},
     kA,
     true},
    {"CandidateThatRefusesUserIsPassedOver",
     {"+44*,SMPP - a:1", "+447*,SMPP - b:2"},
     {},
     {{kB, "AllowedUserOnly", "Yes"}, {kB, "AllowedUser1", "bob"}},
     RouteMessage{"ann", "", "+4477", "", false},
     kA,
     true},
    {"BinaryOnlyRefusesText", {}, {}, {{kA, "BinaryOrTextOnly", "Binary"}}, To("+1"), kA, false},
    {"TextOnlyTakesText", {}, {}, {{kA, "BinaryOrTextOnly", "text"}}, To("+1"), kA, true},
    {"SenderPreferenceOwn",
     {"+44*,SMPP - a:1"},
     {"12345,SMPP - b:2"},
     {},
     RouteMessage{"", "12345", "+4477", "", false},
     kB,
     true},
    {"SenderPreferenceOther",
     {"+44*,SMPP - a:1"},
     {"12345,SMPP - b:2"},
     {},
     RouteMessage{"", "12345", "+4477", "", false},
     kA,
     false},
    {"SenderPairedTwiceRoutesDecide",
     {"+44*,SMPP - a:1", "+447*,SMPP - b:2"},
     {"12345,SMPP - a:1", "12345,SMPP - b:2"},
     {},
     RouteMessage{"", "12345", "+4477", "", false},
     kA,
     false},
    {"HandOffTableTakesListedRecipient",
     {"+44*,SMPP - a:1"},
     {},
     {{"RELAYCFG", "SDKLinkEnabled", "Yes"}, {"SDKLink", "+4477", "target"}},
     To("+4477"),
     "SDKLink - VirtualSMSC",
     true},
    {"HandOffTableKeepsListedRecipientFromOthers",
     {"+44*,SMPP - a:1"},
     {},
     {{"RELAYCFG", "SDKLinkEnabled", "Yes"}, {"SDKLink", "+4477", "target"}},
     To("+4477"),
     kA,
     false},
    {"HandOffLinkRefusesUnlisted",
     {},
     {},
     {{"RELAYCFG", "SDKLinkEnabled", "Yes"}},
     To("+4478"),
     "SDKLink - VirtualSMSC",
     false},
};

// Case names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Cases, RouteCheckTest, ::testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only entries naming the asked connection count. a blocks +1900 recipients, and b's WAP claim
// blocks any other service type, even SMS, but nothing of type WAP. c has no entries, so nothing
// is blocked.
TEST(RouteCheckTest, BlockTestListsConnectionsOwnEntriesOnly) {
  FakeConfig config;
  config.SetRoutes({"!+1900*,SMPP - a:1", "=service_type=WAP,SMPP - b:2"});
  EXPECT_TRUE(CheckBlockedRoute(config, kA, "+1900123", ""));
  EXPECT_FALSE(CheckBlockedRoute(config, kA, "+1800123", "WAP"));
  EXPECT_TRUE(CheckBlockedRoute(config, kB, "+1800123", "SMS"));
  EXPECT_FALSE(CheckBlockedRoute(config, kB, "+1900123", "WAP"));
  EXPECT_FALSE(CheckBlockedRoute(config, kC, "+1900123", ""));
}

// Both connection names and RouteName values are accepted regardless of case; unknown and empty
// names are not.
TEST(SmscRouteTest, KnownNamesAndRouteNames) {
  FakeConfig config;
  config.SetConnections({kA, kB}).Set(kB, "RouteName", "bulk");
  EXPECT_TRUE(ValidateSMSCRoute(config, "smpp - A:1"));
  EXPECT_TRUE(ValidateSMSCRoute(config, "BULK"));
  EXPECT_FALSE(ValidateSMSCRoute(config, "premium"));
  EXPECT_FALSE(ValidateSMSCRoute(config, ""));
}

}  // namespace
}  // namespace kel::connections
