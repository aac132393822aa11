// relaysvc's web server and send interface over real sockets: submissions
// and the files they produce, parameter precedence, login, address
// restrictions, the TLS redirect, segmentation and codings, quotas and
// credits, bulk jobs, local delivery, and bad input.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/status_block.h"
#include "tests/http/http_client.h"
#include "tests/support/accounts.h"
#include "tests/support/loopback_clients.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace kel::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr int kStartMs = 20000;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files under dir (recursively) whose name ends with ext (case-insensitive).
std::vector<std::string> FilesUnder(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!stdfs::exists(dir, ec)) return out;
  for (auto& e : stdfs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    if (name.size() >= ext.size() &&
        strcasecmp(name.c_str() + name.size() - ext.size(), ext.c_str()) == 0)
      out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Key(const std::string& content, const std::string& key) {
  std::smatch m;
  std::regex re("(^|\n)" + key + "=([^\r\n]*)");
  return std::regex_search(content, m, re) ? m[2].str() : std::string("<absent>");
}

class HttpServiceTest : public ::testing::Test {
 protected:
  void Start(const std::string& extra = "", const std::string& files_setup = "") {
    (void)files_setup;
    port_ = reserved_port_.port();
    svc_ = std::make_unique<ServiceProcess>(dir_.path());
    svc_->WriteFile("RELAYCFG.INI",
                    "[RELAYCFG]\r\nWebPort=" + std::to_string(port_) + "\r\n" + extra);
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(WaitUntil([&] { return StatusBlockByte(svc_->home(), StatusBlock::kWebUp) == 1; },
                          kStartMs))
        << svc_->Output();
    ASSERT_TRUE(WaitUntil([&] { return Get(port_, "/x").connected; }, kStartMs));
  }
  void TearDown() override {
    if (svc_ && svc_->Running()) {
      // The shutdown order itself is the lifecycle test's subject.
      svc_->Signal(SIGTERM);
      svc_->WaitExit(kStartMs);
    }
  }
  std::vector<std::string> QueueFiles() { return FilesUnder(dir_.path() + "Q", ".req"); }
  std::string home() const { return dir_.path(); }

  TempDir dir_;
  ReservedTcpPort reserved_port_;
  uint16_t port_ = 0;
  std::unique_ptr<ServiceProcess> svc_;
};

TEST_F(HttpServiceTest, GetPostAndMultipartWriteOneFilePerRecipient) {
  Start("SeparateUserQueues=No\r\n");
  HttpAnswer get = Get(port_, "/?PhoneNumber=4477001,4477002&Text=Hello%20there&Sender=Kel");
  ASSERT_EQ(get.status(), 200) << get.text;
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files) {
    std::string c = Slurp(f);
    EXPECT_EQ(c.rfind("[SMS]\r\n", 0), 0u) << c;
    EXPECT_EQ(Key(c, "Data"), "Hello there");
    EXPECT_EQ(Key(c, "Sender"), "Kel");
    EXPECT_EQ(Key(c, "SubmittedBy"), "127.0.0.1");
    std::string id = stdfs::path(f).stem().string();
    // The result page lists every message id with its recipient.
    EXPECT_NE(get.text.find("MessageID=" + id + ", Recipient=" + Key(c, "PhoneNumber")),
              std::string::npos)
        << get.text;
  }
  HttpAnswer post = PostForm(port_, "/", "PhoneNumber=4477003&Text=Posted+text&pid=41&dcs=F0");
  ASSERT_EQ(post.status(), 200) << post.text;
  std::string mp_body =
      "--BnD\r\nContent-Disposition: form-data; name=\"PhoneNumber\"\r\n\r\n4477004\r\n"
      "--BnD\r\nContent-Disposition: form-data; name=\"Text\"\r\n\r\nMulti & part?\r\n"
      "--BnD--\r\n";
  HttpAnswer mp = Exchange(port_,
                           "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; "
                           "boundary=BnD\r\nContent-Length: " +
                               std::to_string(mp_body.size()) + "\r\n\r\n" + mp_body);
  ASSERT_EQ(mp.status(), 200) << mp.text;
  files = QueueFiles();
  ASSERT_EQ(files.size(), 4u);
  std::map<std::string, std::string> by_number;
  for (const std::string& f : files) {
    std::string c = Slurp(f);
    by_number[Key(c, "PhoneNumber")] = c;
  }
  EXPECT_EQ(Key(by_number["4477003"], "Data"), "Posted text");
  EXPECT_EQ(Key(by_number["4477003"], "pid"), "41");
  EXPECT_EQ(Key(by_number["4477003"], "dcs"), "F0");
  EXPECT_EQ(Key(by_number["4477004"], "Data"), "Multi & part?");
  // A request without message parameters gets the menu's send form.
  HttpAnswer menu = Get(port_, "/");
  EXPECT_EQ(menu.status(), 200);
  EXPECT_NE(menu.text.find("name=\"PhoneNumber\""), std::string::npos);
  EXPECT_EQ(menu.text.find("<!@@"), std::string::npos);  // markers are processed
}

// A send-after minute to come puts the message in the delay queue under that
// minute; one already past sends it at once.
TEST_F(HttpServiceTest, DelayUntilWritesToTheDelayQueue) {
  Start("SeparateUserQueues=No\r\n");
  ASSERT_EQ(Get(port_, "/?PhoneNumber=4477001&Text=later&DelayUntil=2035-06-01%2012:30").status(),
            200);
  ASSERT_EQ(Get(port_, "/?PhoneNumber=4477002&Text=now&DelayUntil=2001-06-01%2012:30").status(),
            200);
  std::vector<std::string> delayed = FilesUnder(home() + "Q/DELAYQ/20350601/1230", ".req");
  ASSERT_EQ(delayed.size(), 1u);
  EXPECT_EQ(Key(Slurp(delayed[0]), "PhoneNumber"), "4477001");
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  std::erase(files, delayed[0]);
  EXPECT_EQ(files[0].find("DELAYQ"), std::string::npos) << files[0];
}

