// The server side of libpdulink.so against an SMPP client on the npm
// package "smpp", over plain TCP and over TLS through libtlsbridge.so: a
// small server in this test, built only on the library's C entry points,
// takes one connection, logs the client in, receives its submits through
// the receive callback, delivers a message back, checks the link both ways
// and sees the client log out. What each side got is checked as the other
// side decoded it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bridges/tlsbridge/tlsbridge.h"
#include "pdulink/pdulink.h"
#include "platform/fd.h"
#include "tests/interop/fake_esme.h"
#include "tests/interop/fake_smsc.h"
#include "tests/support/temp_dir.h"
#include "userstore/userstore.h"

namespace {

using kel::testing::FakeEsme;
using kel::testing::FakeEsmeConfig;
using kel::testing::JsonValue;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret";
// OnClientSubmit refuses submits to this destination.
constexpr const char* kRefusedDestination = "999";

// Copies of the arguments the receive callback got for one submit.
struct Submitted {
  std::string user, sender, recip, msg, extra;
  int32_t dcs = 0, binary = 0;
  SMPPMessageFlags flags = 0;
};

std::mutex g_mu;
std::vector<Submitted> g_submitted;  // guarded by g_mu
// The socket the activity callback last saw unbind, or -1. It is written from a library callback
// and read in Run's loops and by SetUp.
std::atomic<int> g_unbound_socket{-1};

// Records every submit, refused ones too, so ids count all submits: the first two get GW-1 and
// GW-2, and the third, to 999, is answered 0x45 with no id.
int32_t OnClientSubmit(const char*, const char* user, const char* sender, const char* recip,
                       int32_t, int32_t dcs, const char*, const char* msg, SMPPMessageFlags flags,
                       int32_t binary, const char*, char* id_out, const char* extra) {
  std::lock_guard lock(g_mu);
  g_submitted.push_back({user, sender, recip, msg, extra, dcs, binary, flags});
  if (std::strcmp(recip, kRefusedDestination) == 0) return 0x45;  // ESME_RSUBMITFAIL
  // snprintf bounds the id to the size of the library's buffer.
  std::snprintf(id_out, SMPP_SERVER_MESSAGE_ID_SIZE, "GW-%zu", g_submitted.size());
  return 0;
}

// Only unbind activity is kept; other activity is ignored.
void OnActivity(SMPPSocket socket, int32_t unbound) {
  if (unbound) g_unbound_socket = socket;
}

size_t SubmittedCount() {
  std::lock_guard lock(g_mu);
  return g_submitted.size();
}

// What the server session saw and did.
struct SessionResult {
  std::string tls_error;
  bool logged_in = false;
  uint32_t bind_command_id = 0;
  // -100 marks a call that was never reached, because the session ended earlier.
  int32_t deliver = -100;
  int32_t enquire_link = -100;
  bool unbound = false;
};

// One connection on a loopback listener, served on its own thread the way
// the gateway's session thread drives the library.
class TestServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back. If any
  // step fails, port_ stays 0, and the tests assert against that.
  TestServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::listen(listener_.get(), 1) == 0 &&
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~TestServer() {
    // Joins here when Finish was not reached, such as after a failed assertion, so the thread is
    // never destroyed while joinable.
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }

  // Serves one client: `submits` messages expected from it before the
  // deliver_sm goes out; with tls, the TLS handshake comes first.
  void Serve(size_t submits, bool tls) {
    thread_ = std::thread([this, submits, tls] {
      pollfd p{listener_.get(), POLLIN, 0};
      // Waits up to 20 s for the client; on timeout the thread ends with the default result.
      if (::poll(&p, 1, 20000) != 1) return;
      kel::UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      SSLSESSION session = 0;
      if (tls) {
        char error[2048] = "";
        // Server-side TLS handshake; on failure the bridge's error text is kept for the test and
        // nothing else runs.
        session = sslAcceptSession(socket.get(), error, sizeof error);
        if (session == 0) {
          result_.tls_error = error;
          return;
        }
      }
      Run(socket.get(), reinterpret_cast<SMPPTlsSession>(session), submits);
      // The session is freed after Run, while the socket stays open until the UniqueFd goes out of
      // scope.
      if (session) sslFreeSession(session);
    });
  }
  SessionResult Finish() {
    thread_.join();
    return result_;
  }

