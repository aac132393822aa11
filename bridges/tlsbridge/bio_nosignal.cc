/*
 * Builds a BIO method once per process. It copies OpenSSL's socket BIO except for writes, which go
 * through send() with MSG_NOSIGNAL, so a vanished peer gives an error instead of SIGPIPE.
 * NewNoSignalSocketBio puts a socket on that method without taking ownership of it.
 */
#include "bridges/tlsbridge/bio_nosignal.h"

#include <sys/socket.h>

#include <cstring>
#include <mutex>

namespace kel::tls {

namespace {

int NoSignalWrite(BIO* bio, const char* data, int length) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  // A failed send that OpenSSL judges transient, such as EAGAIN on a non-blocking socket, sets the
  // retry flag, so TLS reports a want-write instead of a hard failure.
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int NoSignalPuts(BIO* bio, const char* text) {
  return NoSignalWrite(bio, text, static_cast<int>(strlen(text)));
}

const BIO_METHOD* Method() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket (no SIGPIPE)");
    // call_once does not run again after the lambda returns, so a failed BIO_meth_new leaves
    // method null and every later NewNoSignalSocketBio returns nullptr.
    if (m == nullptr) return;
    BIO_meth_set_write(m, NoSignalWrite);
    BIO_meth_set_puts(m, NoSignalPuts);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    method = m;
  });
  return method;
}

}  // namespace

BIO* NewNoSignalSocketBio(int fd) {
  const BIO_METHOD* method = Method();
  if (method == nullptr) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

}  // namespace kel::tls