TEST_F(HttpServiceTest, DistributionListsExpandWhereverTheyAreNamed) {
  Start("SeparateUserQueues=No\r\n");
  // Before there is any list: the look finds no directory. A directory made
  // afterwards by another program is noticed within a second.
  ASSERT_EQ(Get(port_, "/?PhoneNumber=4400&Text=x").status(), 200);
  stdfs::create_directories(home() + "DLists");
  std::ofstream(home() + "DLists/team.TXT") << "4471 - Ann\r\n4472\r\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The second "team" comes after enough plain numbers that the list
  // directory's names are read instead of opening each entry.
  ASSERT_EQ(Get(port_, "/?PhoneNumber=team,4401,4402,4403,4404,4405,team&Text=x").status(), 200);
  // A name that is no list (list names are case-sensitive) is no number
  // either: the request is refused rather than sent to the rest.
  for (const char* name : {"ghost", "Team"}) {
    HttpAnswer a = Get(port_, "/?PhoneNumber=team,4406," + std::string(name) + "&Text=x");
    EXPECT_EQ(a.status(), 400) << name;
    EXPECT_NE(a.text.find("Invalid format for telephone number. " + std::string(name) +
                          " is neither a number nor a distribution list."),
              std::string::npos)
        << a.text;
  }
  std::multiset<std::string> numbers;
  for (const std::string& f : QueueFiles()) numbers.insert(Key(Slurp(f), "PhoneNumber"));
  EXPECT_EQ(numbers, (std::multiset<std::string>{"4400", "4401", "4402", "4403", "4404", "4405",
                                                 "4471", "4471", "4472", "4472"}));
}

TEST_F(HttpServiceTest, QueryWinsAndQuestionMarksNeedEscaping) {
  Start("SeparateUserQueues=No\r\n");
  ASSERT_EQ(PostForm(port_, "/?PhoneNumber=111&Text=a?b", "PhoneNumber=222&Text=body").status(),
            200);
  ASSERT_EQ(Get(port_, "/?PhoneNumber=333&Text=a%3Fb").status(), 200);
  std::map<std::string, std::string> data;
  for (const std::string& f : QueueFiles()) {
    std::string c = Slurp(f);
    data[Key(c, "PhoneNumber")] = Key(c, "Data");
  }
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data["111"], "a");  // the query value, cut at the literal '?'
  EXPECT_EQ(data["333"], "a?b");
}

TEST_F(HttpServiceTest, WebLoginGoodBadMissingAndGrowingDelay) {
  AddUser(home(), "alice", "Secret1");
  Start("WebAuth=Yes\r\nLocalSystemPassword=local-9\r\n");
  svc_->WriteFile("MMSC.INI", "[MMSC]\r\nHostName=gw.test\r\n");
  HttpAnswer missing = Get(port_, "/?PhoneNumber=1&Text=x");
  EXPECT_EQ(missing.status(), 401);
  EXPECT_NE(missing.text.find("WWW-Authenticate: Basic realm=\""), std::string::npos);
  auto auth = [](const std::string& u, const std::string& p) {
    return "Authorization: Basic " + Base64(u + ":" + p) + "\r\n";
  };
  // The file is in the user's sub-queue and names the user.
  HttpAnswer good = Get(port_, "/?PhoneNumber=4477&Text=hi", auth("alice", "Secret1"));
  ASSERT_EQ(good.status(), 200) << good.text;
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("/Q/alice/"), std::string::npos) << files[0];
  EXPECT_EQ(Key(Slurp(files[0]), "SubmitUser"), "alice");
  // Parameters work as credentials too.
  EXPECT_EQ(Get(port_, "/?User=alice&Password=Secret1&PhoneNumber=4478&Text=hi").status(), 200);
  // Failed logins with a user name from one address wait 1, 2, 3 ... seconds.
  auto timed = [&](const std::string& headers) {
    auto t0 = std::chrono::steady_clock::now();
    HttpAnswer a = Get(port_, "/?PhoneNumber=1&Text=x", headers);
    EXPECT_EQ(a.status(), 401);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double first = timed(auth("alice", "SECRET1"));  // letter case counts
  double second = timed(auth("alice", "wrong"));
  double third = timed(auth("nobody", "x"));
  EXPECT_GE(first, 0.9);
  EXPECT_GE(second, 1.9);
  EXPECT_GE(third, 2.9);
  EXPECT_LT(timed(""), 0.9);  // no user name: at once, not counted
  // A success in between gains a guesser nothing: its address's count goes on.
  EXPECT_EQ(Get(port_, "/?PhoneNumber=4479&Text=hi", auth("alice", "Secret1")).status(), 200);
  EXPECT_GE(timed(auth("alice", "bad")), 3.9);
  // The local-system login has no built-in password: it works only with the
  // operator's, and only from this host.
  EXPECT_EQ(Get(port_, "/?PhoneNumber=4480&Text=hi", auth("localsystem", "qzvk")).status(), 401);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=4480&Text=hi", auth("localsystem", "local-9")).status(), 200);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=4480&Text=hi", auth("localsystem", "LOCAL-9")).status(), 401);
  // A clean shutdown closes the account database: no write-ahead log is left.
  svc_->Signal(SIGTERM);
  ASSERT_EQ(svc_->WaitExit(kStartMs), 0);
  EXPECT_TRUE(svc_->FileExists("USERS.DB"));
  EXPECT_FALSE(svc_->FileExists("USERS.DB-wal"));
  EXPECT_FALSE(svc_->FileExists("USERS.DB-shm"));
}

