// Two gateways keeping their accounts, credit balances and message counters
// in one real PostgreSQL: an account made on one node works on the other, a
// node's own USERS.DB is copied in once without overwriting, a balance is
// spent once across both, a daily limit holds for the sum of both, and
// charges made at the same moment on both leave the exact balance.
// Submissions go over HTTP to both nodes at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/http/http_client.h"
#include "tests/interop/fake_esme.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/accounts.h"
#include "tests/support/postgres_server.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

namespace kel::testing {
namespace {

constexpr const char* kAdminAuth = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";  // admin:secret

struct Node {
  TempDir home;
  uint16_t web_port = HeldTcpPort();
  uint16_t smpp_port = HeldTcpPort();
  std::unique_ptr<ServiceProcess> svc;
};

class SharedAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = PostgresServer::Unavailable();
    // The test command installs PostgreSQL: without it this test fails
    // rather than passing unseen.
    if (!why.empty()) GTEST_FAIL() << why;
    std::string error;
    db_ = PostgresServer::Start(&error);
    ASSERT_TRUE(db_) << error;
  }
  void TearDown() override {
    for (Node& n : nodes_) {
      if (!n.svc) continue;
      std::string report = StopAndTakeSanitizerReport(n.svc.get());
      EXPECT_TRUE(report.empty()) << report;
    }
  }

  void StartNode(Node& n, int index,
                 const std::vector<std::pair<std::string, std::string>>* accounts = nullptr) {
    std::string ini = "[RELAYCFG]\r\nWebPort=" + std::to_string(n.web_port) +
                      "\r\nSMPPPort=" + std::to_string(n.smpp_port) +
                      "\r\nWebAuth=Yes\r\nAdminUser=admin\r\nAdminPassword=secret\r\n"
                      "SQLStoreConnection=" +
                      db_->conninfo() + "\r\n" + main_extra_;
    ASSERT_TRUE(fs::ReplaceFile(n.home.path() + "RELAYCFG.INI", ini).ok());
    ASSERT_TRUE(
        fs::ReplaceFile(n.home.path() + "SHAREDVOLUME.INI",
                        "[SharedVolume]\r\nMessageIDPrefix=N" + std::to_string(index) + "-\r\n")
            .ok());
    for (const auto& [name, password] : accounts ? *accounts : local_accounts_)
      AddUser(n.home.path(), name, password);
    n.svc = std::make_unique<ServiceProcess>(n.home.path());
    ASSERT_TRUE(n.svc->Start());
    ASSERT_TRUE(
        WaitUntil([&] { return Get(n.web_port, "/ADMIN", kAdminAuth).status() > 0; }, 30000))
        << n.svc->Output();
  }

  void Restart(Node& n, int index) {
    std::string report = StopAndTakeSanitizerReport(n.svc.get());
    EXPECT_TRUE(report.empty()) << report;
    n.svc = std::make_unique<ServiceProcess>(n.home.path());
    ASSERT_TRUE(n.svc->Start());
    ASSERT_TRUE(
        WaitUntil([&] { return Get(n.web_port, "/ADMIN", kAdminAuth).status() > 0; }, 30000))
        << n.svc->Output();
    (void)index;
  }

