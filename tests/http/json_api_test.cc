// The JSON API of a running relaysvc, with the fake SMSC of the npm package
// "smpp" that answers and sends delivery receipts: submissions reach their
// final status with the SMSC's id, every error has its status and code, an
// account never sees another's message, and the OpenAPI document passes a
// standard validator.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/http/http_client.h"
#include "tests/interop/fake_esme.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/accounts.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

using Json = nlohmann::json;

// Destination that the fake SMSC accepts but answers with an UNDELIV receipt, so a message to it
// ends as "undeliverable" and still carries an SMSC id.
constexpr const char* kUndeliverable = "447700900999";
// Destination that the fake SMSC refuses at submission, so the message ends as "rejected" with no
// SMSC id.
constexpr const char* kRejected = "447700900666";
constexpr const char* kAdminPassword = "Admin-pass-1";

// One HTTP answer: the status code, the head up to the blank line, and the body parsed as JSON.
struct Answer {
  int status = 0;
  std::string head;
  Json body;
};

// Each test gets its own fake SMSC, three accounts, an INI file and a running service. Tests start
// only once the service reports its outbound SMPP link as up.
class JsonApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    // Creates the Q subdirectory under the home before the service is started on it.
    ASSERT_TRUE(fs::MakeDirs(home() + "Q").ok());
    FakeSmscConfig config;
    // The reject entry is keyed both with and without the leading "+", so the rejection applies
    // whichever form of the number reaches the SMSC.
    config.reject[std::string("+") + kRejected] = 0x0B;  // invalid destination: fails at once
    config.reject[kRejected] = 0x0B;
    // Builds the JSON fragment "receipts": {"form": "esm", "stat": {"+447700900999": "UNDELIV",
    // "447700900999": "UNDELIV"}}, again covering both forms of the number.
    config.extra_json = std::string(R"("receipts": {"form": "esm", "stat": {")") + "+" +
                        kUndeliverable + R"(": "UNDELIV", ")" + kUndeliverable +
                        R"(": "UNDELIV"}})";
    std::string error;
    smsc_ = FakeSmsc::Start(smsc_dir_.path(), config, &error);
    ASSERT_TRUE(smsc_) << error;
    // alice and bob are plain web accounts; carol is also allowed to log in over SMPP, which the
    // SMPP server test needs.
    AddUser(home(), "alice", "alice-secret");
    AddUser(home(), "bob", "bob-secret");
    AccountOptions smpp;
    smpp.smpp_login = true;
    AddUser(home(), "carol", "carol-secret", "", smpp);
    // The connection's name serves as the Modem1 value and as its section header, and the tests
    // expect it back in a record's "connection" field.
    std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc_->port());
    // The lines end in CRLF. WebAuth=Yes makes every API call need a login, and the admin
    // credentials are used by the administration tests.
    std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(web_port_) +
                      "\r\nSMPPPort=" + std::to_string(smpp_port_) +
                      "\r\nWebAuth=Yes\r\nAdminUser=admin\r\nAdminPassword=" + kAdminPassword +
                      "\r\nModem1=" + name + "\r\nInitRetryDelay=1\r\n[" + name +
                      "]\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\n";
    ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", ini).ok());
    svc_ = std::make_unique<ServiceProcess>(home());
    ASSERT_TRUE(svc_->Start());
    // Waits up to 20 s. The failure message prints the service output, so a link that never comes
    // up can be diagnosed.
    ASSERT_TRUE(WaitUntil(
        [&] { return svc_->Output().find("SMPP connection OK") != std::string::npos; }, 20000))
        << svc_->Output();
  }
  // The sanitizer report is checked only when the service object exists; an empty report is a
  // pass.
  void TearDown() override {
    if (svc_) {
      EXPECT_EQ(StopAndTakeSanitizerReport(svc_.get()), "");
    }
  }

  const std::string& home() const { return tmp_.path(); }

  // Returns a complete header line ending in CRLF, so it can be joined to other headers. The tests
  // pass "" where no Authorization header should be sent.
  static std::string Login(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
  }

  // Builds a raw HTTP/1.0 request, so each call uses its own connection.
  Answer Call(const std::string& method, const std::string& path, const std::string& headers,
              const std::string& body = "") {
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: localhost\r\n" + headers;
    // A POST always gets a Content-Length, "Content-Length: 0" for an empty body. This lets the
    // empty-body case reach the server's JSON check.
    if (!body.empty() || method == "POST")
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    HttpAnswer a = Exchange(web_port_, request);
    Answer out;
    out.status = a.status();
    // If the answer has no blank line, find returns npos and the whole text becomes the head.
    out.head = a.text.substr(0, a.text.find("\r\n\r\n"));
    // Exceptions are turned off, so a body that is not JSON yields a discarded value instead of
    // throwing. Checks such as is_object() then fail with a message rather than aborting the test.
    out.body = Json::parse(a.body(), nullptr, false);
    return out;
  }
  // Submits to the messages collection with a JSON content type; login may be "" for anonymous
  // use.
  Answer Post(const std::string& body, const std::string& login) {
    return Call("POST", "/api/v1/messages", login + "Content-Type: application/json\r\n", body);
  }
  // Reads one message record by id as the given login sees it.
  Answer Status(const std::string& id, const std::string& login) {
    return Call("GET", "/api/v1/messages/" + id, login);
  }
  // The record once its status is `status` (or as it stands after 30 s).
  Json StatusWhen(const std::string& id, const std::string& login, const std::string& status) {
    // Polls until the answer is 200 and "status" equals the wanted value. The last record is
    // returned even on timeout, so the caller's assertion shows the state the message reached.
    Json record;
    WaitUntil(
        [&] {
          Answer a = Status(id, login);
          record = a.body;
          return a.status == 200 && record.value("status", "") == status;
        },
        30000);
    return record;
  }
  // The SMSC's message id for a destination, as the fake SMSC gave it.
  std::string SmscIdFor(const std::string& number) {
    std::string digits = number.substr(number[0] == '+' ? 1 : 0);
    for (const JsonValue& r : smsc_->RecordsOf("accepted")) {
      std::string dest = r["fields"]["destination_addr"].str();
      if (dest == number || dest == digits) return r["fields"]["message_id"].str();
    }
    return "";
  }

  // Members are destroyed in reverse order, so svc_ and smsc_ are released before the temporary
  // directories they run in.
  TempDir tmp_;
  TempDir smsc_dir_;
  // Both ports are picked as members are initialised, before SetUp writes them into the INI.
  uint16_t web_port_ = HeldTcpPort();
  uint16_t smpp_port_ = HeldTcpPort();
  TempDir esme_dir_;
  std::unique_ptr<FakeSmsc> smsc_;
  std::unique_ptr<ServiceProcess> svc_;
};