TEST_F(HttpServiceTest, LocalSystemLoginIsOffWithoutAConfiguredPassword) {
  Start("WebAuth=Yes\r\n");
  auto auth = [](const std::string& u, const std::string& p) {
    return "Authorization: Basic " + Base64(u + ":" + p) + "\r\n";
  };
  EXPECT_EQ(Get(port_, "/?PhoneNumber=1&Text=hi", auth("localsystem", "QZVK")).status(), 401);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=1&Text=hi", auth("localsystem", "")).status(), 401);
  EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(HttpServiceTest, AllowedAndBlockedPatterns) {
  TempDir other;
  Start("SeparateUserQueues=No\r\n");
  svc_->Signal(SIGTERM);
  ASSERT_NE(svc_->WaitExit(kStartMs), -1);
  svc_->WriteFile("RELAYCFG.INI",
                  "[IPRestrictions]\r\nAllowed1=127.0.0.3\r\nAllowed2=192.168.*.*\r\n"
                  "Blocked1=127.0.0.4\r\n");
  ASSERT_TRUE(svc_->Start());
  ASSERT_TRUE(WaitUntil([&] { return Get(port_, "/x").connected; }, kStartMs));
  auto from = [&](const std::string& source) {
    return Exchange(port_, "GET /?PhoneNumber=1&Text=x HTTP/1.0\r\n\r\n", 20000, source);
  };
  HttpAnswer refused = from("127.0.0.2");
  EXPECT_EQ(refused.status(), 403);
  EXPECT_NE(refused.text.find("ERROR:  Connection not allowed from 127.0.0.2."), std::string::npos);
  EXPECT_EQ(from("127.0.0.3").status(), 200);
  EXPECT_EQ(from("127.0.0.4").status(), 403);  // blocked
  EXPECT_EQ(from("127.0.0.1").status(), 200);  // always allowed
  EXPECT_NE(svc_->Output().find("Connection not allowed from 127.0.0.2..."), std::string::npos);
  (void)other;
}

TEST_F(HttpServiceTest, LongTextBecomesSegmentsAndCodingsFollowTheText) {
  Start("SeparateUserQueues=No\r\n");
  std::string text(200, 'x');
  ASSERT_EQ(Get(port_, "/?PhoneNumber=4477&Text=" + text).status(), 200);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> numbers;
  for (const std::string& f : files) {
    std::string name = stdfs::path(f).filename().string();
    EXPECT_EQ(name.rfind("SAR-4477-", 0), 0u) << name;
    std::string c = Slurp(f);
    std::string udh = Key(c, "UDH");
    ASSERT_EQ(udh.size(), 12u) << c;
    EXPECT_EQ(udh.substr(0, 6), "050003");
    EXPECT_EQ(udh.substr(8, 2), "02");
    numbers.insert(udh.substr(10, 2));
    EXPECT_EQ(Key(c, "Binary"), "1");
  }
  EXPECT_EQ(numbers, (std::set<std::string>{"01", "02"}));
  for (const std::string& f : files) stdfs::remove(f);
  // The euro sign is in the GSM alphabet: text as it is. Cyrillic needs UCS-2.
  ASSERT_EQ(Get(port_, "/?PhoneNumber=1001&Text=5%E2%82%AC").status(), 200);
  ASSERT_EQ(Get(port_, "/?PhoneNumber=1002&Text=%D0%96%D0%B8").status(), 200);
  // The same Cyrillic text sent in ISO-8859-5.
  ASSERT_EQ(Get(port_, "/?PhoneNumber=1003&Text=%B6%D8&charset=iso-8859-5").status(), 200);
  std::map<std::string, std::string> by_number;
  for (const std::string& f : QueueFiles()) {
    std::string c = Slurp(f);
    by_number[Key(c, "PhoneNumber")] = c;
  }
  EXPECT_EQ(Key(by_number["1001"], "Data"), "5\xE2\x82\xAC");
  EXPECT_EQ(Key(by_number["1001"], "Binary"), "<absent>");
  for (const char* n : {"1002", "1003"}) {
    EXPECT_EQ(Key(by_number[n], "Data"), "04160438") << by_number[n];
    EXPECT_EQ(Key(by_number[n], "dcs"), "08");
    EXPECT_EQ(Key(by_number[n], "Binary"), "1");
  }
}

TEST_F(HttpServiceTest, QuotaAndCreditRefusalsWriteNothing) {
  AddUser(home(), "bob", "pw");
  Start("WebAuth=Yes\r\nDefaultMsgLimitPerDay=3\r\nDefaultMsgLimitPerMonth=100\r\n");
  std::string auth = "Authorization: Basic " + Base64("bob:pw") + "\r\n";
  HttpAnswer over = Get(port_, "/?PhoneNumber=1,2,3,4&Text=x", auth);
  EXPECT_EQ(over.status(), 403);
  EXPECT_NE(over.text.find("Account bob:  message quota exceeded.  Account can send no more than "
                           "3 messages per day."),
            std::string::npos)
      << over.text;
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_TRUE(stdfs::exists(home() + "USERS/bob/QUOTA.ERR"));
  // With a credit record: a balance of 2 refuses 3 recipients (the day limit
  // would allow them) and accepts 2, leaving 0 and counting 2 for today.
  std::string balance("\x02\x00\x00\x00", 4);
  std::ofstream(home() + "USERS/bob/SMS.CTR", std::ios::binary) << balance;
  HttpAnswer credit = Get(port_, "/?PhoneNumber=1,2,3&Text=x", auth);
  EXPECT_EQ(credit.status(), 403);
  EXPECT_NE(credit.text.find("Account bob:  credit limit exceeded."), std::string::npos)
      << credit.text;
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(Get(port_, "/?PhoneNumber=1,2&Text=x", auth).status(), 200);
  EXPECT_EQ(QueueFiles().size(), 2u);
  std::string left = Slurp(home() + "USERS/bob/SMS.CTR");
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0], 0);
  std::string quota = Slurp(FilesUnder(home() + "USERS/bob", ".QTA").at(0));
  EXPECT_EQ(quota.size(), 1464u);
  // One more is over the day limit of 3 now.
  EXPECT_EQ(Get(port_, "/?PhoneNumber=1,2&Text=x", auth).status(), 403);
  // The menu shows the balance to the user.
  HttpAnswer menu = Get(port_, "/", auth);
  EXPECT_NE(menu.text.find("Available credits: 0"), std::string::npos) << menu.text;
}

TEST_F(HttpServiceTest, BulkJobAndLocalDelivery) {
  Start("SeparateUserQueues=No\r\nMaxQDirEntries=2\r\nMessageIDPrefix=KX\r\n");
  // The job waits for a later minute, so the bulk thread (once a second)
  // leaves its blocks in place while they are looked at.
  HttpAnswer bulk =
      Get(port_, "/?PhoneNumber=1,2,3,4,5&Text=bulk&SMSCRoute=&DelayUntil=2035-06-01%2012:30");
  ASSERT_EQ(bulk.status(), 200) << bulk.text;
  std::vector<std::string> m1 = FilesUnder(home() + "BULKQ", "M1.REQ");
  ASSERT_EQ(m1.size(), 1u);
  std::string job = stdfs::path(m1[0]).parent_path().string() + "/";
  EXPECT_EQ(stdfs::path(job).parent_path().filename().string().rfind("KX", 0), 0u);
  EXPECT_EQ(Key(Slurp(m1[0]), "Data"), "bulk");
  EXPECT_EQ(Key(Slurp(m1[0]), "PhoneNumber"), "<absent>");
  std::vector<std::string> blocks = FilesUnder(job, ".BLK");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_FALSE(stdfs::exists(job + "BUILD.LCK"));
  std::string first = Slurp(blocks[0]);
  EXPECT_TRUE(
      std::regex_search(first, std::regex("^KX[0-9A-F]{8}\\.req=1\r\nKX[0-9A-F]{8}\\.req=2\r\n$")))
      << first;
  EXPECT_EQ(std::count(bulk.text.begin(), bulk.text.end(), '\n') > 5, true);
  EXPECT_NE(bulk.text.find("Recipient=5"), std::string::npos);
  EXPECT_TRUE(QueueFiles().empty());
  // Local delivery writes an inbound file.
  ASSERT_EQ(Get(port_, "/?PhoneNumber=77&Text=local&InboundMessage=Yes").status(), 200);
  std::vector<std::string> in = FilesUnder(home() + "SMS-IN", ".in");
  ASSERT_EQ(in.size(), 1u);
  std::string c = Slurp(in[0]);
  EXPECT_EQ(c.rfind("[SMS-IN]\r\n", 0), 0u);
  EXPECT_EQ(Key(c, "RouteToLocalUser"), "~SMSIN");
  EXPECT_EQ(Key(c, "PhoneNumber"), "77");
}

