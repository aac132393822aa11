#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kel::net {
namespace {

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

TEST(NetTest, ListenAcceptExchangeAndClose) {
  ListenResult listener = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(listener.stage, ListenResult::kOk) << listener.error;
  uint16_t port = LocalPort(listener.fd);

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(WaitReadable(listener.fd, 5000).state, WaitResult::kReadable);
  SocketResult accepted = Accept(listener.fd);
  ASSERT_TRUE(accepted.ok()) << accepted.error;
  EXPECT_EQ(PeerAddress(accepted.fd), "127.0.0.1");
  EXPECT_EQ(PeerPort(accepted.fd), LocalPort(client));

  EXPECT_EQ(WaitReadable(accepted.fd, 10).state, WaitResult::kTimeout);
  ASSERT_EQ(Send(client, "hello", 5).bytes, 5);
  ASSERT_EQ(WaitReadable(accepted.fd, 5000).state, WaitResult::kReadable);
  EXPECT_EQ(PendingBytes(accepted.fd).bytes, 5);
  char buf[16];
  IoResult got = Receive(accepted.fd, buf, sizeof buf);
  ASSERT_EQ(got.bytes, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  ShutdownSending(client);
  EXPECT_EQ(Receive(accepted.fd, buf, sizeof buf).bytes, 0);  // the peer's end of stream
  Close(client);
  ShutdownAndClose(accepted.fd);
  ShutdownAndClose(listener.fd);
}

// A peer that never reads: sends fill the buffers, then one gives up with
// EAGAIN after its wait instead of blocking; once the peer reads, the next
// send goes through.
TEST(NetTest, SendWithinGivesUpWhenThePeerNeverReads) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string block(64 * 1024, 'x');
  IoResult r;
  size_t sent = 0;
  for (int i = 0; i < 1000; ++i) {
    r = SendWithin(pair[0], block.data(), block.size(), 50);
    if (!r.ok()) break;
    sent += static_cast<size_t>(r.bytes);
  }
  ASSERT_FALSE(r.ok()) << "1000 blocks went into a socket nobody reads";
  EXPECT_EQ(r.error, EAGAIN);
  EXPECT_GT(sent, 0u);
  std::vector<char> sink(1 << 20);
  while (::recv(pair[1], sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
  EXPECT_GT(SendWithin(pair[0], block.data(), block.size(), 50).bytes, 0);
  ::close(pair[0]);
  EXPECT_FALSE(SendWithin(pair[1], "x", 1, 50).ok());  // EPIPE, without a wait or a signal
  ::close(pair[1]);
}

TEST(NetTest, ASecondListenerOnTheSamePortFailsAtBind) {
  ListenResult first = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(first.stage, ListenResult::kOk);
  ListenResult second = OpenTcpListener("127.0.0.1", LocalPort(first.fd), 4);
  EXPECT_EQ(second.stage, ListenResult::kBind);
  EXPECT_EQ(second.error, EADDRINUSE);
  EXPECT_EQ(second.fd, -1);
  ShutdownAndClose(first.fd);
}

TEST(NetTest, ConnectsByAddressOrNameAndReportsTheFailedStage) {
  ListenResult listener = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(listener.stage, ListenResult::kOk);
  uint16_t port = LocalPort(listener.fd);

  ConnectResult numeric = ConnectTcp("127.0.0.1", port, 5000);
  EXPECT_EQ(numeric.stage, ConnectResult::kOk);
  EXPECT_FALSE(numeric.name_lookup);
  ConnectResult named = ConnectTcp("localhost", port, 5000);
  EXPECT_TRUE(named.name_lookup);
  EXPECT_NE(named.stage, ConnectResult::kLookup);
  // From a chosen local address; one that is not this host's cannot be bound.
  ConnectResult from = ConnectTcp("127.0.0.1", port, 5000, "127.0.0.2");
  ASSERT_EQ(from.stage, ConnectResult::kOk);
  std::vector<std::string> peers;  // the three connections, in the order they came
  for (int i = 0; i < 3; ++i) {
    SocketResult accepted = Accept(listener.fd);
    ASSERT_TRUE(accepted.ok());
    peers.push_back(DottedAddress(accepted.peer_ipv4));
    Close(accepted.fd);
  }
  EXPECT_EQ(peers.back(), "127.0.0.2");
  EXPECT_EQ(ConnectTcp("127.0.0.1", port, 5000, "192.0.2.1").stage, ConnectResult::kBind);
  ShutdownAndClose(listener.fd);

  ConnectResult refused = ConnectTcp("127.0.0.1", port, 5000);
  EXPECT_EQ(refused.stage, ConnectResult::kConnect);
  EXPECT_FALSE(refused.fd.valid());
}

// With an address check the looked-up addresses are checked and only an
// accepted one is connected to: a refused server sees no connection.
TEST(NetTest, ConnectsOnlyToAddressesTheCheckAccepts) {
  ListenResult listener = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(listener.stage, ListenResult::kOk);
  uint16_t port = LocalPort(listener.fd);
  std::vector<std::string> asked;
  AddressCheck refuse_all = [&](const IpAddress& a) {
    asked.push_back(ToText(a));
    return false;
  };
  ConnectResult refused = ConnectTcp("localhost", port, 5000, "", refuse_all);
  EXPECT_EQ(refused.stage, ConnectResult::kRefused);
  EXPECT_FALSE(refused.fd.valid());
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(refused.refused, asked.back());
  EXPECT_EQ(WaitReadable(listener.fd, 200).state, WaitResult::kTimeout);  // nobody came
  ConnectResult allowed =
      ConnectTcp("127.0.0.1", port, 5000, "", [](const IpAddress& a) { return IsLoopback(a); });
  EXPECT_EQ(allowed.stage, ConnectResult::kOk);
  EXPECT_EQ(WaitReadable(listener.fd, 5000).state, WaitResult::kReadable);
  ShutdownAndClose(listener.fd);
}

// One socket tried against a listener that never completes the handshake
// (its backlog is full), then a refusing port, then a listening one: each
// failed attempt is abandoned, so the next address is tried afresh and
// connects; the socket keeps the blocking mode it came in.
TEST(NetTest, ConnectWithinAbandonsAFailedAttemptAndTheSocketTriesTheNext) {
  ListenResult full = OpenTcpListener("127.0.0.1", 0, 0);
  ASSERT_EQ(full.stage, ListenResult::kOk);
  sockaddr_in stalled = Loopback(LocalPort(full.fd));
  // Backlog 0 holds one connection: the first takes it, the next one stalls.
  ConnectResult filler = ConnectTcp("127.0.0.1", LocalPort(full.fd), 5000);
  ASSERT_EQ(filler.stage, ConnectResult::kOk);
  ListenResult ready = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(ready.stage, ListenResult::kOk);
  sockaddr_in good = Loopback(LocalPort(ready.fd));
  ListenResult gone = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(gone.stage, ListenResult::kOk);
  sockaddr_in refusing = Loopback(LocalPort(gone.fd));
  Close(gone.fd);

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  int error = 0;
  EXPECT_FALSE(
      ConnectWithin(fd.get(), reinterpret_cast<sockaddr*>(&stalled), sizeof stalled, 300, &error));
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_FALSE(ConnectWithin(fd.get(), reinterpret_cast<sockaddr*>(&refusing), sizeof refusing,
                             2000, &error));
  EXPECT_EQ(error, ECONNREFUSED);
  EXPECT_TRUE(
      ConnectWithin(fd.get(), reinterpret_cast<sockaddr*>(&good), sizeof good, 5000, &error))
      << strerror(error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  SocketResult accepted = Accept(ready.fd);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(Send(fd.get(), "x", 1).bytes, 1);
  char c = 0;
  EXPECT_EQ(Receive(accepted.fd, &c, 1).bytes, 1);
  EXPECT_EQ(c, 'x');
  Close(accepted.fd);
  Close(ready.fd);
  Close(full.fd);
}

TEST(NetTest, AcceptFailuresEndTheConnectionNotTheListener) {
  ListenResult listener = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(listener.stage, ListenResult::kOk) << listener.error;
  ASSERT_TRUE(SetNonBlocking(listener.fd));
  SocketResult none = Accept(listener.fd);  // nobody is calling
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ClassifyAcceptFailure(none.error), AcceptFailure::kNextConnection);
  // Errors Linux passes on from a new connection's network, and a refusal by
  // a firewall rule, end that connection only.
  for (int error : {ECONNABORTED, EPROTO, ENETDOWN, ENETUNREACH, EHOSTUNREACH, EPERM, EINTR})
    EXPECT_EQ(ClassifyAcceptFailure(error), AcceptFailure::kNextConnection) << error;
  for (int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
    EXPECT_EQ(ClassifyAcceptFailure(error), AcceptFailure::kBackOff) << error;
  ::shutdown(listener.fd, SHUT_RDWR);  // how the service stops a listener
  SocketResult after = Accept(listener.fd);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(ClassifyAcceptFailure(after.error), AcceptFailure::kListenerFailed) << after.error;
  ::close(listener.fd);
}

TEST(NetTest, LocalBindTakesDottedAddressesOnly) {
  SocketResult a = OpenTcpSocket();
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_FALSE(BindLocal(a.fd, "localhost", 0));  // names are refused, nothing bound
  EXPECT_EQ(LocalPort(a.fd), 0);
  EXPECT_TRUE(BindLocal(a.fd, "127.0.0.1", 0));
  EXPECT_NE(LocalPort(a.fd), 0);
  Close(a.fd);
}

TEST(NetTest, DatagramNamesItsSender) {
  EXPECT_EQ(BindUdp("localhost", 0).stage, ListenResult::kBind);  // dotted addresses only
  ListenResult udp = BindUdp("127.0.0.1", 0);
  ASSERT_EQ(udp.stage, ListenResult::kOk) << udp.error;
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = Loopback(LocalPort(udp.fd));
  ASSERT_EQ(::sendto(sender, "\x01\x06", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
  ASSERT_EQ(WaitReadable(udp.fd, 5000).state, WaitResult::kReadable);
  char buf[8];
  std::string from;
  IoResult got = ReceiveFrom(udp.fd, buf, sizeof buf, &from);
  EXPECT_EQ(got.bytes, 2);
  EXPECT_EQ(from, "127.0.0.1");
  Close(sender);
  Close(udp.fd);
}

// The link check of every protocol session: open whether or not data waits
// (and the data stays for the reader), closed at the peer's end of stream,
// failed on a reset or a descriptor that names nothing.
TEST(NetTest, PeekLinkStateTellsOpenClosedAndFailedApartWithoutReading) {
  ListenResult listener = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(listener.stage, ListenResult::kOk) << listener.error;
  auto connect_pair = [&](int* client, int* server) {
    *client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = Loopback(LocalPort(listener.fd));
    ASSERT_EQ(::connect(*client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    SocketResult accepted = Accept(listener.fd);
    ASSERT_TRUE(accepted.ok()) << accepted.error;
    *server = accepted.fd;
  };
  int client = -1, server = -1;
  connect_pair(&client, &server);
  EXPECT_EQ(PeekLinkState(server), LinkState::kOpen);  // nothing yet
  ASSERT_EQ(::send(client, "ab", 2, 0), 2);
  ASSERT_EQ(WaitReadable(server, 5000).state, WaitResult::kReadable);
  EXPECT_EQ(PeekLinkState(server), LinkState::kOpen);
  EXPECT_EQ(PeekLinkState(server), LinkState::kOpen);
  char buf[4];
  IoResult got = ReceiveNoWait(server, buf, sizeof buf);
  EXPECT_EQ(got.bytes, 2);  // the peeks took nothing
  Close(client);
  ASSERT_EQ(WaitReadable(server, 5000).state, WaitResult::kReadable);
  EXPECT_EQ(PeekLinkState(server), LinkState::kClosed);
  Close(server);

  connect_pair(&client, &server);
  linger abort{1, 0};  // close sends a reset
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  Close(client);
  ASSERT_EQ(WaitReadable(server, 5000).state, WaitResult::kReadable);
  int error = 0;
  EXPECT_EQ(PeekLinkState(server, &error), LinkState::kFailed);
  EXPECT_EQ(error, ECONNRESET);
  Close(server);

  error = 0;
  EXPECT_EQ(PeekLinkState(-1, &error), LinkState::kFailed);
  EXPECT_EQ(error, EBADF);
  Close(listener.fd);
}

// The test that a descriptor number still refers to the socket some state
// began with: a socket closed and replaced under the same number is told
// apart; a pipe is no socket; a closed number refers to nothing.
TEST(NetTest, IdentityTellsASocketReplacedUnderTheSameNumberApart) {
  int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(first, 0);
  std::optional<SocketIdentity> taken = IdentityOf(first);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->is_socket);
  EXPECT_TRUE(StillRefersTo(first, *taken));
  EXPECT_EQ(IdentityOf(first), taken);

  int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::dup3(second, first, O_CLOEXEC), first);  // the number now names another socket
  Close(second);
  EXPECT_FALSE(StillRefersTo(first, *taken));
  std::optional<SocketIdentity> now = IdentityOf(first);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->is_socket);
  EXPECT_NE(*now, *taken);

  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  std::optional<SocketIdentity> pipe_identity = IdentityOf(pipe_ends[0]);
  ASSERT_TRUE(pipe_identity);
  EXPECT_FALSE(pipe_identity->is_socket);
  Close(pipe_ends[0]);
  Close(pipe_ends[1]);

  Close(first);
  EXPECT_FALSE(IdentityOf(first));
  EXPECT_FALSE(StillRefersTo(first, *now));
  EXPECT_FALSE(IdentityOf(-1));
}

void NoteSignal(int) {}

// The waits of the protocol libraries: ready with what came, a time-out, and
// a signal in the middle that neither ends the wait nor fails it.
TEST(NetTest, WaitForEventsWaitsThroughASignalForTheTimeLeft) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EventResult writable = WaitForEvents(pair[0], POLLOUT, 1000);
  EXPECT_EQ(writable.state, EventResult::kReady);
  EXPECT_TRUE(writable.revents & POLLOUT);
  EXPECT_EQ(WaitForEvents(pair[0], POLLIN, 0).state, EventResult::kTimeout);
  ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  EventResult readable = WaitForEvents(pair[0], POLLIN, 5000);
  EXPECT_EQ(readable.state, EventResult::kReady);
  EXPECT_TRUE(readable.revents & POLLIN);
  char octet;
  ASSERT_EQ(::recv(pair[0], &octet, 1, 0), 1);

  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = NoteSignal;  // no SA_RESTART: poll returns EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  pthread_t waiter = ::pthread_self();
  std::thread signaller([waiter] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(waiter, SIGUSR1);
  });
  auto start = std::chrono::steady_clock::now();
  EventResult idle = WaitForEvents(pair[0], POLLIN, 400);
  auto waited = std::chrono::steady_clock::now() - start;
  signaller.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_EQ(idle.state, EventResult::kTimeout) << idle.error;
  EXPECT_GE(waited, std::chrono::milliseconds(400));  // the whole wait, never cut short
  Close(pair[0]);
  Close(pair[1]);
}

// The addresses a protocol library connects its caller's socket to: IPv4
// ones for an IPv4 socket, IPv4 as mapped addresses for an IPv6 socket, so
// either socket reaches an IPv4 listener.
TEST(NetTest, AddressesForFollowTheSocketsFamily) {
  ListenResult listener = OpenTcpListener("127.0.0.1", 0, 4);
  ASSERT_EQ(listener.stage, ListenResult::kOk) << listener.error;
  uint16_t port = LocalPort(listener.fd);

  int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<StreamAddress> found = AddressesFor(v4, "127.0.0.1", port);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "127.0.0.1");
  EXPECT_EQ(found[0].address.ss_family, AF_INET);
  EXPECT_TRUE(ConnectWithin(v4, reinterpret_cast<const sockaddr*>(&found[0].address),
                            found[0].length, 5000));
  Close(v4);

  int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6 >= 0) {  // a kernel without IPv6 has no such socket
    found = AddressesFor(v6, "127.0.0.1", port);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, "::ffff:127.0.0.1");
    EXPECT_TRUE(ConnectWithin(v6, reinterpret_cast<const sockaddr*>(&found[0].address),
                              found[0].length, 5000));
    Close(v6);
  }

  EXPECT_EQ(Ipv4AddressesOf("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(Ipv4AddressesOf("").empty());
  EXPECT_TRUE(Ipv4AddressesOf("127.0.0.1", 0).empty());
  Close(listener.fd);
}

}  // namespace
}  // namespace kel::net