// Matches only a whole UTC timestamp ending in "Z" without fractional seconds.
const std::regex kRfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

TEST_F(JsonApiTest, SubmissionToTwoNumbersReachesDeliveredWithTheSmscIds) {
  std::string alice = Login("alice", "alice-secret");
  Answer a = Post(R"({"to": ["+447700900001", "+447700900002"], "text": "Hello from the API",
                      "from": "Shop", "reference": "order-17"})",
                  alice);
  // 202 means accepted for sending, not sent. Each recipient gets its own record.
  ASSERT_EQ(a.status, 202) << a.head << a.body;
  EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
  ASSERT_TRUE(a.body.contains("messages")) << a.body;
  const Json& messages = a.body["messages"];
  ASSERT_EQ(messages.size(), 2u) << a.body;
  std::set<std::string> numbers;
  for (const Json& m : messages) {
    EXPECT_EQ(m["status"], "queued");
    numbers.insert(m["to"].get<std::string>());
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"+447700900001", "+447700900002"}));
  // One submission to two numbers must give two distinct message ids.
  EXPECT_NE(messages[0]["id"], messages[1]["id"]);
  for (const Json& m : messages) {
    std::string id = m["id"];
    // Each record is polled on its own until "delivered", which needs the fake SMSC's receipt to
    // have arrived.
    Json record = StatusWhen(id, alice, "delivered");
    ASSERT_EQ(record.value("status", ""), "delivered") << record << svc_->Output();
    EXPECT_EQ(record["id"], id);
    EXPECT_EQ(record["to"], m["to"]);
    EXPECT_EQ(record["from"], "Shop");
    EXPECT_EQ(record["reference"], "order-17");
    // The record's SMSC id must be the one the fake SMSC assigned to this very destination.
    std::string smsc_id = SmscIdFor(m["to"]);
    ASSERT_FALSE(smsc_id.empty());
    EXPECT_EQ(record["smsc_message_id"], smsc_id);
    EXPECT_EQ(record["connection"], "SMPP - 127.0.0.1:" + std::to_string(smsc_->port()));
    EXPECT_TRUE(record["error"].is_null()) << record;
    for (const char* time : {"submitted_at", "sent_at", "done_at"}) {
      ASSERT_TRUE(record[time].is_string()) << time << " " << record;
      EXPECT_TRUE(std::regex_match(record[time].get<std::string>(), kRfc3339)) << record[time];
    }
    // The timestamps have a fixed width, so string comparison orders them in time; equal values
    // pass, since steps may fall within one second.
    EXPECT_LE(record["submitted_at"].get<std::string>(), record["sent_at"].get<std::string>());
    EXPECT_LE(record["sent_at"].get<std::string>(), record["done_at"].get<std::string>());
  }
}

