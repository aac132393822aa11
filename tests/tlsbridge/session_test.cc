// Sessions over socket pairs: data both ways, the non-blocking pending
// count, full-duplex use from two threads, the end of a stream, and what a
// session leaves behind on its socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bridges/tlsbridge/tlsbridge.h"
#include "tests/tlsbridge/tls_env.h"

namespace {

using kel::testing::AcceptInBackground;
using kel::testing::MakeSocketPair;
using kel::testing::RecvExactly;
using kel::testing::SendAll;
using kel::testing::SetRelaycfg;
using kel::testing::SocketPair;

class TlsSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char error[512] = {0};
    ASSERT_EQ(sslInitLib(), 1);
    ASSERT_EQ(sslGenerateCertificate("localhost", error, sizeof error), 1) << error;
  }
  void SetUp() override {
    SetRelaycfg("SSLCAFile", (kel::testing::DataRoot() + "SSLSERVER.CRT").c_str());
    SetRelaycfg("SSLVerifyServer", nullptr);
    pair_ = MakeSocketPair();
    ASSERT_TRUE(pair_.client.valid());
    AcceptInBackground server(pair_.server.get());
    char error[512] = {0};
    client_ = sslInitSession(pair_.client.get(), "localhost", error, sizeof error);
    info_ = error;
    server_ = server.Join();
    ASSERT_NE(client_, 0u) << error;
    ASSERT_NE(server_, 0u) << server.error();
  }
  void TearDown() override {
    sslFreeSession(client_);
    sslFreeSession(server_);
  }

  SocketPair pair_;
  SSLSESSION client_ = 0;
  SSLSESSION server_ = 0;
  std::string info_;
};

TEST_F(TlsSession, HandshakeReportsWhatWasVerified) {
  EXPECT_NE(info_.find("TLSv1."), std::string::npos) << info_;
  EXPECT_NE(info_.find("server certificate verified for localhost"), std::string::npos) << info_;
}

TEST_F(TlsSession, DataFlowsBothWays) {
  std::string got;
  ASSERT_TRUE(SendAll(client_, "bind_transmitter"));
  ASSERT_TRUE(RecvExactly(server_, 16, &got));
  EXPECT_EQ(got, "bind_transmitter");
  ASSERT_TRUE(SendAll(server_, "bind_transmitter_resp"));
  ASSERT_TRUE(RecvExactly(client_, 21, &got));
  EXPECT_EQ(got, "bind_transmitter_resp");
}

TEST_F(TlsSession, PendingCountsDecryptedDataWithoutBlocking) {
  EXPECT_EQ(sslDataPending(client_), 0);  // nothing sent: returns at once
  ASSERT_TRUE(SendAll(server_, std::string(100, 'x')));
  pollfd p{pair_.client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int pending = 0;
  for (int i = 0; i < 500 && pending < 100; ++i) {
    pending = sslDataPending(client_);
    if (pending < 100) ::usleep(1000);
  }
  EXPECT_EQ(pending, 100);
  char buf[40];
  EXPECT_EQ(sslRecv(client_, buf, sizeof buf), 40);
  EXPECT_EQ(sslDataPending(client_), 60);
}

// Each side sends and receives 2 MB at the same time from two threads; a
// lock held across a wait, or a blocking read under the lock, deadlocks here.
TEST_F(TlsSession, OneThreadSendsWhileAnotherReceives) {
  constexpr size_t kSize = 2 * 1024 * 1024;
  std::string pattern(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) pattern[i] = static_cast<char>(i * 7 + 3);
  bool ok[4] = {false, false, false, false};
  std::string got[2];
  std::thread t[4] = {
      std::thread([&] { ok[0] = SendAll(client_, pattern); }),
      std::thread([&] { ok[1] = SendAll(server_, pattern); }),
      std::thread([&] { ok[2] = RecvExactly(client_, kSize, &got[0]); }),
      std::thread([&] { ok[3] = RecvExactly(server_, kSize, &got[1]); }),
  };
  for (auto& th : t) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
  EXPECT_TRUE(got[0] == pattern);
  EXPECT_TRUE(got[1] == pattern);
}

TEST_F(TlsSession, PeerCloseEndsTheStream) {
  sslFreeSession(server_);
  server_ = 0;
  pair_.server.reset();
  char buf[16];
  EXPECT_EQ(sslRecv(client_, buf, sizeof buf), 0);
  EXPECT_EQ(sslDataPending(client_), 0);
}

TEST_F(TlsSession, ReceiveHonoursTheSocketsReceiveTimeout) {
  timeval tv{0, 200 * 1000};
  ASSERT_EQ(::setsockopt(pair_.client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  char buf[16];
  EXPECT_EQ(sslRecv(client_, buf, sizeof buf), -1);
}

TEST_F(TlsSession, FreeingRestoresTheSocketsBlockingMode) {
  EXPECT_NE(::fcntl(pair_.client.get(), F_GETFL) & O_NONBLOCK, 0);
  sslFreeSession(client_);
  client_ = 0;
  EXPECT_EQ(::fcntl(pair_.client.get(), F_GETFL) & O_NONBLOCK, 0);
}

// A caller that closes the socket before freeing the session must not have
// the bridge write a close_notify into whatever now has that descriptor.
TEST_F(TlsSession, FreeingAfterCloseLeavesAReusedDescriptorAlone) {
  int number = pair_.client.get();
  pair_.client.reset();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The pipe's write end takes over the closed socket's number.
  ASSERT_EQ(::dup2(fds[1], number), number);
  ::close(fds[1]);
  kel::UniqueFd read_end(fds[0]), write_end(number);
  sslFreeSession(client_);
  client_ = 0;
  EXPECT_EQ(::fcntl(write_end.get(), F_GETFL) & O_NONBLOCK, 0);
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  char buf[64];
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf), -1);  // nothing was written
}

TEST(TlsHandles, UnknownOrFreedHandlesFailCleanly) {
  char buf[8] = {0};
  EXPECT_EQ(sslSend(0, buf, 8), -1);
  EXPECT_EQ(sslRecv(987654321, buf, 8), -1);
  EXPECT_EQ(sslDataPending(987654321), -1);
  sslFreeSession(987654321);
  sslFreeSession(0);
}

TEST(TlsHandshake, NonTlsPeerOrNonSocketFailsWithAReason) {
  SocketPair pair = MakeSocketPair();
  std::thread peer([&] {
    const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
    char buf[512];
    // The peer answers whatever arrives; the client's failure is what is checked.
    ssize_t got = ::read(pair.server.get(), buf, sizeof buf);
    ssize_t sent = ::write(pair.server.get(), reply, sizeof reply - 1);
    (void)got;
    (void)sent;
    pair.server.reset();
  });
  char error[512] = {0};
  EXPECT_EQ(sslInitSession(pair.client.get(), "localhost", error, sizeof error), 0u);
  peer.join();
  EXPECT_NE(std::string(error), "");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  kel::UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_EQ(sslInitSession(a.get(), "localhost", error, sizeof error), 0u);
  EXPECT_STREQ(error, "not a connected socket");
}

}  // namespace
