// The accounting client against the python peer's "/accounting" answers:
// pre-authorisation outcomes (a failing application never approves), route
// choice, the "SMSIN" switch, keep-alive reuse and undelivered reports.
#include <gtest/gtest.h>

#include <set>

#include "platform/clock.h"
#include "platform/files.h"
#include "service/core/bindings.h"
#include "service/outbound/accounting_client.h"
#include "tests/outbound/url_peer.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::outbound {
namespace {

using testing::JsonValue;
using testing::UrlPeer;

class AccountingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    peer_ = UrlPeer::Start(dir_.path(), false, dir_.path() + "answers.json", &error);
    ASSERT_TRUE(peer_) << error;
    config_.url = peer_->Http("/accounting?key=k1");
    config_.fetch.timeout_s = 2;
  }

  void Answers(const std::string& json) {
    ASSERT_TRUE(fs::ReplaceFile(dir_.path() + "answers.json", json).ok());
  }
  AccountingClient Client() {
    return AccountingClient([this] { return config_; },
                            [](std::string_view route) { return route == "Premium"; });
  }
  static core::AccountingPreAuth PreAuth(std::string_view account) {
    core::AccountingPreAuth q;
    q.type = core::kAccountingSmsSend;
    q.account = account;
    q.recipients = {"447700900001"};
    q.message_count = 1;
    q.content.data = "hello";
    return q;
  }
  static core::AccountingEvent Event(std::string_view type, std::string_view account) {
    core::AccountingEvent e;
    e.type = type;
    e.account = account;
    e.recipient = "447700900001";
    e.message_id = "00000042";
    e.content.data = "hello";
    return e;
  }
  std::vector<JsonValue> Calls() const { return peer_->RequestsWith("/accounting"); }

  testing::TempDir dir_;
  std::unique_ptr<UrlPeer> peer_;
  AccountingConfig config_;
};

TEST_F(AccountingTest, PreAuthorisationAcceptsOnlyAnExplicitYes) {
  Answers(R"({"blocked": {"preauth": "PreAuth=Deny&RejectMessage=Account blocked"},
              "coded": {"preauth": "SMPPErrorCode=0x45"},
              "broken": {"preauth": "SMPPErrorCode=later"}})");
  AccountingClient client = Client();
  struct Case {
    const char* account;
    int code;
    const char* rejection;
  } cases[] = {
      {"fine", 0, ""},
      {"blocked", 88, "Account blocked"},
      {"coded", 0x45, "Quota exceeded for account"},
      {"broken", 88, "Quota exceeded for account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    std::string rejection;
    EXPECT_EQ(client.PreAuthorise(PreAuth(c.account), &rejection), c.code);
    EXPECT_EQ(rejection, c.rejection);
  }
  ASSERT_EQ(Calls().size(), 4u);
  EXPECT_EQ(Calls()[0]["line"].str(),
            "GET /accounting?key=k1&PreAuth=Yes&Type=SMSSend&From=fine&To=447700900001"
            "&MsgCount=1&Text=hello HTTP/1.1");

  // An error status, a silent server and a server that is down all refuse.
  for (const std::string& url :
       {peer_->Http("/status/500"), std::string("http://127.0.0.1:1/accounting"),
        peer_->Http("/hang")}) {
    SCOPED_TRACE(url);
    config_.url = url;
    std::string rejection;
    EXPECT_EQ(client.PreAuthorise(PreAuth("fine"), &rejection), 88);
    EXPECT_EQ(rejection, "Quota exceeded for account");
  }
}

TEST_F(AccountingTest, SendReportsMayChooseAKnownRoute) {
  Answers(R"({"routed": {"report": "OK\r\nSMSCRoute=Premium \r\n"},
              "misrouted": {"report": "SMSCRoute=Nowhere"}})");
  AccountingClient client = Client();
  std::string route = "stale";
  client.Notify(Event(core::kAccountingSmsSend, "routed"), &route);
  EXPECT_EQ(route, "Premium");
  client.Notify(Event(core::kAccountingSmsSend, "misrouted"), &route);
  EXPECT_EQ(route, "");
  client.Notify(Event(core::kAccountingSmsOut, "routed"), &route);  // only SMSSend routes
  EXPECT_EQ(route, "");
  ASSERT_TRUE(client.WaitForReports(10000));
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(AccountingTest, InboundReportsOnlyWhenExtended) {
  AccountingClient client = Client();
  config_.extended = false;
  client.Notify(Event(core::kAccountingSmsIn, "someone"), nullptr);
  ASSERT_TRUE(client.WaitForReports(10000));
  EXPECT_TRUE(Calls().empty());
  config_.extended = true;
  client.Notify(Event(core::kAccountingSmsIn, "someone"), nullptr);
  ASSERT_TRUE(client.WaitForReports(10000));
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_NE(Calls()[0]["line"].str().find("Type=SMSIN&From=someone"), std::string::npos);
}

