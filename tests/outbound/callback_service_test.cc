// relaysvc with a small web application that records callbacks
// (callback_receiver.py) and the fake SMSC of the npm package "smpp":
//  - callback files are sent by the running gateway, retried while the
//    application fails, removed once answered, kept across a restart, and
//    never sent to the gateway's own ports;
//  - "/cgi-bin/sendsms" goes through the send path: accepted messages reach
//    the SMSC with the coding, class, sender and receipts asked for; wrong
//    credentials get 403 and bad input 400, and neither queues anything.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/files.h"
#include "service/core/message_status.h"
#include "service/outbound/callback_queue.h"
#include "service/outbound/status_callbacks.h"
#include "tests/http/http_client.h"
#include "tests/interop/fake_smsc.h"
#include "tests/outbound/callback_receiver.h"
#include "tests/support/accounts.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

size_t FilesIn(const std::string& dir, const std::string& ext) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ext) ++n;
  return n;
}

// Percent-encodes a query value.
std::string Q(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

core::MessageStatus Finished(const std::string& id) {
  core::MessageStatus s;
  s.id = id;
  s.recipient = "+447700900123";
  s.sender = "Shop";
  s.state = core::MessageState::kDelivered;
  s.done_at = 1797230460;
  s.smsc_message_id = "77";
  s.reference = "order-" + id;
  return s;
}

class CallbackServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    std::string error;
    receiver_ = CallbackReceiver::Start(peer_dir_.path(), &error);
    ASSERT_TRUE(receiver_) << error;
    FakeSmscConfig config;
    config.extra_json = R"("receipts": {"form": "esm"})";
    smsc_ = FakeSmsc::Start(smsc_dir_.path(), config, &error);
    ASSERT_TRUE(smsc_) << error;
    AddUser(home(), "carol", "pw");
    ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok());
    std::string conn = "SMPP - 127.0.0.1:" + std::to_string(smsc_->port());
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI",
                                "[RELAYCFG]\r\nWebPort=" + std::to_string(web_port_) +
                                    "\r\nDebug=Yes\r\nCallbackRetryDelay=1\r\n"
                                    "AdminUser=admin\r\nAdminPassword=Admin-pass-1\r\n"
                                    "SeparateUserQueues=No\r\nModem1=" +
                                    conn + "\r\nInitRetryDelay=1\r\n[" + conn +
                                    "]\r\nRouteName=Main\r\nReceive=Yes\r\n"
                                    "ReceiveSingleConnection=Yes\r\n")
                    .ok());
  }
  void TearDown() override {
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }

  const std::string& home() const { return home_.path(); }
  std::string CallbackDir() const { return home() + "CALLBACKS/"; }
  void Start() {
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(svc_->WaitForOutput("SMPP connection OK", 20000)) << svc_->Output();
  }
  void Stop() {
    svc_->Signal(SIGTERM);
    ASSERT_EQ(svc_->WaitExit(30000), 0) << svc_->Output();
    svc_.reset();
  }
  // The callbacks of a delivered message with both URLs, as the status
  // listener builds them, queued where the gateway's listener queues them.
  void QueueBoth(const std::string& id) {
    core::MessageStatus s = Finished(id);
    s.receipt_url = receiver_->Url("/receipts/" + id);
    s.report_url = receiver_->Url("/dlr/" + id + "?type=%d&to=%p&from=%P");
    s.report_mask = core::kReportDelivered;
    for (const outbound::Callback& c : outbound::CallbacksFor(s, 1, "stat:DELIVRD", 0))
      WriteCallback(c);
  }
  // The file as the gateway's listener writes it. (Not through
  // QueueCallback: its unique ids would fix this process's data root, which
  // the accounts of later tests are added through.)
  void WriteCallback(const outbound::Callback& c) {
    ASSERT_TRUE(fs::MakeDirs(CallbackDir()).ok());
    std::string name = CallbackDir() + "T" + std::to_string(++written_) + ".CBK";
    ASSERT_TRUE(fs::ReplaceFile(name, outbound::CallbackFileContent(c)).ok());
  }
  bool CallbackDirEmpty() const { return FilesIn(CallbackDir(), ".CBK") == 0; }
  // A JSON submission to two numbers with a receipt URL on the receiver
  // (`url`, or the receiver's `path`); the ids it was answered with.
  std::set<std::string> SubmitJson(const std::string& path, const std::string& url = "") {
    std::string body = nlohmann::json{{"to", {"447700900011", "447700900012"}},
                                      {"text", "hello"},
                                      {"reference", "batch-7"},
                                      {"receipt_url", url.empty() ? receiver_->Url(path) : url}}
                           .dump();
    HttpAnswer a = Exchange(web_port_, "POST /api/v1/messages HTTP/1.0\r\nAuthorization: Basic " +
                                           Base64("carol:pw") +
                                           "\r\nContent-Type: application/json\r\n"
                                           "Content-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(a.status(), 202) << a.text;
    std::set<std::string> ids;
    nlohmann::json accepted = nlohmann::json::parse(a.body(), nullptr, false);
    if (accepted.is_object() && accepted["messages"].is_array())
      for (const auto& m : accepted["messages"]) ids.insert(m["id"].get<std::string>());
    return ids;
  }
  // The ids of the receipt callbacks answered 200 at `path`, each checked
  // to say delivered with its reference and SMSC id.
  std::set<std::string> ReceiptsAnswered(const std::string& path) {
    std::set<std::string> called;
    for (const JsonValue& r : receiver_->RequestsTo(path)) {
      if (r["status"].integer() != 200) continue;
      nlohmann::json j = nlohmann::json::parse(r["body"].str());
      called.insert(j["id"].get<std::string>());
      EXPECT_EQ(j["status"], "delivered");
      EXPECT_EQ(j["reference"], "batch-7");
      EXPECT_TRUE(j["smsc_message_id"].is_string() &&
                  !j["smsc_message_id"].get<std::string>().empty());
      EXPECT_TRUE(j["done_at"].is_string());
    }
    return called;
  }
  // The rows of a message's "Callbacks" table on its administration page,
  // each as "<event> <method> <url> | <detail>".
  std::vector<std::string> CallbackRows(const std::string& id, std::string* whole_page) {
    HttpAnswer a = Get(web_port_, "/ADMIN/MESSAGE?MessageID=" + id,
                       "Authorization: Basic " + Base64("admin:Admin-pass-1") + "\r\n");
    EXPECT_EQ(a.status(), 200) << a.text;
    std::string page = a.body();
    *whole_page = page;
    auto cell = [&](size_t from, const std::string& cls) {
      std::string open = "<td class=\"" + cls + "\">";
      size_t at = page.find(open, from);
      if (at == std::string::npos) return std::string();
      at += open.size();
      return page.substr(at, page.find("</td>", at) - at);
    };
    std::vector<std::string> rows;
    for (size_t at = page.find("<tr class=\"callback\""); at != std::string::npos;
         at = page.find("<tr class=\"callback\"", at + 1))
      rows.push_back(cell(at, "event") + " " + cell(at, "method") + " " + cell(at, "url") + " | " +
                     cell(at, "detail"));
    return rows;
  }
  HttpAnswer SendSms(const std::string& query) {
    return Get(web_port_, "/cgi-bin/sendsms?" + query);
  }

  TempDir home_;
  TempDir peer_dir_;
  TempDir smsc_dir_;
  ReservedTcpPort reserved_web_port_;
  uint16_t web_port_ = reserved_web_port_.port();
  std::unique_ptr<CallbackReceiver> receiver_;
  std::unique_ptr<FakeSmsc> smsc_;
  std::unique_ptr<ServiceProcess> svc_;
  int written_ = 0;
};

