/*
 * Gives the test binary one private temporary data root, created by a static object before main,
 * and removes that tree at exit. Creating it points RELAY_HOME and the INI file name at the
 * directory, so SetRelaycfg writes into it. MakeSocketPair yields connected UNIX stream sockets.
 * AcceptInBackground runs the server handshake on its own thread so the test thread can drive the
 * client end, and Join must return before the session is used. SendAll and RecvExactly loop until
 * the whole length has moved.
 */
#include "tests/tlsbridge/tls_env.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>

#include "userstore/userstore.h"

namespace kel::testing {

namespace {

struct FreshRelayHome {
  FreshRelayHome() {
    const char* base = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six Xs in place, so templ
    // then holds the created path.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kel-tls-XXXXXX";
    // If mkdtemp fails, dir stays empty: DataRoot then returns "" and the destructor removes
    // nothing.
    if (mkdtemp(templ.data()) != nullptr) {
      dir = templ + "/";
      setenv("RELAY_HOME", dir.c_str(), 1);
      std::string ini = dir + "RELAYCFG.INI";
      SMSIniSetFilename(ini.c_str());
    }
  }
  ~FreshRelayHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

FreshRelayHome& Home() {
  static FreshRelayHome home;
  return home;
}

// Created before main so that nothing computes the data root earlier.
const FreshRelayHome& early_home = Home();

}  // namespace

const std::string& DataRoot() { return Home().dir; }

void SetRelaycfg(const char* key, const char* value) {
  SMSIniWriteProfileString("RELAYCFG", key, value);
}

SocketPair MakeSocketPair() {
  int fds[2] = {-1, -1};
  SocketPair pair;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    pair.client.reset(fds[0]);
    pair.server.reset(fds[1]);
  }
  return pair;
}

AcceptInBackground::AcceptInBackground(int socket) {
  // The lambda captures this, so the object must outlive the thread; the destructor joins if the
  // test never called Join.
  thread_ = std::thread([this, socket] {
    char error[2048] = {0};
    session_ = sslAcceptSession(socket, error, sizeof error);
    error_ = error;
  });
}

AcceptInBackground::~AcceptInBackground() {
  if (!joined_) Join();
}

SSLSESSION AcceptInBackground::Join() {
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return session_;
}

bool SendAll(SSLSESSION session, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    int n = sslSend(session, data.data() + sent, static_cast<int>(data.size() - sent));
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool RecvExactly(SSLSESSION session, size_t length, std::string* out) {
  out->clear();
  char buf[8192];
  while (out->size() < length) {
    // Asks for the smaller of what is still missing and the buffer, e.g. 10000 wanted gives 8192
    // and then 1808.
    size_t want = length - out->size() < sizeof buf ? length - out->size() : sizeof buf;
    int n = sslRecv(session, buf, static_cast<int>(want));
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kel::testing
