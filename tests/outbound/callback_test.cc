// The status callbacks: what a change asks for, the report URL escapes with
// hostile values, the JSON body, the callback files and their schedule, the
// URL policy, and one attempt against a small web application that records
// what it receives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "platform/files.h"
#include "platform/ip_address.h"
#include "service/core/message_status.h"
#include "service/core/paths.h"
#include "service/outbound/callback_queue.h"
#include "service/outbound/status_callbacks.h"
#include "tests/outbound/callback_receiver.h"
#include "tests/support/temp_dir.h"

namespace kel::outbound {
namespace {

using core::MessageState;
using core::MessageStatus;

// 2026-12-14 06:41:00 UTC (the test binary runs with TZ=UTC).
constexpr int64_t kNow = 1797230460;

// A delivered status with every field that the report escapes and the receipt JSON read; tests
// copy it and change single fields. done_at equals kNow, so %T gives kNow and %t gives the UTC
// time from the comment above.
MessageStatus Delivered() {
  MessageStatus s;
  s.id = "KEL0000ABCD";
  s.account = "carol";
  s.recipient = "+447700900123";
  s.sender = "Shop";
  s.state = MessageState::kDelivered;
  s.submitted_at = kNow - 60;
  s.sent_at = kNow - 59;
  s.done_at = kNow;
  s.smsc_message_id = "SMSC-77";
  s.connection = "SMPP - 127.0.0.1:2775";
  s.reference = "order 42";
  return s;
}

// The query of a URL split at '&' and decoded, in order.
std::vector<std::pair<std::string, std::string>> QueryOf(const std::string& url) {
  // Pairs are returned in URL order, so an extra '&' that leaks out of a value shows up as an
  // extra pair rather than being merged.
  std::vector<std::pair<std::string, std::string>> out;
  size_t q = url.find('?');
  // A '#' anywhere fails the calling test, because a fragment would cut off the parameters after
  // it.
  EXPECT_EQ(url.find('#'), std::string::npos) << url;
  if (q == std::string::npos) return out;
  std::string rest = url.substr(q + 1);
  size_t at = 0;
  // Using <= lets a trailing '&' yield one last, empty pair. After the last pair, at becomes size
  // + 1 and the loop stops.
  while (at <= rest.size()) {
    size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    size_t eq = pair.find('=');
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    std::string decoded;
    for (size_t i = 0; i < value.size(); ++i) {
      // A '%' with fewer than two characters after it is kept as is. Example: value "a%4" keeps
      // "%4", while "a%41" decodes the escape.
      if (value[i] == '%' && i + 2 < value.size()) {
        // The two characters are read as base-16 digits. A non-hex pair makes stoi throw, which
        // fails the test.
        decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(value[i]);
      }
    }
    // With no '=', substr(0, npos) makes the whole pair the name and the value empty.
    out.emplace_back(pair.substr(0, eq), decoded);
    at = end + 1;
  }
  return out;
}

TEST(ReportUrlTest, EveryEscapeIsFilledIn) {
  MessageStatus s = Delivered();
  std::string url = FillReportUrl(
      "http://app.example/dlr?type=%d&to=%p&from=%P&conn=%i&id=%I&answer=%A&unix=%T&time=%t", s,
      core::kReportDelivered, "id:SMSC-77 stat:DELIVRD", kNow);
  // Values are compared after decoding, so the expected strings below are the raw field values.
  auto q = QueryOf(url);
  ASSERT_EQ(q.size(), 8u) << url;
  // kReportDelivered is written into %d as its number, 1.
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"type", "1"}));
  EXPECT_EQ(q[1].second, "+447700900123");
  EXPECT_EQ(q[2].second, "Shop");
  EXPECT_EQ(q[3].second, "SMPP - 127.0.0.1:2775");
  EXPECT_EQ(q[4].second, "KEL0000ABCD");
  EXPECT_EQ(q[5].second, "id:SMSC-77 stat:DELIVRD");
  EXPECT_EQ(q[6].second, std::to_string(kNow));
  EXPECT_EQ(q[7].second, "2026-12-14 06:41:00");
  // The '+' is sent escaped, so the receiver cannot read it as a blank.
  EXPECT_NE(url.find("to=%2B447700900123&"), std::string::npos) << url;
}