  void StartBoth() {
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartNode(nodes_[i], i + 1));
  }

  // "OK"/"ERROR" and the rest of a provisioning answer.
  std::string Provision(Node& n, const std::string& query) {
    return Get(n.web_port, "/PROVISION?Type=SMS&" + query, kAdminAuth).body();
  }

  // True when the node queued the message (a message id came back).
  bool Submit(Node& n, const std::string& user, const std::string& password, int i) {
    HttpAnswer a =
        Get(n.web_port,
            "/?PhoneNumber=44770090" + std::to_string(1000 + i) + "&Text=m" + std::to_string(i),
            "Authorization: Basic " + Base64(user + ":" + password) + "\r\n");
    return a.status() == 200 && a.text.find("MessageID=") != std::string::npos;
  }

  // Each node submits `per_node` messages from `threads` threads at once;
  // the number accepted in all.
  int SubmitEverywhere(const std::string& user, const std::string& password, int per_node,
                       int threads = 1) {
    std::atomic<int> accepted{0};
    std::vector<std::thread> workers;
    for (int node = 0; node < 2; ++node)
      for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, node, t] {
          for (int i = t; i < per_node; i += threads)
            if (Submit(nodes_[node], user, password, node * 1000 + i)) ++accepted;
        });
    for (std::thread& w : workers) w.join();
    return accepted.load();
  }

  // relaycfg with node n's data root, `input` on its standard input.
  ProcessResult Relaycfg(Node& n, const std::string& input, std::vector<std::string> args) {
    std::string input_file = n.home.path() + "relaycfg-input.txt";
    EXPECT_TRUE(fs::ReplaceFile(input_file, input).ok());
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$INPUT\"",
                                     KEL_RELAYCFG};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options{60000, 1 << 20, true};
    options.environment =
        std::vector<std::string>{"RELAY_HOME=" + n.home.path(), "HOME=" + n.home.path(),
                                 "INPUT=" + input_file, "PATH=/usr/bin:/bin"};
    return RunProcess(argv, options);
  }

  std::string Balance(Node& n, const std::string& user) {
    return Provision(n, "AdminAction=CreditCheck&Name=" + user);
  }

  TempDir esme_dir_;
  std::string main_extra_;  // more [RELAYCFG] lines for both nodes
  std::vector<std::pair<std::string, std::string>> local_accounts_{{"carol", "pw"}};
  std::unique_ptr<PostgresServer> db_;
  Node nodes_[2];
};

TEST_F(SharedAccountsTest, AnAccountProvisionedOnOneNodeWorksOnTheOther) {
  local_accounts_.clear();
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(
      Provision(
          nodes_[0],
          "AdminAction=Add&Name=Erin&Password=Secret2&EnableWebLogin=Yes&EnableCreditBalance=Yes&"
          "CreditsToAdd=5&ForcedSenderAddress=4455"),
      "OK\r\nCredits=5\r\n");
  EXPECT_TRUE(Submit(nodes_[1], "Erin", "Secret2", 1));
  EXPECT_FALSE(Submit(nodes_[1], "Erin", "wrong", 2));
  EXPECT_EQ(Balance(nodes_[0], "erin"), "OK\r\nCredits=4\r\n");
  // Changed on B, seen on A; deleted on A, gone on B.
  ASSERT_EQ(Provision(nodes_[1], "AdminAction=Modify&Name=erin&Password=Other3").rfind("OK", 0),
            0u);
  EXPECT_FALSE(Submit(nodes_[0], "Erin", "Secret2", 3));
  EXPECT_TRUE(Submit(nodes_[0], "Erin", "Other3", 4));
  ASSERT_EQ(Provision(nodes_[0], "AdminAction=Delete&Name=erin"), "OK\r\n");
  EXPECT_FALSE(Submit(nodes_[1], "Erin", "Other3", 5));
  EXPECT_EQ(Provision(nodes_[1], "AdminAction=CreditCheck&Name=erin"),
            "ERROR\r\nCredit Balance not Enabled\r\n");
}