TEST_F(AccountingTest, NoUrlMeansNoRequestsAndEveryoneAccepted) {
  config_.url.clear();
  AccountingClient client = Client();
  EXPECT_FALSE(client.configured());
  std::string rejection;
  EXPECT_EQ(client.PreAuthorise(PreAuth("anyone"), &rejection), 0);
  std::string route = "stale";
  client.Notify(Event(core::kAccountingSmsSend, "anyone"), &route);
  EXPECT_EQ(route, "");
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(AccountingTest, KeepAliveConnectionsComeFromThePool) {
  AccountingClient client = Client();
  for (int i = 0; i < 4; ++i) client.Notify(Event(core::kAccountingSmsOut, "pooled"), nullptr);
  ASSERT_TRUE(client.WaitForReports(10000));
  std::vector<JsonValue> calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  std::set<long long> conns;
  for (const JsonValue& c : calls) conns.insert(c["conn"].integer());
  EXPECT_EQ(conns.size(), 1u);
  EXPECT_EQ(client.PoolSize(), 1u);
  client.ClosePool();
  EXPECT_EQ(client.PoolSize(), 0u);

  config_.keep_alive = false;
  client.Notify(Event(core::kAccountingSmsOut, "single"), nullptr);
  client.Notify(Event(core::kAccountingSmsOut, "single"), nullptr);
  ASSERT_TRUE(client.WaitForReports(10000));
  EXPECT_EQ(client.PoolSize(), 0u);
  std::vector<JsonValue> single = peer_->RequestsWith("From=single");
  ASSERT_EQ(single.size(), 2u);
  EXPECT_NE(single[0]["conn"].integer(), single[1]["conn"].integer());
}

TEST_F(AccountingTest, AnUndeliveredReportIsLoggedNotDropped) {
  config_.url = "http://127.0.0.1:1/accounting";
  AccountingClient client = Client();
  client.Notify(Event(core::kAccountingSmsOut, "lost"), nullptr);
  ASSERT_TRUE(client.WaitForReports(10000));
  // Every daily log, so that a run crossing midnight finds the line too.
  std::vector<std::string> names;
  ASSERT_TRUE(
      fs::ListDir(userstore::ProgramDataDir(), "SMSOUT-*.LOG", fs::EntryKind::kFile, &names).ok());
  std::string log;
  for (const std::string& name : names) {
    std::string text;
    ASSERT_TRUE(fs::ReadFile(userstore::ProgramDataDir() + name, &text).ok());
    log += text;
  }
  EXPECT_NE(log.find("00000042,,447700900001,Accounting report SMSOut for message 00000042 "
                     "not delivered: Connect failed for 127.0.0.1"),
            std::string::npos)
      << log;
}

// Reports go out from a worker of their own: a silent application holds
// neither the caller nor unbounded memory. A full queue drops the newest
// report, counts it and logs it; every report is either sent or dropped.
TEST_F(AccountingTest, ASilentApplicationNeverHoldsTheReporter) {
  config_.url = peer_->Http("/hang?s=60");
  config_.fetch.timeout_s = 3;
  AccountingLimits limits;
  limits.queue.max_entries = 2;
  AccountingClient client([this] { return config_; }, {}, limits);
  constexpr int kReports = 6;
  for (int i = 0; i < kReports; ++i) {
    core::AccountingEvent e = Event(core::kAccountingSmsOut, "silent");
    std::string id = "0000010" + std::to_string(i);
    e.message_id = id;
    client.Notify(e, nullptr);
  }
  // The worker holds at most one report, the queue two: the rest is dropped
  // while the first request is still waiting for its answer.
  EXPECT_GE(client.DroppedReports(), uint64_t{kReports - 3});
  ASSERT_TRUE(client.WaitForReports(30000));
  EXPECT_EQ(peer_->RequestsWith("From=silent").size() + client.DroppedReports(), size_t{kReports});
  std::vector<std::string> names;
  ASSERT_TRUE(
      fs::ListDir(userstore::ProgramDataDir(), "SMSOUT-*.LOG", fs::EntryKind::kFile, &names).ok());
  std::string log;
  for (const std::string& name : names) {
    std::string text;
    ASSERT_TRUE(fs::ReadFile(userstore::ProgramDataDir() + name, &text).ok());
    log += text;
  }
  EXPECT_NE(log.find("for message 00000105 not delivered: dropped, 2 reports waiting"),
            std::string::npos)
      << log;
}

// A route-asking "SMSSend" report waits for its answer like a
// pre-authorisation, behind the same gate: once a silent application has
// held one caller for the whole limit, the next report is queued at once and
// names no route, and pre-authorisations are refused without asking.
TEST_F(AccountingTest, AfterASilentAnswerTheGateRefusesWithoutAsking) {
  config_.url = peer_->Http("/hang?s=60");
  config_.fetch.timeout_s = 1;
  AccountingClient client = Client();
  std::string rejection;
  EXPECT_EQ(client.PreAuthorise(PreAuth("first"), &rejection), 88);
  EXPECT_EQ(peer_->RequestsWith("From=first").size(), 1u);
  EXPECT_EQ(client.PreAuthorise(PreAuth("second"), &rejection), 88);
  EXPECT_EQ(rejection, "Quota exceeded for account");
  std::string route = "stale";
  client.Notify(Event(core::kAccountingSmsSend, "third"), &route);
  EXPECT_EQ(route, "");
  ASSERT_TRUE(client.WaitForReports(30000));
  EXPECT_TRUE(peer_->RequestsWith("From=second").empty());
  EXPECT_EQ(peer_->RequestsWith("&Type=SMSSend&From=third").size(), 1u);  // sent by the worker
}

}  // namespace
}  // namespace kel::outbound