TEST_F(HttpServiceTest, ValidationErrors) {
  Start(
      "SeparateUserQueues=No\r\nModem1=SMPP - 10.0.0.1:2775\r\n[SMPP - "
      "10.0.0.1:2775]\r\nRouteName=main\r\n");
  struct Case {
    std::string query;
    std::string message;
  };
  const Case cases[] = {
      {"PhoneNumber=abc&Text=x", "Invalid format for telephone number."},
      {"PhoneNumber=1&Text=x&SMSCRoute=nowhere", "Unknown smscRoute=nowhere"},
      {"PhoneNumber=1&Text=x&UDH=0G",
       "Invalid format for UDH (hexadecimal digit characters only)."},
      {"PhoneNumber=1&Data=01G2",
       "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
       "characters only)."},
      {"PhoneNumber=1&Text=x&MMSText=a", "Message content not supported by this gateway: MMS"},
      // Requests that name no recipient: nothing can be sent, so no form.
      {"to=447700900001&text=hi", "No recipient given: PhoneNumber (or Phone) is missing."},
      {"Text=hi", "No recipient given: PhoneNumber (or Phone) is missing."},
      {"User=x&Text=hi", "No recipient given: PhoneNumber (or Phone) is missing."},
      // Entries that are clearly not numbers, or too long for an address.
      {"PhoneNumber=4477a&Text=x",
       "Invalid format for telephone number. 4477a is neither a number nor a distribution list."},
      {"PhoneNumber=4477001,tel:4477002&Text=x",
       "Invalid format for telephone number. tel:4477002 is neither a number nor a distribution "
       "list."},
      {"PhoneNumber=" + std::string(35, '4') + "&Text=x",
       "Invalid format for telephone number. " + std::string(35, '4') +
           " has 35 digits; a number has at most 20."},
      {"PhoneNumber=1&Text=x&Sender=" + std::string(22, 'K'),
       "Invalid format for Sender: " + std::string(22, 'K') +
           " has 22 characters; an alphanumeric sender has at most 11."},
      {"PhoneNumber=1&Text=x&Sender=%2B" + std::string(21, '9'),
       "Invalid format for Sender: +" + std::string(21, '9') +
           " has 21 digits; a numeric sender has at most 20."},
      {"PhoneNumber=1&Text=x&DelayUntil=tomorrow",
       "Invalid format for DelayUntil (year, month, day, hour and minute expected, such as "
       "2030-12-31 18:30): tomorrow"},
      {"PhoneNumber=1&Text=x&DelayUntil=2030-13-01%2010:00",
       "Invalid format for DelayUntil (year, month, day, hour and minute expected, such as "
       "2030-12-31 18:30): 2030-13-01 10:00"},
  };
  for (const Case& c : cases) {
    HttpAnswer a = Get(port_, "/?" + c.query);
    EXPECT_EQ(a.status(), 400) << c.query;
    EXPECT_NE(a.text.find(c.message), std::string::npos) << a.text;
    // A browser gets the same page with 200.
    EXPECT_EQ(Get(port_, "/?" + c.query, "User-Agent: Mozilla/5.0\r\n").status(), 200);
  }
  EXPECT_TRUE(QueueFiles().empty());
  EXPECT_EQ(Get(port_, "/?PhoneNumber=1&Text=x&SMSCRoute=MAIN").status(), 200);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=2&Data=0102").status(), 200);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=3:5000&Text=hello").status(), 200);
  std::map<std::string, std::string> by_number;
  for (const std::string& f : QueueFiles()) by_number[Key(Slurp(f), "PhoneNumber")] = Slurp(f);
  EXPECT_EQ(Key(by_number["1"], "SMSCRoute"), "MAIN");
  EXPECT_EQ(Key(by_number["2"], "Data"), "0102");
  EXPECT_EQ(Key(by_number["2"], "Binary"), "1");
  EXPECT_EQ(Key(by_number["3"], "UDH"), "06050413880000");
  EXPECT_EQ(Key(by_number["3"], "Data"), "E8329BFD06");
  // What the recipient and sender rules keep: IPv4 recipients, '+', dashes,
  // brackets and ':port' normalised away, 20-digit numbers, 11-character
  // alphanumeric and 20-digit numeric senders, a zero year meaning no delay.
  struct Kept {
    std::string query;
    std::string recipient;
    std::string sender;
  };
  const Kept kept[] = {
      {"PhoneNumber=10.1.2.3&Text=x", "10.1.2.3", "<absent>"},
      {"PhoneNumber=%2B44-(0)77-0090:9200&Text=x", "+440770090", "<absent>"},
      {"PhoneNumber=" + std::string(20, '5') + "&Text=x&Sender=KelGateway1", std::string(20, '5'),
       "KelGateway1"},
      {"PhoneNumber=6&Text=x&Sender=" + std::string(20, '7') + "&DelayUntil=0", "6",
       std::string(20, '7')},
  };
  for (const Kept& k : kept) {
    HttpAnswer a = Get(port_, "/?" + k.query);
    EXPECT_EQ(a.status(), 200) << k.query << a.text;
  }
  by_number.clear();
  for (const std::string& f : QueueFiles()) by_number[Key(Slurp(f), "PhoneNumber")] = Slurp(f);
  for (const Kept& k : kept) {
    ASSERT_TRUE(by_number.count(k.recipient)) << k.query;
    EXPECT_EQ(Key(by_number[k.recipient], "Sender"), k.sender) << k.query;
  }
  // Only a request without parameters (or with credentials alone) gets the
  // send form.
  for (const char* path : {"/", "/default.htm", "/?User=x&Password=y"}) {
    HttpAnswer a = Get(port_, path);
    EXPECT_EQ(a.status(), 200) << path;
    EXPECT_NE(a.text.find("name=\"PhoneNumber\""), std::string::npos) << path << a.text;
  }
}

