// Two gateways sharing one id store in a real PostgreSQL: messages submitted
// over HTTP to both go to the fake SMSC of the npm package "smpp", which
// sends every delivery receipt over the *other* gateway's bind. Each receipt
// must reach the submitting account with the gateway id its node handed out,
// ids must never collide, and stopping the database in the middle must lose
// no receipt. A node killed while messages wait in its queue is taken over
// by another node started on its data root, which sends each one once.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "bridges/sqlstore/sqlstore.h"
#include "platform/files.h"
#include "platform/text.h"
#include "tests/http/http_client.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/accounts.h"
#include "tests/support/postgres_server.h"
#include "tests/support/queue_files.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

constexpr int kPerNodeAndPhase = 8;

struct Node {
  std::string prefix;
  std::string user;
  TempDir home;
  uint16_t web_port = HeldTcpPort();
  std::unique_ptr<ServiceProcess> svc;
};

// A receipt delivered to an account's queue on some node.
struct Delivered {
  std::string node_prefix;  // the node it was delivered on
  std::string user;
  std::string receipt_id;
};

class ScaleOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = PostgresServer::Unavailable();
    // The test command installs PostgreSQL: without it this test fails
    // rather than passing unseen.
    if (!why.empty()) GTEST_FAIL() << why;
    if (!NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    std::string error;
    db_ = PostgresServer::Start(&error);
    ASSERT_TRUE(db_) << error;
    FakeSmscConfig config;
    config.extra_json = "\"receipts\": {\"form\": \"esm\", \"cross\": true, \"delay_ms\": 200}";
    smsc_ = FakeSmsc::Start(smsc_dir_.path(), config, &error);
    ASSERT_TRUE(smsc_) << error;
    nodes_[0].prefix = "N1-";
    nodes_[0].user = "alice";
    nodes_[1].prefix = "N2-";
    nodes_[1].user = "bob";
  }
  void TearDown() override {
    for (Node& n : nodes_) {
      if (!n.svc) continue;
      std::string report = StopAndTakeSanitizerReport(n.svc.get());
      EXPECT_TRUE(report.empty()) << report;
    }
  }

  // The same connection name on both nodes: ids are recorded per connection.
  std::string Connection() const { return "SMPP - 127.0.0.1:" + std::to_string(smsc_->port()); }

  void StartNode(Node& n) {
    std::string name = Connection();
    std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(n.web_port) +
                      "\r\nWebAuth=Yes\r\nAdminUser=admin\r\nAdminPassword=Admin-pass-1"
                      "\r\nInitRetryDelay=1\r\nModem1=" +
                      name + "\r\nSQLStoreConnection=" + db_->conninfo() + "\r\n" + main_extra_ +
                      "[" + name + "]\r\nReceive=Yes\r\nReceiveSingleConnection=Yes\r\n";
    ASSERT_TRUE(fs::ReplaceFile(n.home.path() + "RELAYCFG.INI", ini).ok());
    ASSERT_TRUE(fs::ReplaceFile(n.home.path() + "SHAREDVOLUME.INI",
                                "[SharedVolume]\r\nMessageIDPrefix=" + n.prefix + "\r\n")
                    .ok());
    AccountOptions receives;
    receives.receive_messages = true;
    for (const char* user : {"alice", "bob"}) AddUser(n.home.path(), user, "pw", "", receives);
    n.svc = std::make_unique<ServiceProcess>(n.home.path());
    ASSERT_TRUE(n.svc->Start());
    ASSERT_TRUE(WaitUntil(
        [&] { return n.svc->Output().find("SMPP connection OK") != std::string::npos; }, 30000))
        << n.svc->Output();
  }

  // Submits one message over HTTP as the node's user; its gateway id.
  std::string Submit(Node& n, int i) {
    std::string to = "4477009" + std::to_string(10000 + i);
    HttpAnswer a = Get(
        n.web_port, "/?PhoneNumber=" + to + "&Text=m" + std::to_string(i) + "&ReceiptRequested=Yes",
        "Authorization: Basic " + Base64(n.user + ":pw") + "\r\n");
    EXPECT_EQ(a.status(), 200) << a.text;
    size_t at = a.text.find("MessageID=");
    if (at == std::string::npos) return "";
    at += 10;
    return a.text.substr(at, a.text.find_first_of(",\r\n<", at) - at);
  }

  // The status of a message as the JSON API of node `n` tells it.
  std::string StatusOn(const Node& n, const std::string& id, const std::string& user) {
    HttpAnswer a = Get(n.web_port, "/api/v1/messages/" + id,
                       "Authorization: Basic " + Base64(user + ":pw") + "\r\n");
    std::optional<JsonValue> j = JsonValue::Parse(a.body());
    return a.status() == 200 && j ? (*j)["status"].str() : "HTTP " + std::to_string(a.status());
  }

  // The ids the message search of node `n` lists (all records, one page),
  // and in *note the note it gave ("" none).
  std::set<std::string> SearchOn(const Node& n, std::string* note) {
    HttpAnswer a = Get(n.web_port, "/ADMIN/MESSAGES.JSON",
                       "Authorization: Basic " + Base64("admin:Admin-pass-1") + "\r\n");
    EXPECT_EQ(a.status(), 200) << a.text;
    std::optional<JsonValue> j = JsonValue::Parse(a.body());
    std::set<std::string> ids;
    note->clear();
    if (!j) return ids;
    *note = (*j)["note"].str();
    for (const JsonValue& m : (*j)["messages"].items()) ids.insert(m["id"].str());
    return ids;
  }

  // Every submitted message reads "delivered" on the node it was not
  // submitted on: the status records are shared too.
  void ExpectDeliveredOnTheOtherNode() {
    for (const auto& [id, user] : submitted_) {
      const Node& other = submitted_on_[id] == nodes_[0].prefix ? nodes_[1] : nodes_[0];
      std::string status;
      WaitUntil(
          [&, id = id, user = user] {
            status = StatusOn(other, id, user);
            return status == "delivered";
          },
          30000);
      EXPECT_EQ(status, "delivered") << id << " on " << other.prefix;
    }
  }

  void SubmitPhase(int phase) {
    for (int i = 0; i < kPerNodeAndPhase; ++i) {
      for (Node& n : nodes_) {
        std::string id = Submit(n, phase * 100 + i);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(id.rfind(n.prefix, 0), 0u) << id;
        EXPECT_TRUE(submitted_.emplace(id, n.user).second) << "id handed out twice: " << id;
        submitted_on_[id] = n.prefix;
      }
    }
  }

  // Receipts in the account queues of both nodes.
  std::vector<Delivered> Receipts() const {
    std::vector<Delivered> out;
    for (const Node& n : nodes_) {
      std::error_code ec;
      std::string users = n.home.path() + "USERS/";
      for (auto it = std::filesystem::recursive_directory_iterator(users, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string text;
        (void)fs::ReadFile(it->path().string(), &text);
        std::string id = FileKey(text, "ReceiptMessageId");
        if (id == "<none>") continue;
        std::string rel = it->path().string().substr(users.size());
        out.push_back(Delivered{n.prefix, rel.substr(0, rel.find('/')), id});
      }
    }
    return out;
  }

  size_t WaitingReceiptFiles() const {
    size_t count = 0;
    for (const Node& n : nodes_) count += InboundFiles(n.home.path(), "rct").size();
    return count;
  }

  void ExpectEveryReceiptResolvedOnce() {
    std::vector<Delivered> got = Receipts();
    std::map<std::string, int> seen;
    for (const Delivered& d : got) {
      ++seen[d.receipt_id];
      auto it = submitted_.find(d.receipt_id);
      if (it == submitted_.end()) {
        ADD_FAILURE() << "receipt with an unresolved or unknown id " << d.receipt_id;
        continue;
      }
      EXPECT_EQ(d.user, it->second) << d.receipt_id;
      EXPECT_NE(d.node_prefix, submitted_on_[d.receipt_id])
          << d.receipt_id << " came back over the bind it left by";
    }
    for (const auto& [id, user] : submitted_) EXPECT_EQ(seen[id], 1) << id;
  }

  TempDir smsc_dir_;
  std::string main_extra_;  // more [RELAYCFG] lines for both nodes
  std::unique_ptr<PostgresServer> db_;
  std::unique_ptr<FakeSmsc> smsc_;
  Node nodes_[2];
  std::map<std::string, std::string> submitted_;     // gateway id -> user
  std::map<std::string, std::string> submitted_on_;  // gateway id -> node prefix
};

