/*
 * Wraps BSD sockets, poll and getaddrinfo so that each call returns its outcome as a value
 * (descriptor, errno, stage) rather than leaving errno to the caller. Listening, binding and
 * sending to a text address work in IPv4 only, while ConnectTcp and AddressesFor follow the family
 * that the lookup or the socket gives. Sockets are created close-on-exec, sends pass MSG_NOSIGNAL
 * so that a closed peer yields EPIPE instead of a signal, and blocking calls are retried on EINTR.
 * ConnectTcp resolves the host, filters each candidate through the caller's AddressCheck and hands
 * it to ConnectWithin, which bounds the connect by a poll timeout.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace kel::net {
namespace {

// The wildcard IPv4 address in network byte order; callers overwrite sin_addr when they are given
// an address.
sockaddr_in AnyAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return addr;
}

// Reads errno before close() can change it, and closes fd so that a failed stage leaks no
// descriptor; the socket stage passes -1.
ListenResult ListenFailed(ListenResult::Stage stage, int fd) {
  ListenResult r;
  r.stage = stage;
  r.error = errno;
  if (fd >= 0) ::close(fd);
  return r;
}

// 1 ready, 0 timed out, -1 failed; interruptions are waited through.
int PollOne(int fd, short events, int timeout_ms) {
  EventResult r = WaitForEvents(fd, events, timeout_ms);
  return r.state == EventResult::kReady ? 1 : r.state == EventResult::kTimeout ? 0 : -1;
}

// Splits milliseconds for timeval: 1500 gives 1 s and 500000 µs. A failing setsockopt is ignored.
void SetTimeout(int fd, int option, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

IoResult FromCall(ssize_t n) {
  IoResult r;
  r.bytes = n;
  if (n < 0) r.error = errno;
  return r;
}

}  // namespace

// SO_REUSEADDR lets a restarted process bind the port while old connections linger in TIME_WAIT.
// An empty address listens on all interfaces.
ListenResult OpenTcpListener(const std::string& address, uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenFailed(ListenResult::kSocket, -1);
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = AnyAddress(port);
  // An address that is not one must never widen to all interfaces.
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return ListenFailed(ListenResult::kBind, fd);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return ListenFailed(ListenResult::kBind, fd);
  if (::listen(fd, backlog) != 0) return ListenFailed(ListenResult::kListen, fd);
  ListenResult r;
  r.fd = fd;
  return r;
}

// The same address rules as OpenTcpListener, without SO_REUSEADDR or listen().
ListenResult BindUdp(const std::string& address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ListenFailed(ListenResult::kSocket, -1);
  sockaddr_in addr = AnyAddress(port);
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    return ListenFailed(ListenResult::kBind, fd);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return ListenFailed(ListenResult::kBind, fd);
  ListenResult r;
  r.fd = fd;
  return r;
}

SocketResult Accept(int listen_fd) {
  SocketResult r;
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  do r.fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
  while (r.fd < 0 && errno == EINTR);
  if (r.fd < 0)
    r.error = errno;
  else
    r.peer_ipv4 = peer.sin_addr.s_addr;
  return r;
}

// Sorts the failure for an accept loop. Errors of one connection mean take the next; running out
// of descriptors or memory means wait, then retry. Anything else, such as EBADF or EINVAL, means
// the listener itself is unusable.
AcceptFailure ClassifyAcceptFailure(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names share one value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPERM:  // refused by a firewall rule
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return AcceptFailure::kNextConnection;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kBackOff;
    default:
      return AcceptFailure::kListenerFailed;
  }
}

ConnectResult ConnectTcp(const std::string& host, uint16_t port, int timeout_ms,
                         const std::string& local_address, const AddressCheck& allow) {
  ConnectResult r;
  addrinfo hints{};
  // A local address forces AF_INET, because BindLocal binds IPv4 only.
  hints.ai_family = local_address.empty() ? AF_UNSPEC : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // Tries the host as a numeric address first, with no DNS. Only when that fails does a name
  // lookup run, which name_lookup records.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
    r.name_lookup = true;
    hints.ai_flags = 0;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
      r.stage = ConnectResult::kLookup;
      return r;
    }
  }
  // With no check every candidate counts as allowed. Otherwise all refused gives kRefused, with
  // the last refused address in r.refused, and one allowed but unreachable gives kConnect.
  bool any_allowed = !allow;
  // Stops at the first connected socket; a socket whose connect failed closes when fd leaves scope
  // at the end of its iteration.
  for (addrinfo* a = found; a != nullptr && !r.fd; a = a->ai_next) {
    if (allow) {
      std::optional<IpAddress> address = FromSockaddr(a->ai_addr);
      if (!address || !allow(*address)) {
        if (address) r.refused = ToText(*address);
        continue;
      }
      any_allowed = true;
    }
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    // A bind failure ends the whole attempt with kBind rather than trying further candidates.
    if (fd && !local_address.empty() && !BindLocal(fd.get(), local_address, 0)) {
      r.stage = ConnectResult::kBind;
      break;
    }
    if (fd && ConnectWithin(fd.get(), a->ai_addr, a->ai_addrlen, timeout_ms)) r.fd = std::move(fd);
  }
  ::freeaddrinfo(found);
  if (!r.fd && r.stage == ConnectResult::kOk)
    r.stage = any_allowed ? ConnectResult::kConnect : ConnectResult::kRefused;
  return r;
}

// Makes the socket non-blocking to bound the connect, then restores the original flags whatever
// the outcome; *error gets 0 on success.
bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeout_ms, int* error) {
  int failure = 0;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    if (error) *error = errno;
    return false;
  }
  if (::connect(fd, address, length) != 0) {
    failure = errno;
    // Interrupted, the attempt goes on in the background as a pending one.
    if (failure == EINPROGRESS || failure == EINTR) {
      // Once the socket is writable, SO_ERROR holds the connect's outcome, 0 on success. A timeout
      // becomes ETIMEDOUT, and a negative timeout_ms waits indefinitely.
      int ready = PollOne(fd, POLLOUT, timeout_ms);
      if (ready == 1) {
        socklen_t size = sizeof failure;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
      } else {
        failure = ready == 0 ? ETIMEDOUT : errno;
      }
    }
    if (failure != 0) {
      // Abandon the attempt: the socket may connect elsewhere next.
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      (void)::connect(fd, &unspec, sizeof unspec);
    }
  }
  // A failed restore is reported only when the connect succeeded, so it never hides the connect's
  // own error.
  if (::fcntl(fd, F_SETFL, flags) != 0 && failure == 0) failure = errno;
  if (error) *error = failure;
  return failure == 0;
}

SocketResult OpenTcpSocket() {
  SocketResult r;
  r.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r.fd < 0) r.error = errno;
  return r;
}

SocketResult OpenUdpSocket() {
  SocketResult r;
  r.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (r.fd < 0) r.error = errno;
  return r;
}

// An empty address binds the wildcard, and port 0 lets the kernel choose. A text that is not IPv4
// fails before any socket option is touched.
bool BindLocal(int fd, const std::string& address, uint16_t port) {
  sockaddr_in local = AnyAddress(port);
  if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return false;
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

void SetReceiveBuffer(int fd, int bytes) {
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void SetNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetSendTimeout(int fd, int ms) { SetTimeout(fd, SO_SNDTIMEO, ms); }

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
void SetReceiveTimeout(int fd, int ms) { SetTimeout(fd, SO_RCVTIMEO, ms); }

// One poll, not retried: EINTR comes back as kInterrupted, and a timeout returns the result as
// default-constructed. kReadable is also set when only POLLHUP or POLLERR arrived, so callers
// check hang_up and broken.
WaitResult WaitReadable(int fd, int timeout_ms) {
  WaitResult r;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) {
    r.error = errno;
    r.state = r.error == EINTR ? WaitResult::kInterrupted : WaitResult::kFailed;
    return r;
  }
  if (ready == 0) return r;
  r.state = WaitResult::kReadable;
  r.hang_up = (p.revents & POLLHUP) != 0;
  r.broken = (p.revents & (POLLERR | POLLNVAL)) != 0;
  return r;
}

// Retries after EINTR with the remaining time taken from a steady-clock deadline and rounded up,
// so that a wait never ends early. A negative timeout_ms waits indefinitely, and a timeout returns
// the default state, which PollOne reads as 0.
EventResult WaitForEvents(int fd, short events, int timeout_ms) {
  EventResult r;
  pollfd p{fd, events, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int wait_ms = timeout_ms;
  for (;;) {
    int ready = ::poll(&p, 1, wait_ms);
    if (ready > 0) {
      r.state = EventResult::kReady;
      r.revents = p.revents;
      return r;
    }
    if (ready == 0) return r;
    if (errno != EINTR) {
      r.state = EventResult::kFailed;
      r.error = errno;
      return r;
    }
    if (timeout_ms >= 0) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

// FIONREAD: the count of bytes waiting to be read.
IoResult PendingBytes(int fd) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0) return FromCall(-1);
  return FromCall(pending);
}

IoResult Receive(int fd, void* buffer, size_t size) {
  ssize_t n;
  do n = ::recv(fd, buffer, size, 0);
  while (n < 0 && errno == EINTR);
  return FromCall(n);
}

IoResult ReceiveNoWait(int fd, void* buffer, size_t size) {
  ssize_t n;
  do n = ::recv(fd, buffer, size, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return FromCall(n);
}

// Peeks at one byte without consuming it or blocking. Data or EAGAIN means the link is open, and 0
// means the peer shut down in order.
LinkState PeekLinkState(int fd, int* error) {
  char octet;
  ssize_t n;
  do n = ::recv(fd, &octet, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return LinkState::kOpen;
  if (n == 0) return LinkState::kClosed;
  if (error != nullptr) *error = errno;
  return LinkState::kFailed;
}

// Device and inode identify what stands behind the descriptor, so a later mismatch in
// StillRefersTo shows that the number was closed and reused.
std::optional<SocketIdentity> IdentityOf(int fd) {
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return SocketIdentity{st.st_dev, st.st_ino, S_ISSOCK(st.st_mode)};
}

bool StillRefersTo(int fd, const SocketIdentity& identity) {
  std::optional<SocketIdentity> now = IdentityOf(fd);
  return now && *now == identity;
}

IoResult ReceiveFrom(int fd, void* buffer, size_t size, std::string* sender) {
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n;
  do n = ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  while (n < 0 && errno == EINTR);
  IoResult r = FromCall(n);
  char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
  if (n >= 0) inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
  *sender = dotted;
  return r;
}

IoResult Send(int fd, const void* data, size_t size) {
  ssize_t n;
  do n = ::send(fd, data, size, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return FromCall(n);
}

IoResult SendTo(int fd, const std::string& ipv4, uint16_t port, const void* data, size_t size) {
  sockaddr_in to = AnyAddress(port);
  // A text that is not IPv4 fails with EINVAL before anything is sent.
  if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) return IoResult{-1, EINVAL};
  ssize_t n;
  do n = ::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  while (n < 0 && errno == EINTR);
  return FromCall(n);
}

IoResult SendNoWait(int fd, const void* data, size_t size, bool more) {
  ssize_t n;
  do n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
  while (n < 0 && errno == EINTR);
  return FromCall(n);
}

// One attempt comes first. On EAGAIN it waits for POLLOUT until wait_ms has passed, then gives
// EAGAIN. A partial send comes back as it is, so the caller sends the rest. The remaining time is
// truncated, so less than 1 ms ends the wait.
IoResult SendWithin(int fd, const void* data, size_t size, int wait_ms, bool more) {
  IoResult r = SendNoWait(fd, data, size, more);
  if (r.ok() || (r.error != EAGAIN && r.error != EWOULDBLOCK)) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return IoResult{-1, EAGAIN};
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return FromCall(-1);
    // A timed-out or interrupted poll goes round again, and the deadline check decides whether to
    // stop.
    if (ready <= 0) continue;
    r = SendNoWait(fd, data, size, more);
    if (r.ok() || (r.error != EAGAIN && r.error != EWOULDBLOCK)) return r;
  }
}

void ShutdownSending(int fd) { (void)::shutdown(fd, SHUT_WR); }

void ShutdownAndClose(int fd) {
  if (fd < 0) return;
  (void)::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

// Takes the address in network byte order, as Accept stores it.
std::string DottedAddress(uint32_t ipv4) {
  in_addr addr{};
  addr.s_addr = ipv4;
  char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &addr, dotted, sizeof dotted);
  return dotted;
}

std::string PeerAddress(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET)
    inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
  return dotted;
}

// 0 when getpeername fails.
uint16_t PeerPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::vector<StreamAddress> AddressesFor(int fd, const std::string& host, uint16_t port) {
  std::vector<StreamAddress> out;
  int family = AF_INET;
  socklen_t family_length = sizeof family;
  // SO_DOMAIN gives the socket's family; if it cannot be read, IPv4 is assumed.
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &family_length) != 0) family = AF_INET;
  addrinfo hints{};
  // An IPv6 socket takes IPv6 addresses and, mapped, IPv4 ones (AI_V4MAPPED
  // alone maps only when a name has no IPv6 address; AI_ALL maps them all).
  hints.ai_family = family == AF_INET6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = family == AF_INET6 ? AI_V4MAPPED | AI_ALL : 0;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Skips any entry too long for sockaddr_storage, so the memcpy stays in bounds.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    StreamAddress a;
    std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw =
        ai->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
            : &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    inet_ntop(ai->ai_family, raw, text, sizeof text);
    a.text = text;
    out.push_back(std::move(a));
  }
  ::freeaddrinfo(list);
  return out;
}

std::vector<std::string> Ipv4AddressesOf(const std::string& name, size_t max) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty name gives an empty list without a lookup; max caps how many addresses are kept.
  if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a && out.size() < max; a = a->ai_next) {
    char dotted[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted)) out.emplace_back(dotted);
  }
  ::freeaddrinfo(list);
  return out;
}

std::vector<std::string> LocalHostAddresses() {
  char host[256];
  if (gethostname(host, sizeof host) != 0) return {};
  // gethostname may leave a truncated name unterminated, hence the forced terminator. At most 100
  // addresses are returned.
  host[sizeof host - 1] = '\0';
  return Ipv4AddressesOf(host, 100);
}

}  // namespace kel::net