// What the SMSC and the phone say ends up in the record.
TEST_F(JsonApiTest, FinalStatesFollowTheSmscAndTheReceipt) {
  std::string alice = Login("alice", "alice-secret");
  // A nullptr error_holds requires a null "error"; otherwise "error" must be a string containing
  // that text.
  struct Case {
    std::string to;
    const char* status;
    bool smsc_id;
    const char* error_holds;
  };
  const Case cases[] = {
      {"+447700900003", "delivered", true, nullptr},
      {std::string("+") + kUndeliverable, "undeliverable", true, "UNDELIV"},
      {std::string("+") + kRejected, "rejected", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    // Here "to" is a single string rather than an array, which the API accepts as well.
    Answer a = Post(Json{{"to", c.to}, {"text", "state test"}}.dump(), alice);
    ASSERT_EQ(a.status, 202) << a.body;
    std::string id = a.body["messages"][0]["id"];
    Json record = StatusWhen(id, alice, c.status);
    ASSERT_EQ(record.value("status", ""), c.status) << record << svc_->Output();
    // Only a message the SMSC accepted has an SMSC id; the rejected one must have none.
    EXPECT_EQ(record["smsc_message_id"].is_string(), c.smsc_id) << record;
    EXPECT_TRUE(record["done_at"].is_string()) << record;
    if (c.error_holds) {
      ASSERT_TRUE(record["error"].is_string()) << record;
      EXPECT_NE(record["error"].get<std::string>().find(c.error_holds), std::string::npos)
          << record;
    } else {
      EXPECT_TRUE(record["error"].is_null()) << record;
    }
  }
}

TEST_F(JsonApiTest, EveryErrorHasItsStatusAndCode) {
  std::string alice = Login("alice", "alice-secret");
  std::string json = "Content-Type: application/json\r\n";
  // Each case gives a whole request and the status and error code it must get back.
  struct Case {
    const char* name;
    std::string method, path, headers, body;
    int status;
    const char* code;
  };
  // The "too large" case sends a text of 300 * 1024 = 307200 letters. The "no content type" and
  // "form body" cases are refused for their media type before any field is checked.
  const Case cases[] = {
      {"malformed JSON", "POST", "/api/v1/messages", alice + json, R"({"to": "+4477009", )", 400,
       "malformed_json"},
      {"not an object", "POST", "/api/v1/messages", alice + json, R"(["+447700900001"])", 400,
       "malformed_json"},
      {"empty body", "POST", "/api/v1/messages", alice + json, "", 400, "malformed_json"},
      {"empty text", "POST", "/api/v1/messages", alice + json,
       R"({"to": "+447700900001", "text": ""})", 400, "empty_text"},
      {"no text at all", "POST", "/api/v1/messages", alice + json, R"({"to": "+447700900001"})",
       400, "empty_text"},
      {"letters for a number", "POST", "/api/v1/messages", alice + json,
       R"({"to": "call me", "text": "x"})", 400, "invalid_number"},
      {"too many digits", "POST", "/api/v1/messages", alice + json,
       R"({"to": ["+447700900001", "+4477009000011223344556677"], "text": "x"})", 400,
       "invalid_number"},
      {"separator inside a number", "POST", "/api/v1/messages", alice + json,
       R"({"to": "+447700900001,+447700900002", "text": "x"})", 400, "invalid_number"},
      {"no recipient", "POST", "/api/v1/messages", alice + json, R"({"text": "x"})", 400,
       "invalid_number"},
      {"number not a string", "POST", "/api/v1/messages", alice + json,
       R"({"to": 447700900001, "text": "x"})", 400, "invalid_number"},
      {"unknown field", "POST", "/api/v1/messages", alice + json,
       R"({"to": "+447700900001", "text": "x", "priority": 1})", 400, "invalid_parameter"},
      {"bad send_at", "POST", "/api/v1/messages", alice + json,
       R"({"to": "+447700900001", "text": "x", "send_at": "tomorrow"})", 400, "invalid_parameter"},
      {"odd hex data", "POST", "/api/v1/messages", alice + json,
       R"({"to": "+447700900001", "data": "ABC"})", 400, "invalid_parameter"},
      {"unknown route", "POST", "/api/v1/messages", alice + json,
       R"({"to": "+447700900001", "text": "x", "route": "nowhere"})", 400, "invalid_parameter"},
      {"receipt_url not http", "POST", "/api/v1/messages", alice + json,
       R"({"to": "+447700900001", "text": "x", "receipt_url": "file:///etc/passwd"})", 400,
       "invalid_parameter"},
      {"form body", "POST", "/api/v1/messages",
       alice + "Content-Type: application/x-www-form-urlencoded\r\n",
       "PhoneNumber=447700900001&Text=x", 415, "unsupported_media_type"},
      {"no content type", "POST", "/api/v1/messages", alice, R"({"to": "+447700900001"})", 415,
       "unsupported_media_type"},
      {"too large", "POST", "/api/v1/messages", alice + json,
       R"({"to": "+447700900001", "text": ")" + std::string(300 * 1024, 'a') + "\"}", 413,
       "too_large"},
      {"no login", "POST", "/api/v1/messages", json, R"({"to": "+447700900001", "text": "x"})", 401,
       "unauthorized"},
      {"wrong password", "GET", "/api/v1/messages/X", Login("alice", "wrong"), "", 401,
       "unauthorized"},
      {"credentials as parameters", "GET", "/api/v1/messages/X?User=alice&Password=alice-secret",
       "", "", 401, "unauthorized"},
      {"unknown id", "GET", "/api/v1/messages/NOSUCHID", alice, "", 404, "not_found"},
      {"unknown path", "GET", "/api/v1/nothing", alice, "", 404, "not_found"},
      {"GET of the collection", "GET", "/api/v1/messages", alice, "", 405, "method_not_allowed"},
  };
  // SCOPED_TRACE labels every failure with the case name, since all cases share one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << a.head << "\n" << a.body;
    // ASSERT stops the whole test at the first answer whose body is not a JSON object; the later
    // field checks would be meaningless without one.
    ASSERT_TRUE(a.body.is_object()) << a.head;
    EXPECT_EQ(a.body["error"]["code"], c.code) << a.body;
    EXPECT_TRUE(a.body["error"]["message"].is_string()) << a.body;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
    // Every 401 must carry a Basic challenge, including the case where the credentials came as
    // query parameters.
    if (c.status == 401) {
      EXPECT_NE(a.head.find("WWW-Authenticate: Basic realm="), std::string::npos) << a.head;
    }
  }
  // Nothing of the refused requests reached the SMSC.
  EXPECT_TRUE(smsc_->RecordsOf("submit_sm").empty());
}