// The inbound routing addresses given on one node route on the other: an
// inbound message to a routed number is delivered to the account on node B.
// (A node reads the lines again every 15 seconds and judges a message once,
// so B is started after the line is given.)
TEST_F(SharedAccountsTest, RoutingAddressesGivenOnOneNodeRouteOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(StartNode(nodes_[0], 1));
  ASSERT_EQ(Provision(nodes_[0], "AdminAction=Add&Name=hana&Password=hpw&RecipientAddresses=5551*"),
            "OK\r\n");
  ASSERT_NO_FATAL_FAILURE(StartNode(nodes_[1], 2));
  std::string in = nodes_[1].home.path() + "SMS-IN/";
  ASSERT_TRUE(fs::MakeDirs(in).ok());
  ASSERT_EQ(fs::PublishNew(in + "00000001.in",
                           "[SMS-IN]\r\nSender=447700900001\r\nPhoneNumber=5551000\r\n"
                           "Data=to hana\r\n"),
            fs::PublishResult::kPublished);
  auto delivered = [&] {
    std::error_code ec;
    std::string dir = nodes_[1].home.path() + "USERS/hana/";
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string text;
      if (it->is_regular_file() && fs::ReadFile(it->path().string(), &text).ok() &&
          text.find("Data=to hana\r\n") != std::string::npos && text.find("[SMS") == 0)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(delivered, 30000)) << nodes_[1].svc->Output();
  // Deleting the account on B removes its line for A too.
  ASSERT_EQ(Provision(nodes_[1], "AdminAction=Delete&Name=hana"), "OK\r\n");
  EXPECT_EQ(db_->Sql("SELECT count(*) FROM account_routes"), "0\n");
}

// The SMPP login switch and the balance of an account made on node A hold
// for a client of node B's SMPP server (the npm package "smpp" as client).
TEST_F(SharedAccountsTest, SmppLoginOnTheOtherNodeFollowsTheSharedAccount) {
  if (!NodeAvailable())
    GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(Provision(nodes_[0],
                      "AdminAction=Add&Name=ivy&Password=ipw&EnableSmppLogin=Yes&"
                      "EnableCreditBalance=Yes&CreditsToAdd=3"),
            "OK\r\nCredits=3\r\n");
  ASSERT_EQ(Provision(nodes_[0], "AdminAction=Add&Name=jay&Password=jpw"), "OK\r\n");
  int runs = 0;
  auto esme = [&](const std::string& user, const std::string& password, int submits) {
    FakeEsmeConfig config;
    config.port = nodes_[1].smpp_port;
    config.bind = "bind_transmitter";
    config.system_id = user;
    config.password = password;
    for (int i = 0; i < submits; ++i)
      config.submits.push_back({"44770090" + std::to_string(2000 + i), "m", -1, 0});
    std::string dir = esme_dir_.path() + std::to_string(runs++) + "/", error;
    EXPECT_TRUE(fs::MakeDirs(dir).ok());
    std::unique_ptr<FakeEsme> e = FakeEsme::Start(dir, config, &error);
    EXPECT_TRUE(e) << error;
    return e;
  };
  EXPECT_EQ(esme("jay", "jpw", 0)->Wait(30000), 3);  // no SMPP login: bind refused
  std::unique_ptr<FakeEsme> ivy = esme("ivy", "ipw", 4);
  ASSERT_EQ(ivy->Wait(30000), 0) << ivy->Output() << nodes_[1].svc->Output();
  std::vector<int> statuses;
  for (const JsonValue& r : ivy->RecordsOf("submit_sm_resp"))
    statuses.push_back(static_cast<int>(r["command_status"].integer()));
  EXPECT_EQ(statuses, (std::vector<int>{0, 0, 0, 88}));  // three credits
  EXPECT_EQ(Balance(nodes_[0], "ivy"), "OK\r\nCredits=0\r\n");
}