TEST_F(ScaleOutTest, ReceiptsResolveOnTheOtherNodeAndSurviveADatabaseStop) {
  for (Node& n : nodes_) ASSERT_NO_FATAL_FAILURE(StartNode(n));

  // Database up: every receipt resolves on arrival at the other node.
  ASSERT_NO_FATAL_FAILURE(SubmitPhase(0));
  size_t total = submitted_.size();
  ASSERT_TRUE(WaitUntil([&] { return Receipts().size() >= total; }, 60000))
      << Receipts().size() << " of " << total << "\n"
      << nodes_[0].svc->Output() << nodes_[1].svc->Output();
  ExpectEveryReceiptResolvedOnce();
  ExpectDeliveredOnTheOtherNode();
  // The message search of either node lists the messages of both.
  std::set<std::string> all;
  for (const auto& [id, user] : submitted_) all.insert(id);
  for (const Node& n : nodes_) {
    std::string note;
    EXPECT_EQ(SearchOn(n, &note), all);
    EXPECT_EQ(note, "");
  }

  // Database stopped: submissions go on (ids kept locally), receipts for
  // them wait at the other node instead of being handed on unresolved.
  ASSERT_TRUE(db_->Stop());
  ASSERT_NO_FATAL_FAILURE(SubmitPhase(1));
  ASSERT_TRUE(WaitUntil([&] { return WaitingReceiptFiles() >= total; }, 60000))
      << WaitingReceiptFiles() << " receipts waiting";
  std::this_thread::sleep_for(std::chrono::seconds(3));  // a few rounds of the receipt threads
  EXPECT_EQ(Receipts().size(), total) << "a receipt was handed on without its gateway id";
  // The search falls back to the node's own records and says so.
  std::string note;
  std::set<std::string> local;
  EXPECT_TRUE(WaitUntil(
      [&] {
        local = SearchOn(nodes_[0], &note);
        return !note.empty() && !local.empty();
      },
      30000))
      << note;
  for (const std::string& id : local) EXPECT_EQ(id.rfind(nodes_[0].prefix, 0), 0u) << id;
  for (const Node& n : nodes_)
    for (const auto& [name, text] : InboundFiles(n.home.path(), "rct"))
      EXPECT_EQ(text.find("RetryCount="), std::string::npos)
          << name << ": an attempt was used up while the store could not be asked";

  // Database back: the pending ids reach it and every waiting receipt resolves.
  ASSERT_TRUE(db_->Restart());
  total = submitted_.size();
  ASSERT_TRUE(WaitUntil([&] { return Receipts().size() >= total; }, 180000))
      << Receipts().size() << " of " << total;
  EXPECT_EQ(WaitingReceiptFiles(), 0u);
  ExpectEveryReceiptResolvedOnce();
  // Records written locally while the database was away reach it too.
  ExpectDeliveredOnTheOtherNode();
}

