// What the SMPP server benchmarks share: a free port, raw PDUs, and relaysvc
// started in a fresh data root with one SMPP user.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "userstore/userstore.h"

namespace kel::bench {

inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline std::string Pdu(uint32_t command, uint32_t sequence, const std::string& body) {
  std::string h;
  for (uint32_t v : {static_cast<uint32_t>(16 + body.size()), command, 0u, sequence})
    for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((v >> shift) & 0xFF);
  return h + body;
}

inline uint32_t Word(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// The body of a bind as user "bench", SMPP 3.4.
inline std::string BindBody() {
  return std::string("bench") + '\0' + "bench-pw" + '\0' + '\0' + '\x34' + '\0' + '\0' + '\0';
}

// relaysvc with its SMPP port on `port` in a fresh data root (*home), with
// the [RELAYCFG] lines `extra` and the SMPP user "bench"; its pid.
inline pid_t StartRelaysvc(const std::string& relaysvc, uint16_t port, const std::string& extra,
                           std::string* home) {
  char tmpl[] = "/tmp/kel-smpp-bench-XXXXXX";
  *home = std::string(mkdtemp(tmpl)) + "/";
  setenv("RELAY_HOME", home->c_str(), 1);
  FILE* ini = fopen((*home + "RELAYCFG.INI").c_str(), "w");
  fprintf(ini,
          "[RELAYCFG]\r\nWebPort=%u\r\nSMPPPort=%u\r\nSeparateUserQueues=No\r\n"
          "MaxQDirEntries=1000000\r\n%s",
          FreePort(), port, extra.c_str());
  fclose(ini);
  SMSUserHandle users = nullptr;
  SMSOpenUserFile(&users, US_GENERIC_READ | US_GENERIC_WRITE);
  SMSUserRecord r{};
  snprintf(r.UserName, sizeof r.UserName, "bench");
  SMSUserSetPassword(&r, "bench-pw");
  r.EnableSmppLogin = 1;
  SMSAddUser(users, &r);
  SMSCloseUserFile(users);
  pid_t svc = fork();
  if (svc == 0) {
    if (chdir(home->c_str()) != 0) _exit(1);
    if (!freopen("/dev/null", "w", stdout)) _exit(1);
    execl(relaysvc.c_str(), relaysvc.c_str(), static_cast<char*>(nullptr));
    _exit(1);
  }
  return svc;
}

// A socket connected from `source` to the port on 127.0.0.1, or -1.
inline int ConnectFrom(uint16_t port, const char* source) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return s;
  ::close(s);
  return -1;
}

// Waits up to 10 s for the SMPP port to take connections; false when it does not.
inline bool WaitForPort(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int s = ConnectFrom(port, "127.0.0.1");
    if (s >= 0) {
      ::close(s);
      return true;
    }
  }
  return false;
}

}  // namespace kel::bench