TEST_F(HttpServiceTest, BadInputGetsClearAnswersAndMemoryStaysBounded) {
  Start("SeparateUserQueues=No\r\nWebMaxConnections=64\r\nWebMaxRequestSize=1048576\r\n");
  svc_->WriteFile("secret.txt", "TOPSECRET");
  // Path traversal in every encoding never leaves html/.
  for (const char* path : {"/../secret.txt", "/..%2fsecret.txt", "/%2e%2e/%2e%2e/secret.txt",
                           "/..%5c..%5csecret.txt", "/....//secret.txt", "/%252e%252e/secret.txt",
                           "/..\\secret.txt", "/%00/../secret.txt", "//etc/passwd"}) {
    HttpAnswer a = Get(port_, path);
    EXPECT_EQ(a.text.find("TOPSECRET"), std::string::npos) << path;
    EXPECT_EQ(a.text.find("root:"), std::string::npos) << path;
    EXPECT_TRUE(a.status() == 200 || a.status() == 404) << path << a.text;
  }
  // NUL bytes, a '%' at the end of a value, a truncated multipart body.
  std::string nul("GET /?PhoneNumber=5&Text=a\0b HTTP/1.0\r\n\r\n", 42);
  EXPECT_EQ(Exchange(port_, nul).status(), 200);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=6&Text=100%").status(), 200);
  std::string cut =
      "--Q\r\nContent-Disposition: form-data; name=\"PhoneNumber\"\r\n\r\n7\r\n--Q\r\nCont";
  HttpAnswer mp = Exchange(port_,
                           "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=Q\r\n"
                           "Content-Length: " +
                               std::to_string(cut.size()) + "\r\n\r\n" + cut);
  EXPECT_EQ(mp.status(), 200) << mp.text;
  // A body that stops short of its Content-length gets no answer.
  HttpAnswer shorter = Exchange(port_, "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc", 1500);
  EXPECT_TRUE(shorter.text.empty());
  std::map<std::string, std::string> data;
  for (const std::string& f : QueueFiles())
    data[Key(Slurp(f), "PhoneNumber")] = Key(Slurp(f), "Data");
  EXPECT_EQ(data["5"], "a");  // the NUL became a blank, which ends a query value
  EXPECT_EQ(data["6"], "100%");
  EXPECT_EQ(data["7"], "");
  // A 100 MB body is refused with 413 (or the connection is reset).
  std::string huge =
      "POST / HTTP/1.0\r\nContent-Length: 104857600\r\n\r\n" + std::string(104857600, 'a');
  HttpAnswer big = Exchange(port_, huge, 60000);
  EXPECT_TRUE(big.text.empty() || big.status() == 413) << big.text.substr(0, 200);
  // 2,000 idle connections: at most 64 are served, the rest answered 503.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      idle.push_back(fd);
    } else {
      close(fd);
    }
  }
  EXPECT_GE(idle.size(), 1000u);
  HttpAnswer busy = Get(port_, "/?PhoneNumber=8&Text=x");
  EXPECT_TRUE(busy.status() == 503 || busy.text.empty()) << busy.text;
  std::string status = Slurp("/proc/" + std::to_string(svc_->pid()) + "/status");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(status, m, std::regex("VmHWM:\\s+(\\d+) kB")));
  long peak_kb = std::stol(m[1].str());
  std::printf("relaysvc peak RSS after 2000 idle connections and a 100 MB body: %ld kB\n", peak_kb);
  EXPECT_LT(peak_kb, 256 * 1024);
  for (int fd : idle) close(fd);
  EXPECT_TRUE(
      WaitUntil([&] { return Get(port_, "/?PhoneNumber=9&Text=back").status() == 200; }, 30000));
  EXPECT_TRUE(svc_->Running());
}

TEST_F(HttpServiceTest, SlowLingeringAndFailingClientsCannotHoldTheWebPort) {
  AddUser(home(), "alice", "Secret1");
  Start(
      "SeparateUserQueues=No\r\nWebAuth=Yes\r\nWebMaxConnections=16\r\n"
      "WebMaxConnectionsPerAddress=8\r\nWebRequestTimeout=3\r\n");
  RaiseDescriptorLimit();
  const std::string good = "Authorization: Basic " + Base64("alice:Secret1") + "\r\n";
  auto normal = [&](const char* after) {
    auto t0 = std::chrono::steady_clock::now();
    HttpAnswer a = Get(port_, "/?PhoneNumber=1&Text=x", good);
    std::printf("normal request after %s: %d in %.3f s\n", after, a.status(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return a.status();
  };
  // 300 clients from one address send one byte and stop: the address gets 8
  // connections, the others are answered 503 at once, a normal client is served.
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    int fd = ConnectFrom(port_, "127.0.0.2");
    if (fd < 0) continue;
    send(fd, "G", 1, MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  ASSERT_GE(slow.size(), 290u);
  EXPECT_EQ(normal("300 slow clients"), 200);
  std::vector<int> held;
  size_t refused_503 = 0;
  for (int fd : slow) {
    std::string got = Pending(fd);
    if (got.empty()) {
      held.push_back(fd);
    } else {
      refused_503 += got.rfind("HTTP/1.0 503", 0) == 0;
      close(fd);
    }
  }
  EXPECT_LE(held.size(), 8u);
  EXPECT_GE(refused_503, 250u);
  // The held ones trickle a byte every 250 ms: the total deadline (3 s) ends
  // them all the same, where the idle timer alone would wait for ever.
  for (int round = 0; round < 40 && !held.empty(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    for (size_t i = 0; i < held.size();) {
      send(held[i], "E", 1, MSG_NOSIGNAL);
      if (Pending(held[i]).empty()) {
        ++i;
      } else {
        close(held[i]);
        held.erase(held.begin() + static_cast<long>(i));
      }
    }
  }
  EXPECT_TRUE(held.empty()) << held.size() << " trickling connections still open after 10 s";
  for (int fd : held) close(fd);
  // 40 callers from 40 addresses take their answer and keep the socket open:
  // the close drain holds no slot.
  std::vector<int> lingering;
  for (int i = 1; i <= 40; ++i) {
    int fd = ConnectFrom(port_, Loopback(1, i));
    ASSERT_GE(fd, 0);
    std::string request = "GET /x HTTP/1.0\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    lingering.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int fd : lingering) {
          char c;
          if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
        }
        return true;
      },
      10000));
  EXPECT_EQ(normal("40 lingering clients"), 200);
  // 40 wrong passwords from 40 addresses at once: their growing delays hold
  // no slot either.
  std::vector<int> failing;
  const std::string bad = "GET /?PhoneNumber=1&Text=x HTTP/1.0\r\nAuthorization: Basic " +
                          Base64("alice:wrong") + "\r\n\r\n";
  auto burst = std::chrono::steady_clock::now();
  for (int i = 1; i <= 40; ++i) {
    int fd = ConnectFrom(port_, Loopback(2, i));
    ASSERT_GE(fd, 0);
    send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
    failing.push_back(fd);
  }
  // A slot frees as soon as a failing request's password check is done. Were
  // the delays (1 s and more) holding slots, none would free within 1 s.
  int status = 0;
  while (status != 200 &&
         std::chrono::steady_clock::now() - burst < std::chrono::milliseconds(950)) {
    status = normal("40 failed logins");
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  // The delayed answers still come: the first after about a second.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int fd : failing) {
          char head[16] = "";
          if (recv(fd, head, 12, MSG_PEEK | MSG_DONTWAIT) == 12 &&
              std::string(head, 12) == "HTTP/1.0 401")
            return true;
        }
        return false;
      },
      5000));
  for (int fd : lingering) close(fd);
  for (int fd : failing) close(fd);
}