// Values from outside (a sender chosen by the submitter, a receipt text
// written by the SMSC) stay inside their parameter: no new parameter, path,
// fragment, line or escape can come out of them.
TEST(ReportUrlTest, HostileValuesStayInTheirPlace) {
  // Each value tries to break out of its parameter in one way: a new parameter, a fragment, a
  // path, a header line, a new escape, separators, an embedded NUL, or bytes that are not plain
  // ASCII.
  const std::string hostile[] = {
      "a&admin=1",
      "x#fragment",
      "../../etc?y=2",
      "line\r\nHost: evil",
      "%41%d%p",
      "a b+c=d;e/f\\g",
      std::string("nul\0byte", 8),
      "\xC3\xA9\xFF",
  };
  // The same value goes into the sender, the recipient and the answer text, so all three escapes
  // are tested with it.
  for (const std::string& value : hostile) {
    MessageStatus s = Delivered();
    s.sender = value;
    s.recipient = value;
    // kReportRejected is passed, and the last assertion shows it written as 16.
    std::string url = FillReportUrl("http://app.example/dlr/x?from=%P&to=%p&answer=%A&t=%d", s,
                                    core::kReportRejected, value, kNow);
    EXPECT_TRUE(url.starts_with("http://app.example/dlr/x?from=")) << url;
    // Every byte must be above 32 when read as unsigned, so no space, CR, LF or NUL is left
    // unescaped. High bytes pass this check and are covered by the decoding check instead.
    for (char c : url) EXPECT_GT(static_cast<unsigned char>(c), 32) << url;
    // The filled URL must still pass the same check used before calling a URL.
    EXPECT_TRUE(CallbackUrlFailure(url).empty()) << url;
    auto q = QueryOf(url);
    // Exactly four pairs means no value was split at an '&' it carried.
    ASSERT_EQ(q.size(), 4u) << url;
    EXPECT_EQ(q[0].first, "from");
    EXPECT_EQ(q[0].second, value);
    EXPECT_EQ(q[1].second, value);
    EXPECT_EQ(q[2].second, value);
    EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"t", "16"}));
  }
}

TEST(ReportUrlTest, OtherPercentSequencesStay) {
  MessageStatus s = Delivered();
  // Percent sequences that are not escapes stay as written: %20 in the path, %z, and a trailing
  // lone '%'.
  EXPECT_EQ(FillReportUrl("http://h/a%20b?x=%z&y=%", s, 8, "", kNow), "http://h/a%20b?x=%z&y=%");
  // "%%" is not collapsed into one '%'. The first '%' stays and %d is replaced by 8, which gives
  // "%8".
  EXPECT_EQ(FillReportUrl("http://h/?x=%%d", s, 8, "", kNow), "http://h/?x=%8");
}

TEST(ReceiptJsonTest, HoldsTheRecordWithRfc3339Times) {
  nlohmann::json j = nlohmann::json::parse(ReceiptJson(Delivered()));
  EXPECT_EQ(j["id"], "KEL0000ABCD");
  EXPECT_EQ(j["to"], "+447700900123");
  EXPECT_EQ(j["from"], "Shop");
  EXPECT_EQ(j["status"], "delivered");
  EXPECT_EQ(j["smsc_message_id"], "SMSC-77");
  EXPECT_EQ(j["done_at"], "2026-12-14T06:41:00Z");
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["reference"], "order 42");
  // Exactly eight keys: the seven checked above plus error. The account, connection and
  // submit/send times set in Delivered() add no keys.
  EXPECT_EQ(j.size(), 8u);
}

TEST(ReceiptJsonTest, HostileTextsStayStrings) {
  MessageStatus s = Delivered();
  s.state = MessageState::kUndeliverable;
  // The error text tries to close its string and add a status key. The check below shows the
  // status still comes from the state.
  s.error = "err\"}, \"status\": \"delivered\n\x01";
  // A reference with bytes that are not valid UTF-8 must still give parseable JSON with a string.
  // Only its type is asserted, not its content.
  s.reference = "\xFF\xFE not utf-8";
  // A done_at of zero is written as JSON null, not as a time.
  s.done_at = 0;
  nlohmann::json j = nlohmann::json::parse(ReceiptJson(s));
  EXPECT_EQ(j["status"], "undeliverable");
  EXPECT_EQ(j["error"], s.error);
  EXPECT_TRUE(j["reference"].is_string());
  EXPECT_TRUE(j["done_at"].is_null());
}