// Files left by an earlier run are sent at start; an application that fails
// twice gets each callback a third time, and the files go once answered.
TEST_F(CallbackServiceTest, CallbacksAreRetriedUntilAnsweredAndThenRemoved) {
  receiver_->SetPlan(R"({"fail_first": 2})");
  QueueBoth("A1");
  Start();
  ASSERT_TRUE(receiver_->WaitForAnswered("/receipts/A1", 1, 30000)) << svc_->Output();
  ASSERT_TRUE(receiver_->WaitForAnswered("/dlr/A1", 1, 30000)) << svc_->Output();
  EXPECT_TRUE(WaitUntil([&] { return CallbackDirEmpty(); }, 10000));

  std::vector<JsonValue> posts = receiver_->RequestsTo("/receipts/A1");
  ASSERT_EQ(posts.size(), 3u);
  for (const JsonValue& p : posts) {
    EXPECT_EQ(p["method"].str(), "POST");
    EXPECT_EQ(p["content_type"].str(), "application/json");
  }
  nlohmann::json body = nlohmann::json::parse(posts.back()["body"].str());
  EXPECT_EQ(body["id"], "A1");
  EXPECT_EQ(body["status"], "delivered");
  EXPECT_EQ(body["reference"], "order-A1");
  EXPECT_EQ(body["done_at"], "2026-12-14T06:41:00Z");

  std::vector<JsonValue> gets = receiver_->RequestsTo("/dlr/A1");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(gets.back()["method"].str(), "GET");
  EXPECT_EQ(gets.back()["query"]["type"][0].str(), "1");
  EXPECT_EQ(gets.back()["query"]["to"][0].str(), "+447700900123");
  EXPECT_EQ(gets.back()["query"]["from"][0].str(), "Shop");
}