// Connections still being read take none of the "WebMaxConnections" slots:
// 300 slow clients from ten addresses (30 each, under the per-address limit)
// leave a normal client answered at once, and the header deadline ends them.
TEST_F(HttpServiceTest, SlowClientsFromManyAddressesLeaveTheSlotsToRequestsReadWhole) {
  RaiseDescriptorLimit();
  Start("SeparateUserQueues=No\r\n");
  std::vector<int> slow;
  for (int address = 1; address <= 10; ++address) {
    for (int i = 0; i < 30; ++i) {
      int fd = ConnectFrom(port_, Loopback(3, address));
      if (fd < 0) continue;
      send(fd, "GET /", 5, MSG_NOSIGNAL);
      slow.push_back(fd);
    }
  }
  ASSERT_EQ(slow.size(), 300u);
  // The normal client is accepted after all of them (the backlog is in order).
  auto t0 = std::chrono::steady_clock::now();
  HttpAnswer a = Get(port_, "/?PhoneNumber=1&Text=x");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("normal request beside 300 slow clients: %d in %.3f s\n", a.status(), took);
  EXPECT_EQ(a.status(), 200) << a.text;
  size_t refused = 0;
  for (int fd : slow) refused += !Pending(fd).empty();
  EXPECT_EQ(refused, 0u);
  // Headers that have not come within 10 s end the connection (the request
  // deadline, 120 s, would hold them far longer).
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (int fd : slow)
          if (Pending(fd).empty()) return false;
        return true;
      },
      20000));
  for (int fd : slow) close(fd);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=2&Text=y").status(), 200);
}

// Answers on a kept connection, split by their Content-Length; what follows
// the last framed answer is returned as the rest.
std::vector<std::string> SplitFramedAnswers(std::string text, std::string* rest) {
  std::vector<std::string> answers;
  for (;;) {
    size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) break;
    std::string head = text.substr(0, head_end + 2);
    size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) break;
    size_t end = head_end + 4 + std::stoul(head.substr(at + 18));
    if (end > text.size()) break;
    answers.push_back(text.substr(0, end));
    text.erase(0, end);
  }
  *rest = text;
  return answers;
}

