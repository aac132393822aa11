/*
 * Opens a tty without blocking, takes it exclusively and puts it in raw mode, and SetSpeed maps a
 * bit rate to a termios code through a fixed table. ReadWait and WriteWait poll once for
 * readiness, then make one read or write. A timeout or EAGAIN comes back as 0 bytes, and a hang-up
 * or end of file sets `closed`. The same descriptor may be a socket, which IsSocket detects so
 * that writes use send with MSG_NOSIGNAL and the flush is skipped.
 */
#include "platform/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>

namespace kel::serial {
namespace {

struct SpeedCode {
  uint32_t bps;
  speed_t code;
};
// Only these nine rates are accepted; any other rate makes SetSpeed return false without touching
// the device.
constexpr std::array<SpeedCode, 9> kSpeeds{{{1200, B1200},
                                            {2400, B2400},
                                            {4800, B4800},
                                            {9600, B9600},
                                            {19200, B19200},
                                            {38400, B38400},
                                            {57600, B57600},
                                            {115200, B115200},
                                            {230400, B230400}}};

bool IsSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  // SO_TYPE is read only to tell sockets apart: getsockopt succeeds on a socket and fails on any
  // other descriptor.
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

int Poll(int fd, short events, int timeout_ms, short* revents) {
  pollfd p{fd, events, 0};
  int r;
  // Each retry after EINTR starts the full timeout again.
  do r = poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  *revents = p.revents;
  return r;
}

}  // namespace

OpenResult OpenRaw(const std::string& path) {
  OpenResult r;
  r.fd.reset(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!r.fd.valid()) {
    r.error = errno;
    // EACCES is counted as busy along with EBUSY, which comes back for a tty already held
    // exclusively.
    r.busy = errno == EBUSY || errno == EACCES;
    return r;
  }
  if (ioctl(r.fd.get(), TIOCEXCL) != 0 && errno != ENOTTY) {
    r.error = errno;
    r.fd.reset();
    return r;
  }
  termios t{};
  if (tcgetattr(r.fd.get(), &t) != 0) {
    r.error = errno;
    r.fd.reset();
    return r;
  }
  cfmakeraw(&t);
  // CLOCAL ignores the modem control lines and CREAD enables the receiver. Clearing CSTOPB, PARENB
  // and CRTSCTS gives one stop bit, no parity and no hardware flow control.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN and VTIME at 0, a read returns at once with whatever is there; all waiting happens
  // in poll.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(r.fd.get(), TCSANOW, &t) != 0) {
    r.error = errno;
    r.fd.reset();
  }
  return r;
}

void ReleaseExclusive(int fd) { (void)ioctl(fd, TIOCNXCL); }

bool SetSpeed(int fd, uint32_t bps) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  for (const SpeedCode& s : kSpeeds) {
    if (s.bps != bps) continue;
    cfsetispeed(&t, s.code);
    cfsetospeed(&t, s.code);
    return tcsetattr(fd, TCSANOW, &t) == 0;
  }
  return false;
}

void DiscardPending(int fd) {
  if (!IsSocket(fd)) (void)tcflush(fd, TCIOFLUSH);
}

IoResult ReadWait(int fd, void* buffer, size_t size, int timeout_ms) {
  IoResult r;
  short revents = 0;
  int n = Poll(fd, POLLIN, timeout_ms, &revents);
  if (n < 0) return IoResult{-1, errno, false};
  if (n == 0) return r;
  // POLLHUP alone does not stop here, so data still pending can be read first. The hang-up then
  // shows up as EIO or 0 from read.
  if (revents & (POLLERR | POLLNVAL)) return IoResult{-1, EIO, true};
  ssize_t got;
  do got = read(fd, buffer, size);
  while (got < 0 && errno == EINTR);
  // EAGAIN after a ready poll is reported like a timeout: 0 bytes and no failure.
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return r;
  // A pty whose other side closed reads EIO; a socket reads 0.
  if (got < 0) return IoResult{-1, errno, errno == EIO};
  if (got == 0) return IoResult{-1, 0, true};
  r.bytes = got;
  return r;
}

IoResult WriteWait(int fd, const void* data, size_t size, int timeout_ms) {
  IoResult r;
  short revents = 0;
  int n = Poll(fd, POLLOUT, timeout_ms, &revents);
  if (n < 0) return IoResult{-1, errno, false};
  if (n == 0) return r;
  if (revents & (POLLERR | POLLNVAL | POLLHUP)) return IoResult{-1, EIO, true};
  ssize_t put;
  do put = IsSocket(fd) ? send(fd, data, size, MSG_NOSIGNAL) : write(fd, data, size);
  while (put < 0 && errno == EINTR);
  // A partial write returns fewer bytes than `size`; the caller must send the rest.
  if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return r;
  if (put < 0) return IoResult{-1, errno, errno == EPIPE || errno == EIO};
  r.bytes = put;
  return r;
}

}  // namespace kel::serial