// A callback that the application refuses while the gateway stops is still
// there after the restart and is sent then.
TEST_F(CallbackServiceTest, CallbacksAreKeptAcrossARestart) {
  receiver_->SetPlan(R"({"fail_all": true})");
  Start();
  QueueBoth("B2");
  ASSERT_TRUE(WaitUntil([&] { return receiver_->RequestsTo("/receipts/B2").size() >= 1; }, 20000))
      << svc_->Output();
  Stop();
  EXPECT_EQ(FilesIn(CallbackDir(), ".CBK"), 2u);
  receiver_->SetPlan("{}");
  Start();
  ASSERT_TRUE(receiver_->WaitForAnswered("/receipts/B2", 1, 30000)) << svc_->Output();
  ASSERT_TRUE(receiver_->WaitForAnswered("/dlr/B2", 1, 30000)) << svc_->Output();
  EXPECT_TRUE(WaitUntil([&] { return CallbackDirEmpty(); }, 10000));
}

// A callback aimed at the gateway's own web port is given up with one log
// line and never reaches the port.
TEST_F(CallbackServiceTest, CallbacksToTheGatewaysOwnPortAreGivenUp) {
  Start();
  outbound::Callback c;
  c.url = "http://127.0.0.1:" + std::to_string(web_port_) +
          "/cgi-bin/sendsms?username=carol&password=pw&to=447700900009&text=loop";
  c.message_id = "C3";
  WriteCallback(c);
  ASSERT_TRUE(WaitUntil([&] { return CallbackDirEmpty(); }, 20000)) << svc_->Output();
  std::string log;
  ASSERT_TRUE(WaitUntil(
      [&] {
        (void)fs::ReadFile(home() + "SMSDEBUG.LOG", &log);
        return log.find("for message C3 given up") != std::string::npos;
      },
      10000));
  EXPECT_EQ(log.find("Processing request /cgi-bin/sendsms"), std::string::npos)
      << "the gateway received the callback";
  EXPECT_TRUE(smsc_->RecordsOf("submit_sm").empty());
}

TEST_F(CallbackServiceTest, SendSmsAcceptsAndSubmitsToEveryRecipient) {
  Start();
  HttpAnswer a =
      SendSms("username=carol&password=pw&to=447700900001+447700900002&text=" + Q("hello & bye") +
              "&from=Shop&dlr-mask=9&dlr-url=" + Q(receiver_->Url("/dlr?t=%d&p=%p")));
  ASSERT_EQ(a.status(), 202) << a.text;
  EXPECT_EQ(a.body(), "0: Accepted for delivery\r\n");
  ASSERT_TRUE(smsc_->WaitFor("submit_sm", 2, 20000)) << svc_->Output();
  std::set<std::string> to;
  for (const JsonValue& r : smsc_->RecordsOf("submit_sm")) {
    to.insert(r["fields"]["destination_addr"].str());
    EXPECT_EQ(r["fields"]["source_addr"].str(), "Shop");
    EXPECT_NE(r["fields"]["registered_delivery"].integer() & 1, 0);  // the mask wants 1
    EXPECT_EQ(r["fields"]["short_message"]["message"].str(), "hello & bye");
  }
  EXPECT_EQ(to, (std::set<std::string>{"447700900001", "447700900002"}));
}

