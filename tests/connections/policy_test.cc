// The failure decision and reject lists, the send limit, the skip queue,
// the backup test, WDP segment joining and the submit helpers.
#include <gtest/gtest.h>

#include "charset/gsm_text.h"
#include "charset/septets.h"
#include "service/connections/backup.h"
#include "service/connections/failure_policy.h"
#include "service/connections/send_limit.h"
#include "service/connections/skip_queue.h"
#include "service/connections/smpp_session.h"
#include "service/connections/wdp_adaptation.h"
#include "tests/connections/fake_config.h"
#include "userstore/userstore.h"

namespace kel::connections {
namespace {

using testing::FakeConfig;

// Each row lists, in FailureFacts member order, the connection kind, the failure code, the
// attempts made, the attempt limit, and two flags that the row names tie to message age and to the
// reject list. For SMPP, 19 of 20 attempts still retries and 20 of 20 fails for good. Codes 0x58
// and 0x14 stay retryable even at 500 attempts unless either flag is set, while 0x0A, 0x0B and
// 0x66 fail at once. UCP treats 0x0B as an ordinary code, and the modem and HTTP rows ignore the
// age flag.
TEST(FailurePolicyTest, Decision) {
  using P = core::ConnectionKind;
  struct Case {
    const char* name;
    // Each row brace-initialises this positionally, so reordering the members of FailureFacts
    // changes what every row means.
    FailureFacts facts;
    bool permanent;
  } cases[] = {
      {"RetriesLeft", {P::kSmpp, 0x45, 5, 20, false, false}, false},
      {"LastAttempt", {P::kSmpp, 0x45, 19, 20, false, false}, false},
      {"AttemptsUsedUp", {P::kSmpp, 0x45, 20, 20, false, false}, true},
      {"ThrottledNeverCounts", {P::kSmpp, 0x58, 500, 20, false, false}, false},
      {"QueueFullNeverCounts", {P::kSmpp, 0x14, 500, 20, false, false}, false},
      {"ThrottledButTooOld", {P::kSmpp, 0x58, 0, 20, true, false}, true},
      {"ThrottledButRejected", {P::kSmpp, 0x58, 0, 20, false, true}, true},
      {"BadSourceAtOnce", {P::kSmpp, 0x0A, 0, 20, false, false}, true},
      {"BadDestinationAtOnce", {P::kSmpp, 0x0B, 0, 20, false, false}, true},
      {"BadDestFlagAtOnce", {P::kSmpp, 0x66, 0, 20, false, false}, true},
      {"LinkLossRetried", {P::kSmpp, -2, 0, 20, false, false}, false},
      {"UcpNoSpecialCodes", {P::kUcp, 0x0B, 0, 20, false, false}, false},
      {"UcpTooOld", {P::kUcp, 1, 0, 20, true, false}, true},
      {"ModemIgnoresAge", {P::kModem, 1, 0, 20, true, true}, false},
      {"ModemCounts", {P::kModem, 1, 20, 20, false, false}, true},
      {"HttpIgnoresAge", {P::kHttp, 1, 0, 20, true, false}, false},
  };
  // There is one expectation per row, and the streamed name shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(FailsPermanently(c.facts), c.permanent) << c.name;
}

// SMPP items are read as hexadecimal, with an optional 0x, leading zeros and either digit case, so
// "254" means 0x254 and misses 0xFE. Items are split on ',' or ';' with blanks trimmed, and an
// empty list rejects nothing. "All" covers any SMPP code except 0x58, 0x14 and negative codes,
// which must be named explicitly; for UCP it covers 20 but not -3. CIMD items are decimal and
// compared as written, so "0x05" does not match 5.
TEST(FailurePolicyTest, RejectLists) {
  using P = core::ConnectionKind;
  struct Case {
    P protocol;
    const char* list;
    int32_t code;
    bool rejected;
  } cases[] = {
      {P::kSmpp, "", 0xFE, false},
      {P::kSmpp, "0x00FE", 0xFE, true},
      {P::kSmpp, " 45 ; 0xfe ", 0xFE, true},
      {P::kSmpp, "45,0B", 0x0B, true},
      {P::kSmpp, "0", 0, true},
      {P::kSmpp, "254", 0xFE, false},  // SMPP items are hexadecimal
      {P::kSmpp, "All", 0x45, true},
      {P::kSmpp, "all", 0x58, false},
      {P::kSmpp, "All", 0x14, false},
      {P::kSmpp, "All", -2, false},
      {P::kSmpp, "All,58", 0x58, true},  // named explicitly
      {P::kUcp, "All", 20, true},
      {P::kUcp, "All", -3, false},
      {P::kUcp, "24;  5", 5, true},
      {P::kCimd, "0x05", 5, false},  // decimal, compared unchanged
  };
  // Both the list and the code are streamed, since several rows share one of them.
  for (const auto& c : cases)
    EXPECT_EQ(IsRejectCode(c.protocol, c.list, c.code), c.rejected) << c.list << " " << c.code;
}

// SMPP passes its own code through to the receipt, UCP turns 3 into 11, and CIMD and modem turn 3
// into 69; with the last argument true, SMPP and HTTP both give 11 whatever the code.
TEST(FailurePolicyTest, ReceiptCodes) {
  EXPECT_EQ(FailureReceiptCode(core::ConnectionKind::kSmpp, 0x0B, false), 0x0B);
  EXPECT_EQ(FailureReceiptCode(core::ConnectionKind::kUcp, 3, false), 11);
  EXPECT_EQ(FailureReceiptCode(core::ConnectionKind::kCimd, 3, false), 69);
  EXPECT_EQ(FailureReceiptCode(core::ConnectionKind::kModem, 3, false), 69);
  EXPECT_EQ(FailureReceiptCode(core::ConnectionKind::kSmpp, 0, true), 11);
  EXPECT_EQ(FailureReceiptCode(core::ConnectionKind::kHttp, 0, true), 11);
}

// The kinds that share a protocol share its rules: SDKLink hand-off links
// fail like HTTP SMSCs, IP modems like GSM modems.
TEST(FailurePolicyTest, SiblingKindsShareRules) {
  using P = core::ConnectionKind;
  // Each pair is a kind and the kind whose rules it must reproduce.
  const std::pair<P, P> siblings[] = {{P::kSdkLink, P::kHttp}, {P::kIpModem, P::kModem}};
  for (auto [kind, like] : siblings) {
    // Both age-flag values and 0, 19 and 20 attempts against a limit of 20, all with the reject
    // flag set, must give a kind the same decision as its partner.
    for (bool expired : {false, true}) {
      for (uint32_t tries : {0u, 19u, 20u}) {
        FailureFacts a{kind, 0x0B, tries, 20, expired, true};
        FailureFacts b{like, 0x0B, tries, 20, expired, true};
        EXPECT_EQ(FailsPermanently(a), FailsPermanently(b)) << static_cast<int>(kind);
      }
    }
    // The receipt mapping and the meaning of "All" must match the partner too.
    EXPECT_EQ(FailureReceiptCode(kind, 3, false), FailureReceiptCode(like, 3, false));
    EXPECT_EQ(IsRejectCode(kind, "All", 5), IsRejectCode(like, "All", 5));
  }
}

// Each kind reads its own reject list from [RELAYCFG]; the others have none.
TEST(FailurePolicyTest, RejectListKeys) {
  using userstore::IniFile;
  // These write to the main INI store through userstore rather than FakeConfig, so the last loop
  // blanks all three keys again for the tests that run after this one.
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "SMPPRejectErrorCodes", "0B"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "UCPRejectErrorCodes", "24"));
  ASSERT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", "CIMDRejectErrorCodes", "5"));
  using P = core::ConnectionKind;
  // Only SMPP, UCP and CIMD read a key; the other four kinds get an empty list even while all
  // three keys are set.
  const std::pair<P, const char*> cases[] = {
      {P::kSmpp, "0B"},  {P::kUcp, "24"},   {P::kCimd, "5"}, {P::kHttp, ""},
      {P::kSdkLink, ""}, {P::kIpModem, ""}, {P::kModem, ""},
  };
  for (auto [kind, list] : cases) EXPECT_EQ(RejectListFor(kind), list) << static_cast<int>(kind);
  for (const char* key : {"SMPPRejectErrorCodes", "UCPRejectErrorCodes", "CIMDRejectErrorCodes"})
    EXPECT_TRUE(userstore::IniSet(IniFile::kMain, "RELAYCFG", key, ""));
}

