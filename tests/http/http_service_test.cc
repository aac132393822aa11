// relaysvc's web server and send interface over real sockets: submissions
// and the files they produce, parameter precedence, login, address
// restrictions, the TLS redirect, segmentation and codings, quotas and
// credits, bulk jobs, local delivery, and bad input.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/status_block.h"
#include "tests/http/http_client.h"
#include "tests/support/accounts.h"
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
    svc_->WriteFile("RELAYCFG.INI", "[RELAYCFG]\r\nWebPort=" + std::to_string(port_) + "\r\n" + extra);
    ASSERT_TRUE(svc_->Start());
    ASSERT_TRUE(WaitUntil(
        [&] { return StatusBlockByte(svc_->home(), StatusBlock::kWebUp) == 1; }, kStartMs))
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
  HttpAnswer mp = Exchange(port_, "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; "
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

TEST_F(HttpServiceTest, QueryWinsAndQuestionMarksNeedEscaping) {
  Start("SeparateUserQueues=No\r\n");
  ASSERT_EQ(PostForm(port_, "/?PhoneNumber=111&Text=a?b", "PhoneNumber=222&Text=body").status(), 200);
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
  Start("WebAuth=Yes\r\n");
  svc_->WriteFile("MMSC.INI", "[MMSC]\r\nHostName=gw.test\r\n");
  HttpAnswer missing = Get(port_, "/?PhoneNumber=1&Text=x");
  EXPECT_EQ(missing.status(), 401);
  EXPECT_NE(missing.text.find("WWW-Authenticate: Basic realm=\""), std::string::npos);
  auto auth = [](const std::string& u, const std::string& p) {
    return "Authorization: Basic " + Base64(u + ":" + p) + "\r\n";
  };
  // A password differing only in letter case is accepted; the file is in the
  // user's sub-queue and names the user.
  HttpAnswer good = Get(port_, "/?PhoneNumber=4477&Text=hi", auth("alice", "SECRET1"));
  ASSERT_EQ(good.status(), 200) << good.text;
  std::vector<std::string> files = QueueFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("/Q/alice/"), std::string::npos) << files[0];
  EXPECT_EQ(Key(Slurp(files[0]), "SubmitUser"), "alice");
  // Parameters work as credentials too.
  EXPECT_EQ(Get(port_, "/?User=alice&Password=secret1&PhoneNumber=4478&Text=hi").status(), 200);
  // Failed logins with a user name wait 1, 2, 3 ... seconds.
  auto timed = [&](const std::string& headers) {
    auto t0 = std::chrono::steady_clock::now();
    HttpAnswer a = Get(port_, "/?PhoneNumber=1&Text=x", headers);
    EXPECT_EQ(a.status(), 401);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double first = timed(auth("alice", "wrong"));
  double second = timed(auth("alice", "wrong"));
  double third = timed(auth("nobody", "x"));
  EXPECT_GE(first, 0.9);
  EXPECT_GE(second, 1.9);
  EXPECT_GE(third, 2.9);
  EXPECT_LT(timed(""), 0.9);  // no user name: at once, not counted
  // A success resets the delay.
  EXPECT_EQ(Get(port_, "/?PhoneNumber=4479&Text=hi", auth("alice", "secret1")).status(), 200);
  double after_reset = timed(auth("alice", "bad"));
  EXPECT_GE(after_reset, 0.9);
  EXPECT_LT(after_reset, 1.9);
  // The local-system login passes from this host.
  EXPECT_EQ(Get(port_, "/?PhoneNumber=4480&Text=hi", auth("localsystem", "qzvk")).status(), 200);
  // A clean shutdown closes the account database: no write-ahead log is left.
  svc_->Signal(SIGTERM);
  ASSERT_EQ(svc_->WaitExit(kStartMs), 0);
  EXPECT_TRUE(svc_->FileExists("USERS.DB"));
  EXPECT_FALSE(svc_->FileExists("USERS.DB-wal"));
  EXPECT_FALSE(svc_->FileExists("USERS.DB-shm"));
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
  HttpAnswer bulk = Get(port_, "/?PhoneNumber=1,2,3,4,5&Text=bulk&SMSCRoute=");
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
  EXPECT_TRUE(std::regex_search(first, std::regex("^KX[0-9A-F]{8}\\.req=1\r\nKX[0-9A-F]{8}\\.req=2\r\n$")))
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
  Start("SeparateUserQueues=No\r\nModem1=SMPP - 10.0.0.1:2775\r\n[SMPP - 10.0.0.1:2775]\r\nRouteName=main\r\n");
  struct Case {
    std::string query;
    std::string message;
  };
  const Case cases[] = {
      {"PhoneNumber=abc&Text=x", "Invalid format for telephone number."},
      {"PhoneNumber=1&Text=x&SMSCRoute=nowhere", "Unknown smscRoute=nowhere"},
      {"PhoneNumber=1&Text=x&UDH=0G", "Invalid format for UDH (hexadecimal digit characters only)."},
      {"PhoneNumber=1&Data=01G2",
       "Invalid format for Text/Data parameter when binary flag is set (hexadecimal digit "
       "characters only)."},
      {"PhoneNumber=1&Text=x&WAPURL=http://a", "Message content not supported by this gateway: WAPURL"},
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
  std::string cut = "--Q\r\nContent-Disposition: form-data; name=\"PhoneNumber\"\r\n\r\n7\r\n--Q\r\nCont";
  HttpAnswer mp = Exchange(port_, "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=Q\r\n"
                                  "Content-Length: " + std::to_string(cut.size()) + "\r\n\r\n" + cut);
  EXPECT_EQ(mp.status(), 200) << mp.text;
  // A body that stops short of its Content-length gets no answer.
  HttpAnswer shorter = Exchange(port_, "POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc", 1500);
  EXPECT_TRUE(shorter.text.empty());
  std::map<std::string, std::string> data;
  for (const std::string& f : QueueFiles()) data[Key(Slurp(f), "PhoneNumber")] = Key(Slurp(f), "Data");
  EXPECT_EQ(data["5"], "a");  // the NUL became a blank, which ends a query value
  EXPECT_EQ(data["6"], "100%");
  EXPECT_EQ(data["7"], "");
  // A 100 MB body is refused with 413 (or the connection is reset).
  std::string huge = "POST / HTTP/1.0\r\nContent-Length: 104857600\r\n\r\n" + std::string(104857600, 'a');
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
  EXPECT_TRUE(WaitUntil([&] { return Get(port_, "/?PhoneNumber=9&Text=back").status() == 200; }, 30000));
  EXPECT_TRUE(svc_->Running());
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
  ASSERT_NE(svc_->Output().find("SSL Web server started on port number " + std::to_string(tls_port)),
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
    fgets(code, sizeof code, p);
    pclose(p);
  }
  EXPECT_STREQ(code, "200");
}
#endif

}  // namespace
}  // namespace kel::testing