// relaycfg's account switches change the accounts in the database.
TEST_F(SharedAccountsTest, RelaycfgChangesTheSharedAccounts) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ProcessResult add = Relaycfg(nodes_[0], "gpw\n",
                               {"/ADDUSER", "gina", "EnableWebLogin=Yes", "EnableSmppLogin=Yes"});
  ASSERT_EQ(add.exit_code, 0) << add.output;
  EXPECT_TRUE(Submit(nodes_[1], "gina", "gpw", 1));
  ProcessResult list = Relaycfg(nodes_[1], "", {"/LISTUSERS"});
  EXPECT_NE(list.output.find("gina"), std::string::npos) << list.output;
  // An inbound delivery option changed on A is followed by B's RECV.FLG.
  std::string flag = nodes_[1].home.path() + "USERS/carol/RECV.FLG";
  EXPECT_FALSE(fs::Exists(flag));
  ProcessResult modify = Relaycfg(nodes_[0], "", {"/MODIFYUSER", "carol", "ReceiveMessages=Yes"});
  ASSERT_EQ(modify.exit_code, 0) << modify.output;
  EXPECT_TRUE(WaitUntil([&] { return fs::Exists(flag); }, 40000));
  ProcessResult gone = Relaycfg(nodes_[1], "", {"/DELETEUSER", "gina"});
  ASSERT_EQ(gone.exit_code, 0) << gone.output;
  EXPECT_FALSE(Submit(nodes_[0], "gina", "gpw", 2));
}

// A node that starts with its own USERS.DB copies its accounts in once; an
// account the database already has keeps its database form.
TEST_F(SharedAccountsTest, LocalAccountsAreCopiedInOnceWithoutOverwriting) {
  ASSERT_NO_FATAL_FAILURE(StartNode(nodes_[0], 1));  // copies carol / pw
  std::vector<std::pair<std::string, std::string>> other{{"CAROL", "taken"}, {"frank", "fpw"}};
  ASSERT_NO_FATAL_FAILURE(StartNode(nodes_[1], 2, &other));
  EXPECT_TRUE(nodes_[1].svc->WaitForOutput(
      "Copied 1 account(s) from USERS.DB to the SQL store; 1 account(s) it already had were left "
      "as they are there",
      30000))
      << nodes_[1].svc->Output();
  EXPECT_TRUE(Submit(nodes_[1], "carol", "pw", 1));
  EXPECT_FALSE(Submit(nodes_[1], "carol", "taken", 2));
  EXPECT_TRUE(Submit(nodes_[0], "frank", "fpw", 3));
  // Deleted in the database: a restart of the node that had it locally does
  // not bring it back.
  ASSERT_EQ(Provision(nodes_[0], "AdminAction=Delete&Name=frank"), "OK\r\n");
  ASSERT_NO_FATAL_FAILURE(Restart(nodes_[1], 2));
  std::string out = nodes_[1].svc->Output();  // both runs
  EXPECT_EQ(out.find("Copied"), out.rfind("Copied")) << out;
  EXPECT_FALSE(Submit(nodes_[1], "frank", "fpw", 4));
}

TEST_F(SharedAccountsTest, ABalanceOfTenIsSpentTenTimesAcrossBothNodes) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(Provision(nodes_[0], "AdminAction=Modify&Name=carol&CreditsToAdd=10"),
            "OK\r\nCredits=10\r\n");
  EXPECT_EQ(Balance(nodes_[1], "carol"), "OK\r\nCredits=10\r\n");
  // Six on each node, both nodes at the same time.
  EXPECT_EQ(SubmitEverywhere("carol", "pw", 6), 10);
  for (Node& n : nodes_) EXPECT_EQ(Balance(n, "carol"), "OK\r\nCredits=0\r\n");
  EXPECT_FALSE(Submit(nodes_[1], "carol", "pw", 99));
}

TEST_F(SharedAccountsTest, ADailyLimitHoldsForBothNodesTogether) {
  main_extra_ = "DefaultMsgLimitPerDay=10\r\nDefaultMsgLimitPerMonth=1000\r\n";
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  EXPECT_EQ(SubmitEverywhere("carol", "pw", 6), 10);
  // The limit also refuses what a node would still allow by its own count.
  HttpAnswer a = Get(nodes_[0].web_port, "/?PhoneNumber=447700900999&Text=x",
                     "Authorization: Basic " + Base64("carol:pw") + "\r\n");
  EXPECT_NE(a.text.find("Account carol:  message quota exceeded.  Account can send no more than "
                        "10 messages per day."),
            std::string::npos)
      << a.text;
}