// Each value is a message count, optionally followed by '/' and a period in seconds, and the
// result is the pause between sends: "10/60" gives 60000 / 10 = 6000 ms and "5" gives 1000 / 5 =
// 200. Integer division makes "5000" give 0 and "3/0" give 333, since a zero period counts as one
// second. Text after the count is ignored ("2 per" gives 500), but a leading blank or letter gives
// 0.
TEST(SendLimitTest, Intervals) {
  struct Case {
    const char* value;
    uint32_t ms;
  } cases[] = {{"", 0},         {"0", 0},     {"5", 200},     {"10 / 60", 6000},
               {"10/60", 6000}, {"3/0", 333}, {"x5", 0},      {" 5", 0},
               {"1000", 1},     {"5000", 0},  {"2 per", 500}, {"1/3600", 3600000}};
  for (const auto& c : cases) EXPECT_EQ(SendIntervalMs(c.value), c.ms) << c.value;
}

// A scan runs ResetMarks, then Lookup for each file found, then Clean and Sort. Lookup searches
// only what the last Sort ordered and marks what it finds. Clean drops sorted entries that were
// not marked but keeps entries added since the last Sort, which is why A survives the first Clean
// unseen.
TEST(SkipQueueTest, SeenAfterSortAndCleanedWhenGone) {
  SkipQueue q;
  q.ResetMarks();
  q.Add("/q/B.REQ");
  q.Add("/q/A.REQ");
  EXPECT_FALSE(q.Lookup("/q/A.REQ"));  // searchable from the next scan on
  q.Clean();
  q.Sort();
  q.ResetMarks();
  EXPECT_TRUE(q.Lookup("/q/A.REQ"));
  EXPECT_FALSE(q.Lookup("/q/a.req"));  // byte-wise
  q.Clean();                           // B was not seen in this scan: its file is gone
  q.Sort();
  EXPECT_EQ(q.count(), 1u);
  q.ResetMarks();
  EXPECT_TRUE(q.Lookup("/q/A.REQ"));
  EXPECT_FALSE(q.Lookup("/q/B.REQ"));
}