// Each case gives the state, whether there is a receipt URL, the report mask, the report type
// passed in, and the methods expected in order.
TEST(CallbacksForTest, WhatEachChangeAsksFor) {
  struct Case {
    const char* name;
    MessageState state;
    bool receipt_url;
    int mask;
    int report_type;
    std::vector<std::string> methods;
  };
  // From the rows: a receipt URL is POSTed only in a final state (delivered, failed), never for
  // sent. A GET happens only when the report type's bit is in the mask, for example 9 = 8 | 1
  // covers both 8 and 1. Report type 0 never gives a GET, even with mask 31.
  const Case cases[] = {
      {"queued, nothing wanted", MessageState::kQueued, false, 0, 0, {}},
      {"sent, receipt URL waits for a final state", MessageState::kSent, true, 0, 8, {}},
      {"delivered with a receipt URL", MessageState::kDelivered, true, 0, 1, {"POST"}},
      {"failed by the gateway", MessageState::kFailed, true, 0, 0, {"POST"}},
      {"accepted, in the mask", MessageState::kSent, false, 9, 8, {"GET"}},
      {"accepted, not in the mask", MessageState::kSent, false, 1, 8, {}},
      {"delivered, both", MessageState::kDelivered, true, 9, 1, {"POST", "GET"}},
      {"no report type", MessageState::kExpired, false, 31, 0, {}},
  };
  for (const Case& c : cases) {
    MessageStatus s = Delivered();
    s.state = c.state;
    if (c.receipt_url) s.receipt_url = "https://app.example/receipts";
    // The report URL is set only when the case has a mask, so a zero mask also means no URL.
    if (c.mask) s.report_url = "http://app.example/dlr?t=%d";
    s.report_mask = c.mask;
    std::vector<Callback> got = CallbacksFor(s, c.report_type, "", kNow);
    std::vector<std::string> methods;
    for (const Callback& cb : got) {
      methods.push_back(cb.method);
      EXPECT_EQ(cb.message_id, "KEL0000ABCD");
      if (cb.method == "POST") {
        EXPECT_EQ(cb.url, "https://app.example/receipts");
        EXPECT_EQ(nlohmann::json::parse(cb.body)["id"], "KEL0000ABCD");
      } else {
        // %d is replaced by the report type passed in, not by one derived from the state.
        EXPECT_EQ(cb.url, "http://app.example/dlr?t=" + std::to_string(c.report_type));
        EXPECT_TRUE(cb.body.empty());
      }
    }
    // With both callbacks present, POST comes before GET.
    EXPECT_EQ(methods, c.methods) << c.name;
  }
}

