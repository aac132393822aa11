// The URL client against a minimal local HTTP/1.1 server (in this program,
// so the figure is the client's, not a scripted server's):
//   KeepAliveSequential  one request after another over one kept-alive
//                        connection; items_per_second is requests per second
//   NewConnectionEach    the same with a new TCP connection per request
//   NotifyUrl            building one accounting report URL
// The service echoes its debug lines to standard output; they go to
// /dev/null here, as they do for a service without a console, and the
// results are printed on the original standard output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platform/fd.h"
#include "service/outbound/accounting_request.h"
#include "service/outbound/retrieve.h"

namespace kel::outbound {
namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";

// Answers every request on every connection with kAnswer until the program
// ends; one thread per connection.
class LocalServer {
 public:
  LocalServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.get(), 128) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { AcceptLoop(); }).detach();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  void AcceptLoop() {
    while (true) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) std::thread([fd] { Serve(UniqueFd(fd)); }).detach();
    }
  }
  static void Serve(UniqueFd fd) {
    std::string pending;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        bool close = pending.find("Connection: close") < end;
        pending.erase(0, end + 4);
        if (::send(fd.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0 || close) return;
      }
    }
  }
  UniqueFd listener_;
  uint16_t port_ = 0;
};

LocalServer& Server() {
  static LocalServer* server = new LocalServer;
  return *server;
}

void BM_KeepAliveSequential(benchmark::State& state) {
  KeepAliveSlot slot;
  RetrieveOptions o;
  o.keep_alive = &slot;
  std::string url = Server().Url("/accounting?Type=SMSOut&To=447700900001&Status=OK");
  for (auto _ : state) {
    UrlResponse r = RetrieveURL(url, o);
    if (!r.ok) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.body_length);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeepAliveSequential)->MinTime(3.0)->UseRealTime();

void BM_NewConnectionEach(benchmark::State& state) {
  std::string url = Server().Url("/accounting?Type=SMSOut&To=447700900001&Status=OK");
  for (auto _ : state) {
    UrlResponse r = RetrieveURL(url);
    if (!r.ok) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.body_length);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewConnectionEach)->MinTime(2.0)->UseRealTime();

void BM_NotifyUrl(benchmark::State& state) {
  core::AccountingEvent e;
  e.type = core::kAccountingSmsOut;
  e.account = "acme";
  e.recipient = "447700900001";
  e.message_id = "0000012345";
  e.content.data = "Your code is 1234 & valid for 5 minutes";
  e.smsc_name = "SMPP - 10.0.0.1:2775";
  e.status = "OK";
  for (auto _ : state) benchmark::DoNotOptimize(NotifyUrl("http://acct.example/cb?k=1", e));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NotifyUrl);

}  // namespace
}  // namespace kel::outbound

int main(int argc, char** argv) {
  int results = ::dup(1);
  if (results < 0 || !::freopen("/dev/null", "w", stdout)) return 2;
  std::ofstream out("/proc/self/fd/" + std::to_string(results));
  benchmark::Initialize(&argc, argv);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