// 1001 additions leave room for 2000 entries. Only /q/7 is marked in this scan, so Clean leaves
// one entry, and the capacity then falls to 1001 rather than to the count.
TEST(SkipQueueTest, GrowsAndShrinksInSteps) {
  SkipQueue q;
  for (int i = 0; i < 1001; ++i) q.Add("/q/" + std::to_string(i));
  EXPECT_EQ(q.capacity(), 2000u);
  q.Sort();
  q.ResetMarks();
  EXPECT_TRUE(q.Lookup("/q/7"));
  q.Clean();
  EXPECT_EQ(q.count(), 1u);
  EXPECT_EQ(q.capacity(), 1001u);
}

// Constructed with true, the queue keeps nothing it is given: the count is 0 even after Sort.
TEST(SkipQueueTest, OldRoutingLogicKeepsNothing) {
  SkipQueue q(true);
  q.Add("/q/A.REQ");
  q.Sort();
  EXPECT_EQ(q.count(), 0u);
}

// BackupForRoute names what the backup watches. A leading "Modem - " is dropped, leaving "smpp -
// P:1", and primary_name is the configured connection that name matches regardless of case. A
// connection without that key has no target.
TEST(BackupTest, TargetAndPrimaryFailed) {
  FakeConfig config;
  config.SetConnections({"SMPP - p:1", "SMPP - q:2", "SMPP - b:3", "COM4"})
      .Set("SMPP - q:2", "RouteName", "premium")
      .Set("SMPP - b:3", "BackupForRoute", "Modem - smpp - P:1");
  std::optional<BackupTarget> t = ReadBackupTarget(config, "SMPP - b:3");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->watched, "smpp - P:1");
  EXPECT_EQ(t->primary_name, "SMPP - p:1");
  EXPECT_FALSE(ReadBackupTarget(config, "SMPP - p:1"));

  // A watched connection name counts as failed only once that connection is down.
  EXPECT_FALSE(PrimaryFailed(config, "smpp - P:1"));
  config.SetDown("SMPP - p:1");
  EXPECT_TRUE(PrimaryFailed(config, "smpp - P:1"));

  // A route name: every connection carrying it is a primary.
  config.Set("COM4", "RouteName", "premium");
  // For a route name, the primary has failed only when every connection carrying it is down: SMPP
  // - q:2 and COM4 both carry premium, so one of them down is not enough.
  EXPECT_FALSE(PrimaryFailed(config, "premium"));
  config.SetDown("SMPP - q:2");
  EXPECT_FALSE(PrimaryFailed(config, "premium"));
  config.SetDown("COM4");
  EXPECT_TRUE(PrimaryFailed(config, "premium"));
  // Nobody carries it: the backup never activates.
  EXPECT_FALSE(PrimaryFailed(config, "nowhere"));
  // Another backup of the route is no primary.
  config.Set("SMPP - b:3", "RouteName", "spare").Set("SMPP - b:3", "BackupForRoute", "x");
  // b:3 now carries spare but also has BackupForRoute, so spare has no primary and never counts as
  // failed.
  EXPECT_FALSE(PrimaryFailed(config, "spare"));
}