// CR and LF are removed from the URL and message id, so neither can add a header line to the file.
// The body is kept byte for byte, CRLFs included.
TEST(CallbackFileTest, RoundTripKeepsTheBodyAndNoValueAddsALine) {
  Callback c{.method = "POST",
             .url = "http://h/x\r\nMethod=GET",
             .body = "{\"a\":\"\r\n\r\nURL=http://evil/\"}",
             .message_id = "ID\r\nURL=http://evil/"};
  std::optional<Callback> back = ParseCallbackFile(CallbackFileContent(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->method, "POST");
  EXPECT_EQ(back->url, "http://h/xMethod=GET");
  EXPECT_EQ(back->message_id, "IDURL=http://evil/");
  EXPECT_EQ(back->body, c.body);
}

// Refused: an empty file, a header with no blank line ending it, a method other than GET or POST,
// a header with no URL, and a header that has no key=value lines.
TEST(CallbackFileTest, DamagedFilesAreRefused) {
  for (std::string_view text :
       {"", "Method=GET\r\nURL=http://h/", "Method=PUT\r\nURL=http://h/\r\n\r\n",
        "Method=GET\r\n\r\n", "garbage\r\n\r\nbody"})
    EXPECT_FALSE(ParseCallbackFile(text)) << text;
}

// Only http and https are accepted, and the scheme is matched without regard to case. Refused: a
// missing scheme, other schemes, spaces, control characters, an empty host, and a port above
// 65535.
TEST(CallbackUrlTest, OnlyPlainHttpUrlsAreCalled) {
  EXPECT_EQ(CallbackUrlFailure("http://app.example/x?y=1"), "");
  EXPECT_EQ(CallbackUrlFailure("HTTPS://app.example:8443/"), "");
  for (std::string_view bad :
       {"", "app.example/x", "file:///etc/passwd", "ftp://h/", "gopher://h/", "http://h/a b",
        "http://h/a\r\nX: y", "http://:80/", "http://h:99999/"})
    EXPECT_NE(CallbackUrlFailure(bad), "") << bad;
}

// Own ports are refused on any 127.x address, on ::1 and on the machine's own addresses.
// Unspecified, link-local and multicast addresses are refused on any port. Loopback on another
// port, and own ports on other hosts, are allowed.
TEST(CallbackPolicyTest, OwnPortsOnThisMachineAndLinkLocalAreRefused) {
  std::vector<uint16_t> own_ports = {8800, 2775};
  std::vector<net::IpAddress> own = {*net::ParseIpAddress("192.0.2.10")};
  struct Case {
    const char* address;
    uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", 8800, false},  {"127.0.0.2", 2775, false},   {"::1", 8800, false},
      {"192.0.2.10", 8800, false}, {"0.0.0.0", 9000, false},     {"169.254.169.254", 80, false},
      {"fe80::1", 80, false},      {"224.0.0.1", 80, false},     {"127.0.0.1", 9000, true},
      {"192.0.2.10", 80, true},    {"198.51.100.7", 8800, true}, {"10.1.2.3", 443, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallbackServerAllowed(c.port, *net::ParseIpAddress(c.address), own_ports, own),
              c.allowed)
        << c.address << ":" << c.port;
}

// The delay doubles with each failure, starting from the base and capped at 3600. Example: base 30
// with 4 failures gives 30·2³ = 240, and 40 failures gives 3600. A base of 0 is treated as 1
// second.
TEST(CallbackScheduleTest, DelaysGrowUpToAnHour) {
  EXPECT_EQ(CallbackRetryDelay(30, 1), 30);
  EXPECT_EQ(CallbackRetryDelay(30, 2), 60);
  EXPECT_EQ(CallbackRetryDelay(30, 4), 240);
  EXPECT_EQ(CallbackRetryDelay(30, 40), 3600);
  EXPECT_EQ(CallbackRetryDelay(0, 1), 1);
}

TEST(CallbackScheduleTest, FilesAreHandedOutOnceAndRetriedWhenDue) {
  RetrySchedule s;
  // The third argument limits how many names are handed out at once, here two of three.
  EXPECT_EQ(s.Due({"a", "b", "c"}, 100, 2), (std::vector<std::string>{"a", "b"}));
  // Being sent: not handed out again.
  EXPECT_EQ(s.Due({"a", "b", "c"}, 100, 10), (std::vector<std::string>{"c"}));
  s.Finished("a", SendOutcome::kRetry, 100, 10);
  s.Finished("b", SendOutcome::kAnswered, 100, 10);
  s.Finished("c", SendOutcome::kRetry, 100, 10);
  EXPECT_EQ(s.Failures("a"), 1u);
  // The last argument to Finished acts as the base delay. A first failure at 100 with base 10 is
  // due at 110, so nothing is due at 109.
  EXPECT_TRUE(s.Due({"a", "c"}, 109, 10).empty());
  EXPECT_EQ(s.Due({"a", "c"}, 110, 10), (std::vector<std::string>{"a", "c"}));
  s.Finished("a", SendOutcome::kRetry, 110, 10);
  EXPECT_EQ(s.Failures("a"), 2u);
  // A second failure at 110 waits 20, so "a" is due again at 130.
  EXPECT_TRUE(s.Due({"a"}, 129, 10).empty());  // the second delay is twice the first
  EXPECT_EQ(s.Due({"a"}, 130, 10), (std::vector<std::string>{"a"}));
  // A file that went away (sent by another gateway) is forgotten.
  s.Finished("a", SendOutcome::kNotTaken, 130, 10);
  // An empty listing hands out nothing, and the forgotten name's failure count is reset to zero.
  EXPECT_TRUE(s.Due({}, 200, 10).empty());
  EXPECT_EQ(s.Failures("a"), 0u);
}

// The listener writes each callback as a complete file before it returns.
TEST(CallbackQueueTest, TheListenerQueuesFilesThatReadBack) {
  // Registers the listener, so NotifyStatusListeners writes callback files into CallbackDir()
  // before it returns.
  InstallStatusCallbacks();
  MessageStatus s = Delivered();
  s.receipt_url = "http://127.0.0.1:9/receipts";
  s.report_url = "http://127.0.0.1:9/dlr?t=%d&to=%p";
  // Mask 1 together with kReportDelivered asks for the GET, and the receipt URL adds the POST.
  s.report_mask = 1;
  core::NotifyStatusListeners(s, core::kReportDelivered, "stat:DELIVRD");
  std::vector<std::string> names;
  ASSERT_TRUE(fs::ListDir(CallbackDir(), "*", fs::EntryKind::kAny, &names).ok());
  ASSERT_EQ(names.size(), 2u);
  std::set<std::string> methods;
  for (const std::string& name : names) {
    EXPECT_TRUE(name.ends_with(".CBK")) << name;
    std::string text;
    ASSERT_TRUE(fs::ReadFile(CallbackDir() + name, &text).ok());
    std::optional<Callback> c = ParseCallbackFile(text);
    ASSERT_TRUE(c) << text;
    methods.insert(c->method);
    if (c->method == "GET") {
      // %d becomes 1, and the '+' of the recipient is escaped as %2B.
      EXPECT_EQ(c->url, "http://127.0.0.1:9/dlr?t=1&to=%2B447700900123");
    }
    // Files are removed so that the check after the second notification sees only what that
    // notification wrote.
    ASSERT_TRUE(fs::RemoveFile(CallbackDir() + name).ok());
  }
  EXPECT_EQ(methods, (std::set<std::string>{"GET", "POST"}));
  // A URL the gateway will not call is not queued at all.
  s.receipt_url = "file:///etc/passwd";
  s.report_url = "";
  core::NotifyStatusListeners(s, core::kReportDelivered, "");
  names.clear();
  ASSERT_TRUE(fs::ListDir(CallbackDir(), "*", fs::EntryKind::kAny, &names).ok());
  EXPECT_TRUE(names.empty());
}

class CallbackSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    receiver_ = testing::CallbackReceiver::Start(peer_dir_.path(), &error);
    ASSERT_TRUE(receiver_) << error;
  }
  std::string Queue(const Callback& c) {
    // QueueCallback writes the file into dir_ and returns its path. An empty path means the write
    // failed.
    std::string path = QueueCallback(c, dir_.path());
    EXPECT_FALSE(path.empty());
    return path;
  }
  static Callback Get(const std::string& url, const std::string& id) {
    Callback c;
    c.url = url;
    c.message_id = id;
    return c;
  }
  // Allows every host and port, so the receiver on this machine can be called. The last test uses
  // the real policy instead.
  static bool AllowAll(std::string_view, uint16_t, const net::IpAddress&) { return true; }

  testing::TempDir dir_;
  testing::TempDir peer_dir_;
  std::unique_ptr<testing::CallbackReceiver> receiver_;
  CallbackSettings settings_;
};