// coding=2 sends UCS-2 even for text the GSM alphabet could carry; mclass
// puts the class into the DCS (sent as F0 to F3 for the default alphabet);
// validity and the route are taken; a POST body is read like a query.
TEST_F(CallbackServiceTest, SendSmsCodingClassAndValidity) {
  Start();
  HttpAnswer a = PostForm(web_port_, "/cgi-bin/sendsms",
                          "username=carol&password=pw&to=447700900003&coding=2"
                          "&validity=60&smsc=Main&text=" +
                              Q("caf\xC3\xA9"));
  ASSERT_EQ(a.status(), 202) << a.text;
  ASSERT_TRUE(smsc_->WaitFor("submit_sm", 1, 20000)) << svc_->Output();
  HttpAnswer flash = SendSms("username=carol&password=pw&to=447700900005&mclass=0&text=now");
  ASSERT_EQ(flash.status(), 202) << flash.text;
  ASSERT_TRUE(smsc_->WaitFor("submit_sm", 2, 20000)) << svc_->Output();
  for (const JsonValue& r : smsc_->RecordsOf("submit_sm")) {
    const JsonValue& f = r["fields"];
    if (f["destination_addr"].str() == "447700900003") {
      EXPECT_EQ(f["data_coding"].integer(), 8);
      EXPECT_EQ(f["short_message"]["message"].str(), "caf\xC3\xA9");
      EXPECT_FALSE(f["validity_period"].str().empty());
    } else {
      EXPECT_EQ(f["data_coding"].integer(), 0xF0);
      EXPECT_EQ(f["short_message"]["message"].str(), "now");
      EXPECT_TRUE(f["validity_period"].str().empty());
    }
  }
}

TEST_F(CallbackServiceTest, SendSmsRefusesWrongCredentialsAndBadInput) {
  Start();
  for (std::string credentials :
       {"username=carol&password=wrong", "username=nobody&password=pw", "password=pw", ""}) {
    HttpAnswer a = SendSms(credentials + "&to=447700900004&text=x");
    EXPECT_EQ(a.status(), 403) << credentials << "\n" << a.text;
    EXPECT_EQ(a.body(), "Authorization failed for sendsms\r\n") << credentials;
  }
  struct Bad {
    std::string query;
    std::string says;
  };
  const Bad bad[] = {
      {"text=x", "Missing receiver number (to)"},
      {"to=447700900004&text=x&coding=3", "Invalid coding"},
      {"to=447700900004&text=x&mclass=4", "Invalid mclass"},
      {"to=447700900004&text=x&dlr-mask=32", "Invalid dlr-mask"},
      {"to=447700900004&text=x&dlr-mask=1&dlr-url=" + Q("file:///etc/passwd"), "Invalid dlr-url"},
      {"to=447700900004&text=x&validity=soon", "Invalid validity"},
      {"to=447700900004&text=x&deferred=-5", "Invalid deferred"},
      {"to=447700900004&text=x&smsc=Nowhere", "Unknown smscRoute=Nowhere"},
      {"to=abc&text=x", "Invalid format for telephone number."},
  };
  for (const Bad& b : bad) {
    HttpAnswer a = SendSms("username=carol&password=pw&" + b.query);
    EXPECT_EQ(a.status(), 400) << b.query << "\n" << a.text;
    EXPECT_NE(a.body().find(b.says), std::string::npos) << b.query << "\n" << a.text;
  }
  HttpAnswer basic = Get(web_port_, "/cgi-bin/sendsms?to=447700900004&coding=9",
                         "Authorization: Basic " + Base64("carol:pw") + "\r\n");
  EXPECT_EQ(basic.status(), 400) << basic.text;  // past the login, refused for its coding
  HttpAnswer put = Exchange(web_port_, "PUT /cgi-bin/sendsms HTTP/1.0\r\n\r\n");
  EXPECT_EQ(put.status(), 405) << put.text;
  EXPECT_EQ(FilesIn(home() + "Q", ".req"), 0u);
  EXPECT_TRUE(smsc_->RecordsOf("submit_sm").empty());
}