// An MMS report carries the id the MMSC gave the reported message. The MMS
// side of the node that sent it recorded that id with the node's own id and
// the sending VASP in the shared store (here the test writes those rows);
// a report arriving at the other node is translated through the store:
// routed to that VASP with the gateway's id, or written as MMS-IN files with
// the gateway's id. An id the store does not know stays as it came.
TEST_F(ScaleOutTest, MmsReportIdsResolveOnTheOtherNode) {
  main_extra_ = "ReceiveMMS=Yes\r\n";
  for (Node& n : nodes_) ASSERT_NO_FATAL_FAILURE(StartNode(n));
  Node& other = nodes_[0];
  ASSERT_TRUE(fs::MakeDirs(other.home.path() + "VASPOUT/acme").ok());
  ASSERT_TRUE(
      fs::ReplaceFile(other.home.path() + "VASPOUT/acme/VASP.INI", "[VASP]\r\nProtocol=MM7\r\n")
          .ok());
  // Sent through node N2-: one by VASP acme, one by no VASP.
  // Sent through node N2-: one by VASP acme, one by no VASP. Recorded the way
  // that node's MMS side records them, through the store library.
  ASSERT_NE(sqlStoreOpen(db_->conninfo().c_str(), "", [](int, const char*) {}), 0);
  ASSERT_EQ(sqlMMSMessageIdAdd("MMSC-71", "N2-00000071", "acme"), 1);
  ASSERT_EQ(sqlMMSMessageIdAdd("MMSC-72", "N2-00000072", ""), 1);
  sqlSMSCMessageIdCloseAll();
  auto report = [](const std::string& id) {
    return "8C868D928B" + HexEncode(id) + "0097" + HexEncode("+4414/TYPE=PLMN") + "009581";
  };
  ASSERT_TRUE(fs::MakeDirs(other.home.path() + "SMS-IN").ok());
  int n = 0;
  for (const char* id : {"MMSC-71", "MMSC-72", "MMSC-73"}) {
    std::string in = "[SMS-IN]\r\nModemName=" + Connection() +
                     "\r\nSender=447700900001\r\nPhoneNumber=1234\r\nUDH=0605040B8423F0\r\n"
                     "Binary=1\r\nData=010601BE" +
                     report(id) + "\r\n";
    ASSERT_EQ(
        fs::PublishNew(other.home.path() + "SMS-IN/MMSREPORT" + std::to_string(++n) + ".in", in),
        fs::PublishResult::kPublished);
  }
  auto files = [](const std::string& dir, const std::string& ext) {
    std::vector<std::string> names, out;
    (void)fs::ListDir(dir, "*." + ext, fs::EntryKind::kFile, &names);
    for (const std::string& name : names) {
      std::string text;
      (void)fs::ReadFile(dir + name, &text);
      out.push_back(text);
    }
    return out;
  };
  std::string vaspq = other.home.path() + "VASPQ/", mms_in = other.home.path() + "MMS-IN/";
  ASSERT_TRUE(WaitUntil(
      [&] { return files(vaspq, "ini").size() == 1 && files(mms_in, "hdr").size() == 2; }, 30000))
      << other.svc->Output();
  // To the VASP that sent it, with the gateway's id in the PDU and beside it.
  EXPECT_EQ(files(vaspq, "ini")[0],
            "[Recipients]\r\nRecip1=+4414/TYPE=VASP:acme\r\n[Routing]\r\n"
            "SenderAddress=+4414/TYPE=PLMN\r\nMessageID=N2-00000071\r\n");
  std::vector<std::string> pdus = files(vaspq, "mms");
  ASSERT_EQ(pdus.size(), 1u);
  EXPECT_EQ(HexEncode(pdus[0]), report("N2-00000071"));
  // Without a VASP: MMS-IN files; an unknown id unchanged.
  std::string headers;
  for (const std::string& h : files(mms_in, "hdr")) headers += h;
  EXPECT_NE(headers.find("Message-id: N2-00000072\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Message-id: MMSC-73\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("MMSC-72"), std::string::npos) << headers;
}

// The take-over of a dead node's queue: node A's SMSC refuses its binds, so
// the messages it accepted wait in its queue; A is killed (SIGKILL: no
// shutdown, its locks and files as they were). Node B started on A's data
// root, with the SMSC back, sends every waiting message exactly once.
TEST_F(ScaleOutTest, ANodeStartedOnAKilledNodesDataRootSendsItsQueueOnce) {
  constexpr int kMessages = 20;
  smsc_.reset();
  TempDir down_dir, up_dir;
  FakeSmscConfig refusing;
  refusing.bind_status = 0x0D;  // ESME_RBINDFAIL
  std::string error;
  std::unique_ptr<FakeSmsc> down = FakeSmsc::Start(down_dir.path(), refusing, &error);
  ASSERT_TRUE(down) << error;
  int port = down->port();
  Node& a = nodes_[0];
  std::string name = "SMPP - 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(fs::ReplaceFile(a.home.path() + "RELAYCFG.INI",
                              "[RELAYCFG]\r\nWebPort=" + std::to_string(a.web_port) +
                                  "\r\nWebAuth=Yes\r\nAdminUser=admin\r\nAdminPassword=Admin-pass-1"
                                  "\r\nInitRetryDelay=1\r\nModem1=" +
                                  name + "\r\nSQLStoreConnection=" + db_->conninfo() + "\r\n")
                  .ok());
  ASSERT_TRUE(fs::ReplaceFile(a.home.path() + "SHAREDVOLUME.INI",
                              "[SharedVolume]\r\nMessageIDPrefix=N1-\r\n")
                  .ok());
  AddUser(a.home.path(), "alice", "pw");
  a.svc = std::make_unique<ServiceProcess>(a.home.path());
  ASSERT_TRUE(a.svc->Start());
  ASSERT_TRUE(WaitUntil([&] { return Get(a.web_port, "/").connected; }, 30000)) << a.svc->Output();
  for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(Submit(a, i).empty());
  // A has tried its SMSC and been refused: the messages wait.
  ASSERT_TRUE(WaitUntil([&] { return !down->Records().empty(); }, 30000)) << a.svc->Output();
  ASSERT_EQ(OutboundQueueFiles(a.home.path()).size(), static_cast<size_t>(kMessages));
  a.svc->Signal(SIGKILL);
  ASSERT_EQ(a.svc->WaitExit(30000), -2);  // ended by the signal
  down.reset();

  FakeSmscConfig accepting;
  accepting.port = port;  // the same connection name on the taking node
  std::unique_ptr<FakeSmsc> up = FakeSmsc::Start(up_dir.path(), accepting, &error);
  ASSERT_TRUE(up) << error;
  Node& b = nodes_[1];
  b.svc = std::make_unique<ServiceProcess>(a.home.path());  // A's data root
  ASSERT_TRUE(b.svc->Start());
  ASSERT_TRUE(WaitUntil(
      [&] {
        return up->RecordsOf("submit_sm").size() >= static_cast<size_t>(kMessages) &&
               OutboundQueueFiles(a.home.path()).empty();
      },
      120000))
      << up->RecordsOf("submit_sm").size() << " sent, " << OutboundQueueFiles(a.home.path()).size()
      << " waiting\n"
      << b.svc->Output();
  // Each message once: its recipient seen exactly once at the SMSC.
  std::map<std::string, int> sent;
  for (const JsonValue& r : up->RecordsOf("submit_sm"))
    ++sent[r["fields"]["destination_addr"].str()];
  EXPECT_EQ(sent.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i)
    EXPECT_EQ(sent["4477009" + std::to_string(10000 + i)], 1) << i;
}

}  // namespace
}  // namespace kel::testing