TEST_F(CallbackSendTest, APostIsSentWithItsJsonAndRemovedOnceAnswered) {
  std::string body = ReceiptJson(Delivered());
  std::string path = Queue({.method = "POST",
                            .url = receiver_->Url("/receipts"),
                            .body = body,
                            .message_id = "KEL0000ABCD"});
  // The second argument to SendCallbackFile grows with each attempt in the tests below (0, 1, 2,
  // and 5 for an old file).
  EXPECT_EQ(SendCallbackFile(path, 0, settings_, AllowAll), SendOutcome::kAnswered);
  EXPECT_FALSE(fs::Exists(path));
  auto got = receiver_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"].str(), "POST");
  EXPECT_EQ(got[0]["content_type"].str(), "application/json");
  EXPECT_EQ(got[0]["body"].str(), body);
}

// A POST follows a redirect only where the method and body are kept (307,
// 308); any other redirect is a failure, never a GET without the body.
TEST_F(CallbackSendTest, APostFollowsOnly307And308) {
  std::string body = ReceiptJson(Delivered());
  // Per the redirect comment above, /r307/... should answer 307 to the rest of its path. The POST
  // recorded at /moved with the same body shows the redirect was followed with method and body
  // kept.
  std::string kept = Queue(
      {.method = "POST", .url = receiver_->Url("/r307/moved"), .body = body, .message_id = "M"});
  EXPECT_EQ(SendCallbackFile(kept, 0, settings_, AllowAll), SendOutcome::kAnswered);
  auto moved = receiver_->RequestsTo("/moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["method"].str(), "POST");
  EXPECT_EQ(moved[0]["body"].str(), body);
  std::string lost = Queue(
      {.method = "POST", .url = receiver_->Url("/r302/other"), .body = body, .message_id = "M"});
  // A 302 is treated as a failed attempt (kRetry), not a give-up, so the file stays for a later
  // try.
  EXPECT_EQ(SendCallbackFile(lost, 0, settings_, AllowAll), SendOutcome::kRetry);
  EXPECT_TRUE(fs::Exists(lost));
  EXPECT_TRUE(receiver_->RequestsTo("/other").empty());
}

TEST_F(CallbackSendTest, AFailedAnswerKeepsTheFileUntilItIsTooOld) {
  // The receiver fails the first two requests, so only the third attempt is answered.
  receiver_->SetPlan(R"({"fail_first": 2})");
  std::string path = Queue(Get(receiver_->Url("/dlr?t=8"), "X"));
  EXPECT_EQ(SendCallbackFile(path, 0, settings_, AllowAll), SendOutcome::kRetry);
  EXPECT_TRUE(fs::Exists(path));
  EXPECT_EQ(SendCallbackFile(path, 1, settings_, AllowAll), SendOutcome::kRetry);
  EXPECT_EQ(SendCallbackFile(path, 2, settings_, AllowAll), SendOutcome::kAnswered);
  EXPECT_FALSE(fs::Exists(path));
  EXPECT_EQ(receiver_->Requests().size(), 3u);

  // A file older than the retry time is given up at its next failure.
  receiver_->SetPlan(R"({"fail_all": true})");
  std::string old = Queue(Get(receiver_->Url("/old"), "Y"));
  CallbackSettings none = settings_;
  none.max_age_h = 0;
  // A maximum age of zero makes any file too old, so its next failure gives it up and deletes the
  // file.
  EXPECT_EQ(SendCallbackFile(old, 5, none, AllowAll), SendOutcome::kGivenUp);
  EXPECT_FALSE(fs::Exists(old));
}

TEST_F(CallbackSendTest, RefusedAndInvalidUrlsAreGivenUpWithoutARequest) {
  std::string refused = Queue(Get(receiver_->Url("/own"), "Z"));
  auto never = [](std::string_view, uint16_t, const net::IpAddress&) { return false; };
  // A refusing server check gives up the file without any request reaching the receiver.
  EXPECT_EQ(SendCallbackFile(refused, 0, settings_, never), SendOutcome::kGivenUp);
  EXPECT_FALSE(fs::Exists(refused));
  std::string invalid = Queue(Get("file:///etc/passwd", "Z"));
  EXPECT_EQ(SendCallbackFile(invalid, 0, settings_, AllowAll), SendOutcome::kGivenUp);
  EXPECT_FALSE(fs::Exists(invalid));
  EXPECT_TRUE(receiver_->Requests().empty());
}

// The policy is applied to the address connected to: a port of the gateway
// itself is never called.
TEST_F(CallbackSendTest, TheGatewaysOwnPortIsNeverCalled) {
  std::vector<uint16_t> own = {static_cast<uint16_t>(receiver_->port())};
  ServerCheck policy = [own](std::string_view, uint16_t port, const net::IpAddress& a) {
    // The receiver's port is listed as a gateway port with no own addresses. The refusal expected
    // below therefore comes from the address actually connected to.
    return CallbackServerAllowed(port, a, own, {});
  };
  std::string path = Queue(Get(receiver_->Url("/x"), "R"));
  EXPECT_EQ(SendCallbackFile(path, 0, settings_, policy), SendOutcome::kGivenUp);
  EXPECT_TRUE(receiver_->Requests().empty());
}

}  // namespace
}  // namespace kel::outbound