// The sendsms report URL follows the message: 8 when the SMSC accepts it,
// then 1 when the SMSC's receipt says it was delivered, each with the
// recipient and sender filled in.
TEST_F(CallbackServiceTest, SendSmsReportUrlIsCalledWithAcceptedThenDelivered) {
  Start();
  HttpAnswer a = SendSms(
      "username=carol&password=pw&to=447700900010&text=hi&from=Shop"
      "&dlr-mask=9&dlr-url=" +
      Q(receiver_->Url("/dlr-e2e?type=%d&to=%p&from=%P&id=%I")));
  ASSERT_EQ(a.status(), 202) << a.text;
  ASSERT_TRUE(receiver_->WaitForAnswered("/dlr-e2e", 2, 30000)) << svc_->Output();
  std::vector<JsonValue> got = receiver_->RequestsTo("/dlr-e2e");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["query"]["type"][0].str(), "8");
  EXPECT_EQ(got[1]["query"]["type"][0].str(), "1");
  for (const JsonValue& g : got) {
    EXPECT_EQ(g["method"].str(), "GET");
    EXPECT_NE(g["query"]["to"][0].str().find("447700900010"), std::string::npos) << g["path"].str();
    EXPECT_EQ(g["query"]["from"][0].str(), "Shop");
    EXPECT_FALSE(g["query"]["id"][0].str().empty());
  }
  EXPECT_EQ(got[0]["query"]["id"][0].str(), got[1]["query"]["id"][0].str());
}

// JSON submissions to two numbers: each message's receipt URL gets one POST
// once the SMSC's receipt says it was delivered.
TEST_F(CallbackServiceTest, JsonReceiptCallbacksArriveForEveryRecipient) {
  Start();
  std::set<std::string> ids = SubmitJson("/receipts-json");
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(receiver_->WaitForAnswered("/receipts-json", 2, 30000)) << svc_->Output();
  EXPECT_EQ(ReceiptsAnswered("/receipts-json"), ids);
}

// The receipts arrive while the application is down; the gateway restarts
// before it is back, and both callbacks arrive after the restart.
TEST_F(CallbackServiceTest, JsonReceiptCallbacksArriveAfterARestart) {
  receiver_->SetPlan(R"({"fail_all": true})");
  Start();
  // The URL carries secrets, which the message page and the logs mask.
  std::string url = receiver_->Url("/receipts-later?password=hush-1&k=v");
  url.replace(0, 7, "http://cb:hush-2@");
  std::set<std::string> ids = SubmitJson("/receipts-later", url);
  ASSERT_EQ(ids.size(), 2u);
  std::set<std::string> tried;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const JsonValue& r : receiver_->RequestsTo("/receipts-later"))
          tried.insert(nlohmann::json::parse(r["body"].str())["id"].get<std::string>());
        return tried.size() == 2;
      },
      30000))
      << svc_->Output();
  Stop();
  EXPECT_EQ(FilesIn(CallbackDir(), ".CBK"), 2u);
  receiver_->SetPlan("{}");
  Start();
  ASSERT_TRUE(receiver_->WaitForAnswered("/receipts-later", 2, 30000)) << svc_->Output();
  EXPECT_EQ(ReceiptsAnswered("/receipts-later"), ids);
  EXPECT_TRUE(WaitUntil([&] { return CallbackDirEmpty(); }, 10000));

  // Each message's page lists its callback: queued, failed at least once
  // (before and across the restart), then answered, the URL's secrets masked.
  std::string shown = receiver_->Url("/receipts-later?password=****&amp;k=v");
  shown.replace(0, 7, "http://cb:****@");
  for (const std::string& id : ids) {
    std::string page;
    std::vector<std::string> rows = CallbackRows(id, &page);
    EXPECT_EQ(page.find("hush-"), std::string::npos) << page;
    ASSERT_GE(rows.size(), 3u) << id;
    EXPECT_EQ(rows.front(), "queued POST " + shown + " | ") << id;
    bool refused = false;
    for (size_t i = 1; i + 1 < rows.size(); ++i) {
      EXPECT_TRUE(rows[i].starts_with("failed POST " + shown + " | attempt ")) << rows[i];
      refused = refused || rows[i].find(": HTTP status 5") != std::string::npos;
    }
    std::string all;
    for (const std::string& row : rows) all += row + "\n";
    EXPECT_TRUE(refused) << all;
    EXPECT_TRUE(rows.back().starts_with("answered POST " + shown + " | attempt ") &&
                rows.back().ends_with(": HTTP 200"))
        << rows.back();
  }
  // No log file holds the secrets.
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(home(), ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".LOG") continue;
    std::string text;
    ASSERT_TRUE(fs::ReadFile(e.path().string(), &text).ok());
    size_t secret = text.find("hush-");
    EXPECT_EQ(secret, std::string::npos)
        << e.path() << ": " << text.substr(text.rfind('\n', secret) + 1, 300);
  }
}

}  // namespace
}  // namespace kel::testing