TEST_F(SharedAccountsTest, ConcurrentChargesOnBothNodesLeaveTheExactBalance) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(Provision(nodes_[1], "AdminAction=Modify&Name=carol&CreditsToAdd=1000"),
            "OK\r\nCredits=1000\r\n");
  // 2 nodes x 3 threads x 20 submissions, every one within the balance.
  EXPECT_EQ(SubmitEverywhere("carol", "pw", 60, 3), 120);
  for (Node& n : nodes_) EXPECT_EQ(Balance(n, "carol"), "OK\r\nCredits=880\r\n");
  // Credits added on one node while the other charges are not lost either.
  std::thread adder([&] {
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(Provision(nodes_[0], "AdminAction=Modify&Name=carol&CreditsToAdd=5").rfind("OK", 0),
                0u);
  });
  EXPECT_EQ(SubmitEverywhere("carol", "pw", 10, 2), 20);
  adder.join();
  EXPECT_EQ(Balance(nodes_[0], "carol"), "OK\r\nCredits=910\r\n");
}

// While the database is away a node cannot know what another node spent:
// an account with a balance is refused, one without a balance or limit is
// served, and the gateway says why it refused.
TEST_F(SharedAccountsTest, WithTheDatabaseAwayAnAccountWithABalanceIsRefused) {
  local_accounts_.emplace_back("dave", "pw");
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(Provision(nodes_[0], "AdminAction=Modify&Name=carol&CreditsToAdd=10"),
            "OK\r\nCredits=10\r\n");
  for (Node& n : nodes_) {
    ASSERT_TRUE(Submit(n, "carol", "pw", 1));
    ASSERT_TRUE(Submit(n, "dave", "pw", 1));
  }
  ASSERT_TRUE(db_->Stop());
  for (Node& n : nodes_) {
    HttpAnswer a = Get(n.web_port, "/?PhoneNumber=447700900999&Text=x",
                       "Authorization: Basic " + Base64("carol:pw") + "\r\n");
    EXPECT_NE(a.text.find("Account carol:  the account database cannot be reached"),
              std::string::npos)
        << a.text;
    EXPECT_TRUE(Submit(n, "dave", "pw", 2));
    // Its balance is unknown, not absent.
    EXPECT_EQ(Balance(n, "carol"), "ERROR\r\nThe account database cannot be reached\r\n");
  }
  ASSERT_TRUE(db_->Restart());
  EXPECT_TRUE(WaitUntil([&] { return Submit(nodes_[1], "carol", "pw", 3); }, 30000));
  // The other node asks again once its pause after the failures has passed.
  std::string balance;
  EXPECT_TRUE(WaitUntil(
      [&] {
        balance = Balance(nodes_[0], "carol");
        return balance.rfind("ERROR\r\nThe account database", 0) != 0;
      },
      30000));
  EXPECT_EQ(balance, "OK\r\nCredits=7\r\n");
}

// "SQLStoreOfflineAllowance": each node accepts that many of an account's
// messages while the database is away, and charges them once it is back.
TEST_F(SharedAccountsTest, AnOfflineAllowanceIsChargedWhenTheDatabaseIsBack) {
  main_extra_ = "SQLStoreOfflineAllowance=3\r\n";
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  ASSERT_EQ(Provision(nodes_[0], "AdminAction=Modify&Name=carol&CreditsToAdd=10"),
            "OK\r\nCredits=10\r\n");
  ASSERT_TRUE(db_->Stop());
  EXPECT_EQ(SubmitEverywhere("carol", "pw", 5), 6);  // three on each node
  ASSERT_TRUE(db_->Restart());
  EXPECT_TRUE(
      WaitUntil([&] { return Balance(nodes_[1], "carol") == "OK\r\nCredits=4\r\n"; }, 30000))
      << Balance(nodes_[1], "carol");
  // The allowance starts afresh; the balance left still holds.
  EXPECT_EQ(SubmitEverywhere("carol", "pw", 3), 4);
}

}  // namespace
}  // namespace kel::testing
