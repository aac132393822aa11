// What idle SMPP sessions cost relaysvc: 1,000 applications (25 from each of
// 40 loopback addresses) bind as transceivers and then stay silent; the
// figures are the service's threads, resident memory and CPU time over 10 s
// of that idleness, next to the same figures before any session.
//
// Usage: smpp_idle_bench path/to/relaysvc [sessions]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/smppserver/smpp_bench_support.h"

namespace {

// A field of /proc/<pid>/status ("Threads", "VmRSS"), as a number.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

// User plus system CPU time of the process so far, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

void Report(const char* when, pid_t svc) {
  long before = CpuTicks(svc);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double cpu = 100.0 * static_cast<double>(CpuTicks(svc) - before) /
               (10.0 * static_cast<double>(sysconf(_SC_CLK_TCK)));
  printf("%-22s threads=%ld rss_kb=%ld idle_cpu=%.1f%%\n", when, StatusField(svc, "Threads"),
         StatusField(svc, "VmRSS"), cpu);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s path/to/relaysvc [sessions]\n", argv[0]);
    return 2;
  }
  std::string relaysvc = std::filesystem::absolute(argv[1]);
  int sessions = argc > 2 ? atoi(argv[2]) : 1000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
  setrlimit(RLIMIT_NOFILE, &lim);
  uint16_t port = kel::bench::FreePort();
  std::string home;
  std::string limits = "SMPPMaxConnections=" + std::to_string(sessions + 16) +
                       "\r\nSMPPServerMaxConnectionsPerUser=" + std::to_string(sessions) + "\r\n";
  pid_t svc = kel::bench::StartRelaysvc(relaysvc, port, limits, &home);
  if (!kel::bench::WaitForPort(port)) {
    fprintf(stderr, "relaysvc did not open the SMPP port\n");
    kill(svc, SIGTERM);
    return 1;
  }
  Report("no session:", svc);
  std::vector<int> links;
  std::string bind = kel::bench::Pdu(0x00000009, 1, kel::bench::BindBody());
  int bound = 0;
  for (int i = 0; i < sessions; ++i) {
    std::string from = "127.0.6." + std::to_string(1 + i / 25);
    int fd = kel::bench::ConnectFrom(port, from.c_str());
    if (fd < 0) break;
    (void)!::send(fd, bind.data(), bind.size(), 0);
    char head[64];
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = ::recv(fd, head, sizeof head, 0);
    if (n >= 16 && kel::bench::Word(std::string(head, 16), 8) == 0) ++bound;
    links.push_back(fd);
  }
  printf("sessions bound: %d of %d\n", bound, sessions);
  Report("sessions idle:", svc);
  for (int fd : links) ::close(fd);
  kill(svc, SIGTERM);
  waitpid(svc, nullptr, 0);
  std::filesystem::remove_all(home);
  return bound == sessions ? 0 : 1;
}