// The name is split from the right into prefix, reference, segment count and segment number, and
// the prefix keeps its own dashes. A number above the count (4 of 3) and a name one field short
// are both refused. SegmentPattern puts * in place of the number, so the pattern matches every
// segment of the same message.
TEST(WdpTest, SegmentNames) {
  std::optional<SegmentName> n = ParseSegmentName("SAR-+447700900123-1a-3-2.req");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->prefix, "SAR-+447700900123");
  EXPECT_EQ(n->reference, "1a");
  EXPECT_EQ(n->count, 3u);
  EXPECT_EQ(n->number, 2u);
  EXPECT_EQ(SegmentPattern(*n), "SAR-+447700900123-1a-3-*.req");
  EXPECT_FALSE(ParseSegmentName("SAR-x-1a-3-4.req"));
  EXPECT_FALSE(ParseSegmentName("SAR-x-3-1.req"));
  EXPECT_FALSE(ParseSegmentName("0001.req"));
}

// The first octet is the header length: dropping the 5-octet concatenation element from the
// 11-octet (0B) header leaves 6 (06). A header holding only a concatenation element, with either
// an 8-bit or a 16-bit reference, becomes empty.
TEST(WdpTest, StripConcatenation) {
  EXPECT_EQ(StripConcatenation("050003AA0201"), "");
  EXPECT_EQ(StripConcatenation("0B0504239F0000"
                               "0003AA0201"),
            "060504239F0000");
  EXPECT_EQ(StripConcatenation("060804AAAA0201"), "");
  EXPECT_EQ(StripConcatenation(""), "");
  EXPECT_EQ(StripConcatenation("0500"), "");  // malformed: nothing kept
}

// Both parts are flagged binary, yet with the default data coding the joined result is 7-bit text
// decoded to UTF-8 with an empty header, the parts appended in array order.
TEST(WdpTest, JoinsTextAndBinary) {
  // Two GSM 7-bit segments behind a 6-octet concatenation header: their
  // septets start after one fill bit.
  queue::SmsMessage a, b;
  a.binary = b.binary = true;
  a.udh = "050003AA0201";
  b.udh = "050003AA0202";
  gsm::PackSeptetsHex(gsm::GsmFromUtf8("Hello "), gsm::FillPhase(6), &a.data);
  gsm::PackSeptetsHex(gsm::GsmFromUtf8("world"), gsm::FillPhase(6), &b.data);
  const queue::SmsMessage* parts[] = {&a, &b};
  MessageContent joined = JoinSegments(parts);
  EXPECT_FALSE(joined.binary);
  EXPECT_EQ(joined.udh, "");
  EXPECT_EQ(joined.data, "Hello world");

  // 8-bit data: the hex is joined and the other header elements stay.
  a.dcs = b.dcs = 4;
  a.udh =
      "0B0504239F0000"
      "0003AA0201";
  a.data = "0102";
  b.data = "0304";
  joined = JoinSegments(parts);
  EXPECT_TRUE(joined.binary);
  EXPECT_EQ(joined.udh, "060504239F0000");
  EXPECT_EQ(joined.data, "01020304");
}

// Digits are kept and other characters dropped, with '+' kept only in front: "12+34" becomes
// "1234", and brackets, colons and letters all vanish.
TEST(SubmitHelpersTest, RecipientSenderAndParameters) {
  EXPECT_EQ(NormaliseRecipient("+44 7700-900123"), "+447700900123");
  EXPECT_EQ(NormaliseRecipient("0044(77)12:ext"), "00447712");
  EXPECT_EQ(NormaliseRecipient("12+34"), "1234");

  // With the last argument true, the requested sender is used as given. With false, it is used
  // only if listed ("222"); otherwise "111" is chosen, which is also what an empty request gets.
  SenderList senders{"111, 222", "111"};
  EXPECT_EQ(ChooseSender("999", senders, true), "999");
  EXPECT_EQ(ChooseSender("999", senders, false), "111");
  EXPECT_EQ(ChooseSender("222", senders, false), "222");
  EXPECT_EQ(ChooseSender("", senders, true), "111");

  queue::SmsMessage m;
  m.smpp_options = "SMPPOption_x=1";
  m.submit_user = "ann";
  m.validity = "2d";
  // Present fields are joined by "; " in the order raw SMPP options, LocalUser, ServiceType,
  // Validity, and empty fields are left out.
  EXPECT_EQ(BuildExtraParms(m), "SMPPOption_x=1; LocalUser=ann; Validity=2d");
  m.smpp_options.clear();
  m.service_type = "WAP";
  EXPECT_EQ(BuildExtraParms(m), "LocalUser=ann; ServiceType=WAP; Validity=2d");

  // The kind prefix before " - " is dropped, and the rest is split at the colon into host and
  // numeric port.
  ServerAddress a = ParseServerAddress("SMPP - smsc.example.com:2775");
  EXPECT_EQ(a.host, "smsc.example.com");
  EXPECT_EQ(a.port, 2775u);
}

}  // namespace
}  // namespace kel::connections