TEST_F(JsonApiTest, AnotherAccountsMessageIsNotFound) {
  std::string alice = Login("alice", "alice-secret");
  std::string bob = Login("bob", "bob-secret");
  Answer a = Post(R"({"to": "+447700900004", "text": "for alice's eyes"})", alice);
  ASSERT_EQ(a.status, 202) << a.body;
  std::string id = a.body["messages"][0]["id"];
  // The owner can read the record, which proves the id is valid before bob's 404 is judged.
  EXPECT_EQ(Status(id, alice).status, 200);
  Answer other = Status(id, bob);
  // A foreign message answers 404, not 403, so its existence is not disclosed.
  EXPECT_EQ(other.status, 404) << other.body;
  EXPECT_EQ(other.body["error"]["code"], "not_found");
  // Said the same way as for an id that does not exist.
  Answer none = Status(id + "X", bob);
  // The whole error object, message included, must equal the one for an id that does not exist.
  EXPECT_EQ(none.body["error"], other.body["error"]);
}

// With WebAuth off the API is anonymous, as the form interface is: an
// anonymous submission is read back without a login, an account's is not.
TEST_F(JsonApiTest, WithoutWebAuthTheApiIsAnonymous) {
  // Submitted while WebAuth is still on, so this record belongs to alice.
  Answer owned =
      Post(R"({"to": "+447700900006", "text": "alice's"})", Login("alice", "alice-secret"));
  ASSERT_EQ(owned.status, 202) << owned.body;
  // Stops the service cleanly, which must give exit code 0, before its configuration is changed.
  svc_->Signal(SIGTERM);
  ASSERT_EQ(svc_->WaitExit(30000), 0);
  std::string ini;
  ASSERT_TRUE(fs::ReadFile(home() + "RELAYCFG.INI", &ini).ok());
  // Replaces the 11 characters of "WebAuth=Yes" with "WebAuth=No" and keeps the rest of the file.
  ini.replace(ini.find("WebAuth=Yes"), 11, "WebAuth=No");
  ASSERT_TRUE(fs::ReplaceFile(home() + "RELAYCFG.INI", ini).ok());
  // Counts the link-up lines in the output, which still holds the first start's lines, so only an
  // increase shows the new start is ready.
  auto links_up = [&] {
    std::string out = svc_->Output();
    size_t n = 0;
    for (size_t at = out.find("SMPP connection OK"); at != std::string::npos;
         at = out.find("SMPP connection OK", at + 1))
      ++n;
    return n;
  };
  size_t before = links_up();  // the output of the first start stays
  svc_ = std::make_unique<ServiceProcess>(home());
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(WaitUntil([&] { return links_up() > before; }, 20000)) << svc_->Output();

  // The empty login sends no Authorization header at all.
  Answer a = Post(R"({"to": "+447700900007", "text": "anonymous"})", "");
  ASSERT_EQ(a.status, 202) << a.body;
  std::string id = a.body["messages"][0]["id"];
  Json record = StatusWhen(id, "", "delivered");
  EXPECT_EQ(record.value("status", ""), "delivered") << record;
  // With no login, alice's earlier message is not found, while the anonymous one just read back
  // is.
  EXPECT_EQ(Status(owned.body["messages"][0]["id"], "").status, 404);
}

// A message submitted by an SMPP client has its record too, which the same
// account reads over the JSON API with the id the submit_sm_resp gave.
TEST_F(JsonApiTest, SmppServerSubmissionHasItsRecord) {
  // The FakeEsme can only connect once the service's SMPP server is listening.
  ASSERT_TRUE(svc_->WaitForOutput("SMPP server started", 20000)) << svc_->Output();
  FakeEsmeConfig config;
  config.port = smpp_port_;
  config.system_id = "carol";
  config.password = "carol-secret";
  config.submits = {{"447700900005", "over SMPP", -1, 1}};
  std::string error;
  std::unique_ptr<FakeEsme> esme = FakeEsme::Start(esme_dir_.path(), config, &error);
  ASSERT_TRUE(esme) << error;
  // The client process must finish with exit code 0 within 30 s; its output and the service's are
  // printed otherwise.
  ASSERT_EQ(esme->Wait(30000), 0) << esme->Output() << svc_->Output();
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 1u);
  // The id comes from the service's submit_sm_resp. The JSON API must know the message by that id,
  // while its SMSC id is the separate one from the fake SMSC.
  std::string id = answers[0]["fields"]["message_id"].str();
  ASSERT_FALSE(id.empty());
  std::string carol = Login("carol", "carol-secret");
  Json record = StatusWhen(id, carol, "delivered");
  ASSERT_EQ(record.value("status", ""), "delivered") << record << svc_->Output();
  // The number is stored as the SMPP client sent it, without a "+".
  EXPECT_EQ(record["to"], "447700900005");
  EXPECT_EQ(record["smsc_message_id"], SmscIdFor("447700900005"));
  // Another account cannot read carol's SMPP message either.
  EXPECT_EQ(Status(id, Login("alice", "alice-secret")).status, 404);
}

TEST_F(JsonApiTest, OpenApiDocumentPassesAStandardValidator) {
  Answer a = Call("GET", "/api/v1/openapi.json", Login("alice", "alice-secret"));
  ASSERT_EQ(a.status, 200) << a.head;
  ASSERT_TRUE(a.body.is_object());
  // Checks only that the major version of the "openapi" field is 3.
  EXPECT_EQ(a.body["openapi"].get<std::string>().substr(0, 2), "3.");
  // Every path the API answers is described.
  for (const char* path : {"/messages", "/messages/{id}", "/openapi.json"})
    EXPECT_TRUE(a.body["paths"].contains(path)) << path;
  // The document is written to a file so the external validator run by node can read it.
  std::string file = tmp_.path() + "openapi.json";
  ASSERT_TRUE(fs::ReplaceFile(file, a.body.dump()).ok());
  ProcessResult r = RunProcess({"node", KEL_OPENAPI_VALIDATOR, file}, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // rfind with position 0 tests that the output begins with "VALID ".
  EXPECT_EQ(r.output.rfind("VALID ", 0), 0u) << r.output;
}

// The administration site's view of the same traffic: the message search
// (page and JSON), a message's history, and the status page's charts, whose
// hourly figures outlive a restart.
class AdminTrafficTest : public JsonApiTest {
 protected:
  // A status other than 200 is reported but does not stop the test; the body is returned either
  // way.
  std::string AdminGet(const std::string& target) {
    HttpAnswer a = Get(web_port_, target, Login("admin", kAdminPassword));
    EXPECT_EQ(a.status(), 200) << target << "\n" << a.text;
    return a.body();
  }
  // The sum of the "data-values" of the series of the first chart that
  // matches the span, connection and series.
  static int64_t ChartSum(const std::string& page, const std::string& span,
                          const std::string& connection, const std::string& series) {
    // The figure is chosen by span, connection and data-kind="messages". An empty connection
    // selects the figure whose data-connection is empty.
    std::string figure =
        "data-span=\"" + span + "\" data-connection=\"" + connection + "\" data-kind=\"messages\"";
    size_t at = page.find(figure);
    // -1 marks a missing figure or series and can never equal a real sum.
    if (at == std::string::npos) return -1;
    at = page.find("data-series=\"" + series + "\" data-values=\"", at);
    // The series must lie before the first "</figure>" after the figure, so a series of a later
    // chart is never counted.
    if (at == std::string::npos || at > page.find("</figure>", page.find(figure))) return -1;
    // Adds 13, the length of data-values=" , so the value list starts right after the opening
    // quote.
    at = page.find("data-values=\"", at) + 13;
    std::string values = page.substr(at, page.find('"', at) - at);
    int64_t total = 0;
    std::stringstream in(values);
    // Sums a comma-separated list, e.g. "1,0,2" gives 3. An empty list gives 0. A value that is
    // not a number makes stoll throw.
    for (std::string v; std::getline(in, v, ',');) total += std::stoll(v);
    return total;
  }
};

TEST_F(AdminTrafficTest, DeliveredMessagesAreFoundChartedAndTheirHistoryShown) {
  std::string alice = Login("alice", "alice-secret");
  const std::string numbers[] = {"+447700900101", "+447700900102", "+447700900103"};
  std::vector<std::string> ids;
  for (const std::string& to : numbers) {
    Answer a =
        Post(Json{{"to", to}, {"text", "admin search test"}, {"from", "Shop"}}.dump(), alice);
    ASSERT_EQ(a.status, 202) << a.body;
    ids.push_back(a.body["messages"][0]["id"]);
  }
  // The admin views are checked only once all three messages are delivered, so status filters and
  // charts see final states.
  for (const std::string& id : ids)
    ASSERT_EQ(StatusWhen(id, alice, "delivered").value("status", ""), "delivered")
        << svc_->Output();
  std::string connection = "SMPP - 127.0.0.1:" + std::to_string(smsc_->port());

  // Each found by its number with status delivered, as a row of the result table.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(numbers[i]);
    // The "+" is sent as %2B because a bare "+" in a query string decodes as a space.
    std::string page =
        AdminGet("/ADMIN/MESSAGES?PhoneNumber=%2B" + numbers[i].substr(1) + "&Status=delivered");
    EXPECT_NE(page.find("MessageID=" + ids[i] + "\">" + ids[i] + "</a>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("<td class=\"status\">delivered</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td class=\"smscid\">" + SmscIdFor(numbers[i]) + "</td>"),
              std::string::npos)
        << page;
    // The search by a full number must not list the other messages. For i = 2, ids[0] is checked.
    EXPECT_EQ(page.find(ids[(i + 1) % 3]), std::string::npos) << page;
  }

  // The JSON form, by prefix: all three, newest first, with the SMSC's ids.
  Answer j = Call("GET", "/ADMIN/MESSAGES.JSON?PhoneNumber=%2B4477009001*&Status=delivered",
                  Login("admin", kAdminPassword));
  ASSERT_EQ(j.status, 200) << j.head;
  EXPECT_NE(j.head.find("application/json"), std::string::npos) << j.head;
  ASSERT_EQ(j.body["messages"].size(), 3u) << j.body;
  // "more" false means all matches fit in this answer.
  EXPECT_EQ(j.body["more"], false);
  std::set<std::string> found;
  for (const Json& m : j.body["messages"]) {
    found.insert(m["id"].get<std::string>());
    EXPECT_EQ(m["status"], "delivered");
    EXPECT_EQ(m["account"], "alice");
    EXPECT_EQ(m["connection"], connection);
    EXPECT_EQ(m["smsc_message_id"], SmscIdFor(m["recipient"]));
  }
  EXPECT_EQ(found, std::set<std::string>(ids.begin(), ids.end()));
  const Json& list = j.body["messages"];
  // Newest first means submitted_at never increases down the list; equal times are allowed.
  for (size_t i = 1; i < list.size(); ++i)
    EXPECT_GE(list[i - 1]["submitted_at"].get<std::string>(),
              list[i]["submitted_at"].get<std::string>());
  // Another status finds none of them; a bad status is an error, not a search.
  EXPECT_EQ(Call("GET", "/ADMIN/MESSAGES.JSON?PhoneNumber=%2B4477009001*&Status=failed",
                 Login("admin", kAdminPassword))
                .body["messages"]
                .size(),
            0u);
  // An unknown status value gives an error object rather than an empty list.
  EXPECT_TRUE(Call("GET", "/ADMIN/MESSAGES.JSON?Status=lost", Login("admin", kAdminPassword))
                  .body.contains("error"));
  // Without the administrator's login nothing is shown.
  HttpAnswer refused = Get(web_port_, "/ADMIN/MESSAGES.JSON", alice);
  EXPECT_NE(refused.status(), 200);
  EXPECT_EQ(refused.text.find(ids[0]), std::string::npos);

  // A message's history: submitted, sent and the receipt, and its log line.
  std::string history = AdminGet("/ADMIN/MESSAGE?MessageID=" + ids[0]);
  for (const char* event : {"submitted", "sent", "delivered"})
    EXPECT_NE(history.find(std::string("data-event=\"") + event + "\""), std::string::npos)
        << event << "\n"
        << history;
  // Events must appear in the page in the order they happened.
  EXPECT_LT(history.find("data-event=\"submitted\""), history.find("data-event=\"sent\""));
  EXPECT_LT(history.find("data-event=\"sent\""), history.find("data-event=\"delivered\""));
  EXPECT_NE(history.find(SmscIdFor(numbers[0])), std::string::npos) << history;
  // The history also shows a matching line from an SMSOUT- log file.
  size_t log_line = history.find("<tr class=\"logline\"><td class=\"file\">SMSOUT-");
  ASSERT_NE(log_line, std::string::npos) << history;
  // The search starts at the log line, so it is the log row that must name the message.
  EXPECT_NE(history.find(ids[0], log_line), std::string::npos) << history;

  // Values typed into the search come back escaped.
  std::string hostile = AdminGet("/ADMIN/MESSAGES?PhoneNumber=%3Cscript%3E%22x&Account=%27a");
  EXPECT_EQ(hostile.find("<script>"), std::string::npos);
  EXPECT_NE(hostile.find("&lt;script&gt;&quot;x"), std::string::npos) << hostile;

  // The status page's charts: the points of "sent" add up to the three messages.
  std::string status = AdminGet("/ADMIN/STATUS");
  EXPECT_NE(status.find("<svg"), std::string::npos);
  // The charts must be plain SVG with no script in the page.
  EXPECT_EQ(status.find("<script"), std::string::npos);
  // Three messages sent and three receipts, and nothing received or failed, in both spans and for
  // the connection's own chart.
  EXPECT_EQ(ChartSum(status, "minutes", "", "sent"), 3) << status;
  EXPECT_EQ(ChartSum(status, "hours", "", "sent"), 3);
  EXPECT_EQ(ChartSum(status, "minutes", connection, "sent"), 3);
  EXPECT_EQ(ChartSum(status, "minutes", "", "receipts"), 3);
  EXPECT_EQ(ChartSum(status, "minutes", "", "received"), 0);
  EXPECT_EQ(ChartSum(status, "minutes", "", "failed"), 0);

  // After a restart the hours are read back from STATS/; the minutes start empty.
  svc_->Signal(SIGTERM);
  ASSERT_EQ(svc_->WaitExit(30000), 0) << svc_->Output();
  // A clean stop must leave the hourly figures on disk.
  ASSERT_TRUE(fs::Exists(home() + "STATS/TRAFFIC.DAT"));
  // The wait below matches any occurrence of the link-up line, so the earlier start's output must
  // not remain.
  std::remove((home() + "stdout.txt").c_str());  // the next start writes its own output
  svc_ = std::make_unique<ServiceProcess>(home());
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(WaitUntil(
      [&] { return svc_->Output().find("SMPP connection OK") != std::string::npos; }, 20000))
      << svc_->Output();
  status = AdminGet("/ADMIN/STATUS");
  // The hours survive the restart, read back from STATS/.
  EXPECT_EQ(ChartSum(status, "hours", "", "sent"), 3) << status;
  EXPECT_EQ(ChartSum(status, "hours", connection, "sent"), 3);
  // The minute charts exist after a restart but sum to 0, not -1.
  EXPECT_EQ(ChartSum(status, "minutes", "", "sent"), 0);
  EXPECT_EQ(ChartSum(status, "minutes", connection, "sent"), 0);
}

}  // namespace
}  // namespace kel::testing
