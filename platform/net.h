// Sockets for the service: IPv4 listeners, a UDP receiver, outgoing TCP
// connections (IPv4 or IPv6), waiting for input, and the few calls made on a
// connected socket.
//
// Every function reports failures as values (an errno in the result) and
// logs nothing; callers word the log lines. Descriptors are plain ints owned
// by the caller and close-on-exec. Interrupted calls (EINTR) are repeated
// inside, except the waits, which report kInterrupted so that callers can
// look at their stop flag. All functions are thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/ip_address.h"

namespace kel::net {

// A socket set up for receiving, or the stage that failed.
struct [[nodiscard]] ListenResult {
  enum Stage { kOk, kSocket, kBind, kListen } stage = kOk;
  int fd = -1;
  int error = 0;  // errno of the failed stage
};
// TCP socket with SO_REUSEADDR bound to `address` (dotted IPv4; "" = all
// interfaces) and `port`, listening with `backlog`.
ListenResult OpenTcpListener(const std::string& address, uint16_t port, int backlog);

// UDP socket bound to `address` (dotted IPv4; "" = all interfaces) and
// `port`; kBind with EINVAL for an address that is not dotted IPv4.
ListenResult BindUdp(const std::string& address, uint16_t port);

struct [[nodiscard]] SocketResult {
  int fd = -1;
  int error = 0;
  uint32_t peer_ipv4 = 0;  // Accept: the caller's IPv4 address, network byte order
  bool ok() const { return fd >= 0; }
};
// The next connection of a listener.
SocketResult Accept(int listen_fd);

// What a listener does after Accept failed with `error`.
enum class AcceptFailure {
  kNextConnection,  // that connection failed or went away (or a signal came): accept on
  kBackOff,         // out of descriptors or memory: pause; the caller waits in the backlog
  kListenerFailed,  // the listening socket is shut down or broken: stop serving it
};
// Linux hands the pending network errors of a new connection to accept()
// itself; they end that connection, never the listener.
AcceptFailure ClassifyAcceptFailure(int error);

struct [[nodiscard]] ConnectResult {
  enum Stage { kOk, kLookup, kBind, kConnect, kRefused } stage = kOk;
  UniqueFd fd;
  bool name_lookup = false;  // `host` was a name, not a numeric address
  std::string refused;       // kRefused: the (last) address `allow` refused
};
// Decides whether an address may be connected to.
using AddressCheck = std::function<bool(const IpAddress&)>;
// Connects to `host` (a numeric address, else a name to look up) and `port`,
// trying each address in turn, each within timeout_ms. The socket is left
// blocking. A non-empty `local_address` (dotted IPv4) is bound first (port
// 0); only IPv4 addresses of the host are then tried. With `allow`, the
// name is looked up once and only the addresses it accepts are connected
// to, so the address checked is the address used (kRefused when it
// accepted none).
ConnectResult ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                         const std::string& local_address = "", const AddressCheck& allow = {});
// Connects the caller's TCP socket `fd` to one address within timeout_ms;
// the socket is left in the blocking mode it came in. An attempt that fails
// or runs out of time is abandoned before returning, so the same socket can
// go on to try another address (a connect still in progress would refuse it
// with EALREADY). The errno of the failure goes to *error when given
// (ETIMEDOUT when the time ran out). Every connect of the protocol
// libraries goes through here.
bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeout_ms,
                   int* error = nullptr);
// One address a caller's TCP socket can be connected to, with its text.
struct StreamAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string text;  // dotted IPv4 or IPv6 text
};
// The addresses of `host` (a numeric address or a name to look up) and
// `port` that the caller's TCP socket `fd` can reach: IPv4 ones for an IPv4
// socket; for an IPv6 socket every address, IPv4 ones as mapped addresses.
// Empty when the name is unknown. For the protocol libraries, which connect
// a socket their caller made (each address with ConnectWithin).
std::vector<StreamAddress> AddressesFor(int fd, const std::string& host, uint16_t port);
// The IPv4 addresses (dotted) `name` resolves to, at most `max`.
std::vector<std::string> Ipv4AddressesOf(const std::string& name, size_t max = SIZE_MAX);
// An unconnected IPv4 TCP socket, for callers that bind it locally before
// they connect.
SocketResult OpenTcpSocket();
// An unbound IPv4 UDP socket, for sending datagrams (bind it with BindLocal
// to choose the source port).
SocketResult OpenUdpSocket();
// Binds `fd` with SO_REUSEADDR to the local `address` (dotted IPv4; "" = any)
// and `port` (0 = any). False, with nothing done, for an address that is not
// dotted IPv4.
bool BindLocal(int fd, const std::string& address, uint16_t port);
// SO_RCVBUF.
void SetReceiveBuffer(int fd, int bytes);
// TCP_NODELAY: small writes go out at once.
void SetNoDelay(int fd);
// SO_SNDTIMEO / SO_RCVTIMEO: a blocking send or receive gives up after `ms`.
void SetSendTimeout(int fd, int ms);
// Makes calls on `fd` return at once instead of waiting; false on failure.
bool SetNonBlocking(int fd);
void SetReceiveTimeout(int fd, int ms);