 private:
  // Follows the session's order: login, the expected submits, one deliver_sm, one enquire_link,
  // and then a wait for the client's unbind.
  void Run(int fd, SMPPTlsSession tls, size_t submits) {
    char system_id[SMPP_MAX_LOGIN_TEXT + 1], password[SMPP_MAX_LOGIN_TEXT + 1];
    uint32_t sequence = 0;
    uint8_t version = 0;
    // Anything but 1 ends the session with logged_in false.
    if (SMPPServerWaitForLogin(fd, tls, 20, system_id, password, &sequence,
                               &result_.bind_command_id, &version) != 1) {
      return;
    }
    // The credentials are checked here, not by the library. A mismatch is answered with a reject,
    // which the wrong-password test sees as 0x0D.
    if (std::strcmp(system_id, kUser) != 0 || std::strcmp(password, kPassword) != 0) {
      SMPPServerRejectLogin(fd, tls, sequence, result_.bind_command_id);
      return;
    }
    result_.logged_in = true;
    // The accept echoes the client's sequence number, bind command and version.
    SMPPServerAcceptLogin(fd, tls, sequence, result_.bind_command_id, version);
    int32_t error = 0;
    // Up to 20 yields, until the expected number of submits has arrived; a nonzero error from the
    // library ends the loop early.
    for (int i = 0; i < 20 && SubmittedCount() < submits && !error; ++i)
      SMPPServerYield(fd, tls, 1, kUser, &error);
    std::string text = "Reply to alice";
    // Goes to the client as a deliver_sm; the test checks that the destination arrives without its
    // '+' and with TON 1.
    result_.deliver = SMPPServerSubmitMessage(fd, tls, kUser, "12345", "+447700900001", 0, 0, "",
                                              text.data(), 0, 0, "", nullptr, "");
    result_.enquire_link = SMPPServerEnquireLink(fd, tls, kUser);
    // Yields until the activity callback reports this socket unbound, for at most 20 rounds.
    for (int i = 0; i < 20 && g_unbound_socket != fd && !error; ++i)
      SMPPServerYield(fd, tls, 1, kUser, &error);
    result_.unbound = g_unbound_socket == fd;
  }

  kel::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
  SessionResult result_;
};

enum class Transport { kPlain, kTls };

class SmppServerInterop : public ::testing::TestWithParam<Transport> {
 protected:
  static void SetUpTestSuite() {
    char error[512] = {0};
    ASSERT_EQ(sslGenerateCertificate("127.0.0.1", error, sizeof error), 1) << error;
    cert_ = userstore::PrivateDataDir() + "SSLSERVER.CRT";
  }

  void SetUp() override {
    if (!kel::testing::NodeAvailable())
      GTEST_FAIL() << "node is not installed (scripts/install-deps.sh installs it)";
    SMPPSetDebugMode(1);
    {
      std::lock_guard lock(g_mu);
      g_submitted.clear();
    }
    // Reset for each test, since the last test's socket number could match a new one.
    g_unbound_socket = -1;
    // The callbacks are process-wide, so they are installed for each test and removed again in
    // TearDown.
    SMPPServerSetReceiveMessageCallback(OnClientSubmit);
    SMPPServerSetActivityCallback(OnActivity);
  }
  void TearDown() override {
    SMPPServerSetReceiveMessageCallback(nullptr);
    SMPPServerSetActivityCallback(nullptr);
  }

  bool Tls() const { return GetParam() == Transport::kTls; }

  std::unique_ptr<FakeEsme> StartEsme(FakeEsmeConfig config) {
    // With TLS the client trusts the certificate made in SetUpTestSuite.
    if (Tls()) config.tls_ca = cert_;
    std::string error;
    auto esme = FakeEsme::Start(dir_.path(), config, &error);
    EXPECT_TRUE(esme) << error;
    return esme;
  }

  static std::string cert_;
  kel::testing::TempDir dir_;
};

std::string SmppServerInterop::cert_;