TEST_F(HttpServiceTest, KeptConnectionsCarrySeveralRequestsUntilCloseOrIdle) {
  Start("SeparateUserQueues=No\r\n");
  // Three requests sent at once: two ask to keep the connection (HTTP/1.1,
  // and HTTP/1.0 with a form body), the last asks to close it.
  const std::string form = "PhoneNumber=4470002&Text=Second";
  HttpAnswer a =
      Exchange(port_,
               "GET /?PhoneNumber=4470001&Text=First HTTP/1.1\r\nHost: x\r\n\r\n"
               "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n\r\n" + form +
                   "GET /?PhoneNumber=4470003&Text=Third HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string last;
  std::vector<std::string> kept = SplitFramedAnswers(a.text, &last);
  ASSERT_EQ(kept.size(), 2u) << a.text;
  // The status line's version follows the request's.
  EXPECT_EQ(kept[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << kept[0];
  EXPECT_EQ(kept[1].rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << kept[1];
  for (const std::string& answer : kept)
    EXPECT_NE(answer.find("Connection: Keep-Alive\r\n"), std::string::npos) << answer;
  EXPECT_EQ(last.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << last;
  EXPECT_EQ(last.find("Keep-Alive"), std::string::npos) << last;
  std::map<std::string, std::string> data;
  for (const std::string& f : QueueFiles())
    data[Key(Slurp(f), "PhoneNumber")] = Key(Slurp(f), "Data");
  EXPECT_EQ(data["4470001"], "First");
  EXPECT_EQ(data["4470002"], "Second");  // the next request is not read as part of the body
  EXPECT_EQ(data["4470003"], "Third");
  // A kept connection that sends nothing more is closed by the server.
  int fd = ConnectFrom(port_, "127.0.0.1");
  ASSERT_GE(fd, 0);
  std::string one = "GET /x HTTP/1.1\r\n\r\n";
  send(fd, one.data(), one.size(), MSG_NOSIGNAL);
  std::string got;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string more = Pending(fd);
        if (more == "<closed>") return true;
        got += more;
        return false;
      },
      15000));
  EXPECT_EQ(SplitFramedAnswers(got, &last).size(), 1u) << got;
  close(fd);
}

TEST_F(HttpServiceTest, CurlReusesAKeptConnection) {
  Start("SeparateUserQueues=No\r\n");
  std::string base = "'http://127.0.0.1:" + std::to_string(port_) + "/?PhoneNumber=";
  std::string cmd = "curl -sv --max-time 20 -o /dev/null -o /dev/null " + base +
                    "4470011&Text=One' " + base + "4470012&Text=Two' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  size_t answers = 0;
  for (size_t at = 0; (at = out.find("< HTTP/1.1 200 OK", at)) != std::string::npos; ++at)
    ++answers;
  EXPECT_EQ(answers, 2u) << out;
  std::map<std::string, std::string> data;
  for (const std::string& f : QueueFiles())
    data[Key(Slurp(f), "PhoneNumber")] = Key(Slurp(f), "Data");
  EXPECT_EQ(data["4470011"], "One");
  EXPECT_EQ(data["4470012"], "Two");
}

TEST_F(HttpServiceTest, SmppPortConnectionsAreCappedWithoutAThreadEach) {
  uint16_t smpp = HeldTcpPort();
  Start("SMPPPort=" + std::to_string(smpp) +
        "\r\nSMPPMaxConnections=20\r\nSMPPMaxConnectionsPerAddress=10\r\n");
  ASSERT_TRUE(
      svc_->WaitForOutput("SMPP server started on port number " + std::to_string(smpp), kStartMs))
      << svc_->Output();
  RaiseDescriptorLimit();
  int before = ThreadCount(svc_->pid());
  std::vector<int> idle;
  for (int a = 2; a <= 5; ++a) {
    for (int i = 0; i < 150; ++i) {
      int fd = ConnectFrom(smpp, Loopback(0, a));
      if (fd >= 0) idle.push_back(fd);
    }
  }
  EXPECT_GE(idle.size(), 500u);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int after = ThreadCount(svc_->pid());
  size_t open = 0;
  for (int fd : idle) open += Pending(fd).empty();
  std::printf("%zu idle SMPP connections: %zu kept, threads %d -> %d\n", idle.size(), open, before,
              after);
  EXPECT_LE(open, 20u);
  EXPECT_LE(after - before, 30);
  for (int fd : idle) close(fd);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=2&Text=still+serving").status(), 200);
}

TEST_F(HttpServiceTest, PortsOutsideSixteenBitsAreRefusedAtStart) {
  ServiceProcess bad(home());
  bad.WriteFile("RELAYCFG.INI", "[RELAYCFG]\r\nWebPort=88001\r\n");
  ASSERT_TRUE(bad.Start());
  int code = bad.WaitExit(kStartMs);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "still running";
  EXPECT_NE(bad.Output().find("WebPort=88001 is not a port number (0 to 65535)"), std::string::npos)
      << bad.Output();
  // A bad SMPP port leaves the web port working and says so.
  std::remove((home() + "RELAYCFG.INI").c_str());
  Start("SMPPPort=70000\r\n");
  EXPECT_TRUE(svc_->WaitForOutput("SMPPPort=70000 is not a port number (0 to 65535)", kStartMs))
      << svc_->Output();
  EXPECT_EQ(Get(port_, "/?PhoneNumber=3&Text=x").status(), 200);
}

// True when a TCP connection to address:port is accepted.
bool Accepts(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok;
}

TEST_F(HttpServiceTest, StartUpSaysWhatAnOperatorMustKnowAndPortsListenWhereTold) {
  uint16_t smpp = HeldTcpPort();
  std::string web = std::to_string(reserved_port_.port()), smpp_text = std::to_string(smpp);
  Start("WebBindAddress=127.0.0.1\r\nSMPPPort=" + smpp_text +
        "\r\nSMPPServerBindAddress=127.0.0.2\r\n");
  ASSERT_TRUE(svc_->WaitForOutput("Data root: ", kStartMs)) << svc_->Output();
  EXPECT_TRUE(Accepts("127.0.0.1", port_));
  EXPECT_FALSE(Accepts("127.0.0.2", port_));
  EXPECT_TRUE(Accepts("127.0.0.2", smpp));
  EXPECT_FALSE(Accepts("127.0.0.1", smpp));
  struct Config {
    std::string ini;
    std::vector<std::string> lines;
  };
  const Config configs[] = {
      {"",
       {"Web server: listening on 127.0.0.1:" + web +
            "; web login off (WebAuth=No: anyone who reaches the port may send)",
        "Connections: none: messages will wait in the queue",
        "SMPP server: on, listening on 127.0.0.2:" + smpp_text,
        "Administration: off (set AdminUser and AdminPassword, or run relaycfg /SETADMINPASSWORD "
        "name)",
        "Data root: " + home()}},
      // A bind address that is none leaves the SMPP server off and says why.
      {"WebAuth=Yes\r\nAdminUser=admin\r\nAdminPassword=AdminPw1\r\nSMPPPort=" + smpp_text +
           "\r\nSMPPServerBindAddress=nowhere\r\nModem1=SMPP - 127.0.0.1:1\r\n",
       {"Web server: listening on 0.0.0.0:" + web +
            " (all interfaces); web login on (WebAuth=Yes: requests need an account's "
            "credentials)",
        "Connections: 1 configured (SMPP - 127.0.0.1:1)", "SMPP server: off (no SMPPPort open)",
        "SMPPServerBindAddress=nowhere is not an IPv4 address of this host, or port " + smpp_text +
            " is taken there",
        "Administration: on for admin (/ADMIN, /PROVISION)"}},
  };
  for (size_t i = 0; i < std::size(configs); ++i) {
    if (i > 0) {
      svc_->Signal(SIGTERM);
      ASSERT_EQ(svc_->WaitExit(kStartMs), 0);
      // The next start writes its own configuration and output.
      for (const char* file : {"stdout.txt", "RELAYCFG.INI"}) std::remove((home() + file).c_str());
      Start(configs[i].ini);
    }
    ASSERT_TRUE(svc_->WaitForOutput(configs[i].lines.back(), kStartMs)) << svc_->Output();
    for (const std::string& line : configs[i].lines)
      EXPECT_NE(svc_->Output().find(line), std::string::npos) << line << "\n" << svc_->Output();
  }
}

TEST_F(HttpServiceTest, SixtyFourThousandParameterNamesCostLinearTime) {
  Start("SeparateUserQueues=No\r\n");
  std::string body = "PhoneNumber=4477&Text=many+names&";
  for (int i = 0; i < 65536; ++i) body += "SMPPOption_" + std::to_string(i) + "=1&";
  std::string request =
      "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  auto t0 = std::chrono::steady_clock::now();
  HttpAnswer a = Exchange(port_, request, 60000);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%zu-byte POST with 65536 parameter names answered in %.3f s\n", request.size(),
              seconds);
  ASSERT_EQ(a.status(), 200) << a.text.substr(0, 300);
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string options = Key(Slurp(files[0]), "SMPPOptions");
  EXPECT_EQ(options.rfind("SMPPOption_0=1; SMPPOption_1=1; ", 0), 0u) << options;
  EXPECT_LE(options.size(), 499u);
}

TEST_F(HttpServiceTest, HostileValuesStayInTheirPlace) {
  AddUser(home(), "alice", "Secret1");
  Start(
      "SeparateUserQueues=No\r\nDebug=Yes\r\nWebAuth=Yes\r\nEnableBulkQ=No\r\n"
      "WebMaxRecipients=5\r\n");
  const std::string basic = Base64("alice:Secret1");
  const std::string good = "Authorization: Basic " + basic + "\r\n";
  auto multipart = [&](const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& headers) {
    std::string body;
    for (const auto& [name, value] : fields) {
      body += "--BnD\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (name == "upload") body += "; filename=\"" + value + "\"";
      body += "\r\n\r\n" + (name == "upload" ? std::string("UPLOADED") : value) + "\r\n";
    }
    body += "--BnD--\r\n";
    return Exchange(port_, "POST / HTTP/1.0\r\n" + headers +
                               "Content-Type: multipart/form-data; boundary=BnD\r\n"
                               "Content-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // User and Password as form fields log in as they do in a plain form; a
  // text with backslashes arrives as typed.
  HttpAnswer mp = multipart({{"User", "alice"},
                             {"Password", "Secret1"},
                             {"PhoneNumber", "4401"},
                             {"Text", "C:\\new\\rates"},
                             {"upload", "up.txt"}},
                            "");
  ASSERT_EQ(mp.status(), 200) << mp.text;
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Key(Slurp(files[0]), "Data"), "C:\\\\new\\\\rates");
  EXPECT_EQ(Slurp(home() + "TEMP/up.txt"), "UPLOADED");
  // A failed login stores no upload.
  EXPECT_EQ(
      multipart(
          {{"User", "alice"}, {"Password", "nope"}, {"PhoneNumber", "4402"}, {"upload", "bad.txt"}},
          "")
          .status(),
      401);
  EXPECT_FALSE(stdfs::exists(home() + "TEMP/bad.txt"));
  // Credentials never reach the debug log, in any request form.
  EXPECT_EQ(
      multipart({{"PhoneNumber", "4403"}, {"Password", "Secret1"}, {"Text", "hdr"}}, good).status(),
      200);
  // Line breaks cannot forge log lines: a receipt id in the debug log, a
  // text in the account log.
  HttpAnswer receipt =
      Get(port_, "/?ReceiptMessageId=abc%0D%0A00:00:00:000%20[1]%20FORGED:%20%20x", good);
  EXPECT_EQ(receipt.status(), 400) << receipt.text;
  EXPECT_EQ(
      Get(port_, "/?PhoneNumber=4404&Text=one%0D%0A2020-01-01%2000:00:00,FORGED", good).status(),
      200);
  // Only http and https continue links.
  HttpAnswer link =
      Get(port_, "/?PhoneNumber=4405&Text=x&ContinueURL=%01java%09script:alert(1)", good);
  ASSERT_EQ(link.status(), 200);
  EXPECT_EQ(link.text.find("alert(1)"), std::string::npos) << link.text;
  EXPECT_NE(link.text.find("href=\"javascript:history.back()\""), std::string::npos) << link.text;
  // A NUL in a text is refused, not cut.
  HttpAnswer nul = Get(port_, "/?PhoneNumber=4406&Text=a%00b", good);
  EXPECT_EQ(nul.status(), 400);
  EXPECT_NE(nul.text.find("NUL characters are not allowed"), std::string::npos) << nul.text;
  // At most WebMaxRecipients files per request without the bulk queue.
  size_t before = QueueFiles().size();
  HttpAnswer many = Get(port_, "/?PhoneNumber=1,2,3,4,5,6&Text=x", good);
  EXPECT_EQ(many.status(), 400);
  EXPECT_NE(many.text.find("Too many recipients: 6 given, at most 5 per request."),
            std::string::npos)
      << many.text;
  EXPECT_EQ(QueueFiles().size(), before);
  EXPECT_EQ(Get(port_, "/?PhoneNumber=1,2,3,4,5&Text=x", good).status(), 200);
  EXPECT_EQ(QueueFiles().size(), before + 5);

  std::string debug = Slurp(home() + "SMSDEBUG.LOG");
  EXPECT_NE(debug.find("ParseMultipart"), std::string::npos);
  EXPECT_EQ(debug.find("Secret1"), std::string::npos);
  EXPECT_EQ(debug.find(basic), std::string::npos);
  EXPECT_NE(debug.find("Receipt Message id abc\\r\\n00:00:00:000 [1] FORGED"), std::string::npos);
  std::vector<std::string> account_logs = FilesUnder(home() + "USERS/alice", ".log");
  ASSERT_EQ(account_logs.size(), 1u);
  for (const std::string& log : {home() + "SMSDEBUG.LOG", account_logs[0]}) {
    std::istringstream lines(Slurp(log));
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_NE(line.rfind("00:00:00:000 [1] FORGED", 0), 0u) << log;
      EXPECT_NE(line.rfind("2020-01-01 00:00:00,FORGED", 0), 0u) << log;
    }
  }
  EXPECT_NE(Slurp(account_logs[0]).find("Text=one\\r\\n2020-01-01 00:00:00,FORGED"),
            std::string::npos);
}

#ifdef KEL_HAVE_TLSBRIDGE
TEST_F(HttpServiceTest, AdminPathRedirectsToTheTlsPort) {
  ASSERT_EQ(system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + home() +
                    "SSLSERVER.KEY' -out '" + home() +
                    "SSLSERVER.CRT' -subj /CN=localhost -days 2 >/dev/null 2>&1")
                       .c_str()),
            0);
  chmod((home() + "SSLSERVER.KEY").c_str(), 0600);
  ReservedTcpPort reserved_tls_port;
  uint16_t tls_port = reserved_tls_port.port();
  Start("WebPortSSL=" + std::to_string(tls_port) + "\r\n");
  ASSERT_NE(
      svc_->Output().find("SSL Web server started on port number " + std::to_string(tls_port)),
      std::string::npos)
      << svc_->Output();
  HttpAnswer a = Get(port_, "/ADMIN/status", "Host: gw.example:" + std::to_string(port_) + "\r\n");
  EXPECT_EQ(a.status(), 302) << a.text;
  EXPECT_NE(a.text.find("Location: https://gw.example:" + std::to_string(tls_port) + "/ADMIN\r\n"),
            std::string::npos)
      << a.text;
  // Over TLS the request is served (the submission interface answers).
  std::string cmd = "curl -sk 'https://127.0.0.1:" + std::to_string(tls_port) +
                    "/?PhoneNumber=4477&Text=tls' -o /dev/null -w '%{http_code}'";
  FILE* p = popen(cmd.c_str(), "r");
  char code[8] = "";
  if (p) {
    if (!fgets(code, sizeof code, p)) code[0] = '\0';
    pclose(p);
  }
  EXPECT_STREQ(code, "200");
}
#endif

}  // namespace
}  // namespace kel::testing