struct [[nodiscard]] WaitResult {
  enum State { kReadable, kTimeout, kInterrupted, kFailed } state = kTimeout;
  int error = 0;         // kFailed
  bool hang_up = false;  // the peer closed (POLLHUP)
  bool broken = false;   // the socket failed or is not open (POLLERR, POLLNVAL)
};
// Waits up to timeout_ms for input (or a condition) on `fd`.
WaitResult WaitReadable(int fd, int timeout_ms);

struct [[nodiscard]] EventResult {
  enum State { kReady, kTimeout, kFailed } state = kTimeout;
  short revents = 0;  // kReady: what came (POLLERR, POLLHUP, POLLNVAL among them)
  int error = 0;      // kFailed
};
// Waits up to timeout_ms (negative: without limit) for `events` (POLLIN,
// POLLOUT; 0 for a hang-up or an error only) on `fd`. An interrupted wait
// goes on for the time that is left, so a signal neither ends it early nor
// makes it longer.
EventResult WaitForEvents(int fd, short events, int timeout_ms);

struct [[nodiscard]] IoResult {
  ssize_t bytes = 0;  // -1 on failure; 0 from a receive: the peer closed
  int error = 0;
  bool ok() const { return bytes >= 0; }
};
// Octets waiting to be read (FIONREAD).
IoResult PendingBytes(int fd);
IoResult Receive(int fd, void* buffer, size_t size);
// The same without blocking: EAGAIN when nothing is waiting.
IoResult ReceiveNoWait(int fd, void* buffer, size_t size);
// Whether a connected stream socket is still open, told by one peek that
// neither waits nor takes anything from the reader: data waiting or nothing
// yet (kOpen), the peer's end of stream (kClosed), or a failure (kFailed,
// its errno in *error when given).
enum class LinkState { kOpen, kClosed, kFailed };
LinkState PeekLinkState(int fd, int* error = nullptr);
// A datagram and the dotted address of its sender.
IoResult ReceiveFrom(int fd, void* buffer, size_t size, std::string* sender);
// One send; never raises SIGPIPE.
IoResult Send(int fd, const void* data, size_t size);
// The same without blocking: what does not fit into the socket buffer now
// is not sent. With `more`, TCP may hold a last partial segment back for
// what follows (MSG_MORE): a shutdown right after then sends it with the FIN.
IoResult SendNoWait(int fd, const void* data, size_t size, bool more = false);
// One send that waits at most `wait_ms` for room in the socket buffer when
// nothing fits now (as a blocking send under SO_SNDTIMEO does, without
// setting the option): EAGAIN when no room came in time.
IoResult SendWithin(int fd, const void* data, size_t size, int wait_ms, bool more = false);
// One datagram to a dotted IPv4 address and port; EINVAL for an address that
// is not dotted IPv4.
IoResult SendTo(int fd, const std::string& ipv4, uint16_t port, const void* data, size_t size);

// Which open socket a descriptor names (the device and inode of what it
// refers to). State kept per descriptor number takes the identity when it
// begins and compares it later: a socket closed and replaced by another
// under the same number has another identity.
struct SocketIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool is_socket = false;  // false: a file, a pipe or another kind of descriptor
  bool operator==(const SocketIdentity&) const = default;
};
// The identity of what `fd` refers to; nullopt when it refers to nothing
// (closed or negative).
std::optional<SocketIdentity> IdentityOf(int fd);
// `fd` is open and still refers to what `identity` was taken from.
bool StillRefersTo(int fd, const SocketIdentity& identity);

// No more sending; the peer sees the end of the stream.
void ShutdownSending(int fd);
// Shuts both directions down (waking a thread blocked on the socket), then
// closes. Negative descriptors are ignored.
void ShutdownAndClose(int fd);
void Close(int fd);

// Dotted text of an IPv4 address in network byte order.
std::string DottedAddress(uint32_t ipv4);
// Text of the peer's IPv4 address ("0.0.0.0" when unknown) and its port.
std::string PeerAddress(int fd);
uint16_t PeerPort(int fd);
// The IPv4 addresses (dotted) the local host name resolves to, at most 100.
std::vector<std::string> LocalHostAddresses();

}  // namespace kel::net