TEST_P(SmppServerInterop, ClientLogsInSubmitsGetsADeliveryAndLogsOut) {
  TestServer server;
  ASSERT_NE(server.port(), 0);
  // 3 matches the three submits below, so the deliver_sm goes out only after all of them have
  // arrived.
  server.Serve(3, Tls());
  FakeEsmeConfig config;
  config.port = server.port();
  config.system_id = kUser;
  config.password = kPassword;
  config.submits = {{"447700900002", "Hello from npm", -1, 1},
                    {"447700900003", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", -1, 0},
                    {kRefusedDestination, "refuse me", -1, 0}};
  config.deliveries = 1;
  config.enquire_links = 1;
  auto esme = StartEsme(config);
  ASSERT_TRUE(esme);
  // 0 is the exit status expected when the client has run its whole script.
  EXPECT_EQ(esme->Wait(30000), 0) << "the client finished its script";
  SessionResult session = server.Finish();

  // The server's side.
  EXPECT_EQ(session.tls_error, "");
  EXPECT_TRUE(session.logged_in);
  // 9 is bind_transceiver, the bind this config leaves at its default.
  EXPECT_EQ(session.bind_command_id, 9u);
  EXPECT_EQ(session.deliver, 0);
  EXPECT_EQ(session.enquire_link, 0);
  EXPECT_TRUE(session.unbound);
  std::vector<Submitted> got;
  {
    std::lock_guard lock(g_mu);
    got = g_submitted;
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].user, kUser);
  EXPECT_EQ(got[0].sender, "+447700900001");
  EXPECT_EQ(got[0].recip, "447700900002");
  EXPECT_EQ(got[0].msg, "Hello from npm");
  EXPECT_EQ(got[0].dcs, 0) << "the package's IA5 is the default alphabet here";
  EXPECT_EQ(got[0].binary, 0);
  EXPECT_EQ(got[0].flags, static_cast<SMPPMessageFlags>(FlagReceiptRequested));
  EXPECT_EQ(got[1].dcs, 8);
  EXPECT_EQ(got[1].binary, 1);
  EXPECT_EQ(got[1].msg, "041F04400438043204350442");  // UTF-16BE of the Cyrillic word

  // The client's side, as the npm package decoded it.
  std::vector<JsonValue> bind = esme->RecordsOf("bind_transceiver_resp");
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0]["command_status"].integer(), 0);
  // The system_id the library answers every bind with.
  EXPECT_EQ(bind[0]["fields"]["system_id"].str(), "KelSMS");
  std::vector<JsonValue> answers = esme->RecordsOf("submit_sm_resp");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["fields"]["message_id"].str(), "GW-1");
  EXPECT_EQ(answers[1]["fields"]["message_id"].str(), "GW-2");
  // The refused third submit, to kRefusedDestination, carries OnClientSubmit's status.
  EXPECT_EQ(answers[2]["command_status"].integer(), 0x45);
  std::vector<JsonValue> delivered = esme->RecordsOf("deliver_sm");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["fields"]["source_addr"].str(), "12345");
  EXPECT_EQ(delivered[0]["fields"]["destination_addr"].str(), "447700900001");
  EXPECT_EQ(delivered[0]["fields"]["dest_addr_ton"].integer(), 1);
  EXPECT_EQ(delivered[0]["fields"]["short_message"]["message"].str(), "Reply to alice");
  EXPECT_EQ(esme->RecordsOf("enquire_link").size(), 1u) << "the server's keep-alive";
  ASSERT_EQ(esme->RecordsOf("enquire_link_resp").size(), 1u) << "the answer to the client's";
  ASSERT_EQ(esme->RecordsOf("unbind_resp").size(), 1u);
}

TEST_P(SmppServerInterop, WrongPasswordIsRefusedWithBindFailed) {
  TestServer server;
  ASSERT_NE(server.port(), 0);
  server.Serve(0, Tls());
  FakeEsmeConfig config;
  config.port = server.port();
  config.bind = "bind_transmitter";
  config.system_id = kUser;
  config.password = "wrong";
  auto esme = StartEsme(config);
  ASSERT_TRUE(esme);
  // 3 is the client's exit status expected after a refused bind.
  EXPECT_EQ(esme->Wait(30000), 3);
  SessionResult session = server.Finish();
  EXPECT_FALSE(session.logged_in);
  std::vector<JsonValue> bind = esme->RecordsOf("bind_transmitter_resp");
  ASSERT_EQ(bind.size(), 1u);
  // The status SMPPServerRejectLogin sends for the transmitter bind.
  EXPECT_EQ(bind[0]["command_status"].integer(), 0x0D);
}

// Each test runs twice, with the suffix Plain or Tls.
INSTANTIATE_TEST_SUITE_P(Transports, SmppServerInterop,
                         ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return std::string(info.param == Transport::kTls ? "Tls" : "Plain");
                         });

}  // namespace
