// The user-space cost of handling one send request, without sockets: the
// request as ApacheBench sends it is handled by the request cycle in this
// process, its answer kept in memory, its queue file written as the service
// writes it.
//   SendRequest      the whole request: parameters, login, file, log line,
//                    result page; user_us is the thread's user CPU per request
//                    (tick resolution: compare several runs), allocs the
//                    allocations per request
//   ReadParameters   reading the submission's parameters only
//   ResultPage       the result page only
//   WebLogLine       the SMS web log line only
// The data root is a fresh temporary directory; the queue files are removed
// between batches, outside the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "service/core/message_log.h"
#include "service/core/settings.h"
#include "service/http/send/send_request.h"
#include "service/http/server/pages.h"
#include "service/http/server/request_cycle.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

constexpr std::string_view kRequest =
    "GET /?PhoneNumber=447700900123&Text=Benchmark%20message HTTP/1.0\r\n"
    "Host: 127.0.0.1:8800\r\nUser-Agent: ApacheBench/2.3\r\nAccept: */*\r\n\r\n";

std::string g_home;
std::atomic<uint64_t> g_allocations{0};

double ThreadUserSeconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + u.ru_utime.tv_usec / 1e6;
}

void RemoveQueueFiles() {
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(g_home + "Q", ec))
    if (e.is_regular_file()) std::filesystem::remove(e.path(), ec);
}

RequestBuffer Buffer() {
  RequestBuffer b;
  b.data = std::string(kRequest);
  CheckComplete(&b);
  return b;
}

void SendRequest(benchmark::State& state) {
  const std::string peer = "127.0.0.1";
  double user = 0;
  uint64_t allocations = 0;
  int64_t n = 0;
  for (auto _ : state) {
    RequestBuffer b = Buffer();
    Connection c(-1, 0);
    c.HoldResponse(1 << 20);
    double before = ThreadUserSeconds();
    uint64_t allocations_before = g_allocations.load();
    HandleRequest(c, b, peer);
    allocations += g_allocations.load() - allocations_before;
    user += ThreadUserSeconds() - before;
    std::string answer = c.TakePending();
    if (!answer.starts_with("HTTP/1.0 200 OK")) {
      state.SkipWithError(("unexpected answer: " + answer).c_str());
      break;
    }
    if (++n % 2000 == 0) {
      state.PauseTiming();
      RemoveQueueFiles();
      state.ResumeTiming();
    }
  }
  state.counters["user_us"] = benchmark::Counter(user * 1e6 / static_cast<double>(n));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(n));
  RemoveQueueFiles();
}
BENCHMARK(SendRequest)->Iterations(20000);

void ReadParameters(benchmark::State& state) {
  RequestBuffer b = Buffer();
  for (auto _ : state) {
    Params p(b.request_line(), b.body());
    benchmark::DoNotOptimize(ReadSendRequest(p, false));
  }
}
BENCHMARK(ReadParameters);

void ResultPage(benchmark::State& state) {
  RequestBuffer b = Buffer();
  const std::vector<std::string> entries = {"MessageID=1A2B3C4D, Recipient=447700900123"};
  for (auto _ : state) {
    Connection c(-1, 0);
    c.HoldResponse(1 << 20);
    WebRequest r(c, b);
    SendResultPage(r, "javascript:history.back()", entries);
    benchmark::DoNotOptimize(c.TakePending());
  }
}
BENCHMARK(ResultPage);

void WebLogLine(benchmark::State& state) {
  for (auto _ : state) core::LogWeb("127.0.0.1", "", "447700900123", "Text");
}
BENCHMARK(WebLogLine);

}  // namespace
}  // namespace kel::http

// Every allocation through operator new is counted (the request's own and
// the standard library's on its behalf).
void* operator new(size_t size) {
  kel::http::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  char templ[] = "/tmp/kel-request-bench-XXXXXX";
  const char* home = mkdtemp(templ);
  if (!home) return 2;
  kel::http::g_home = std::string(home) + "/";
  setenv("RELAY_HOME", home, 1);
  std::ofstream(kel::http::g_home + "RELAYCFG.INI")
      << "[RELAYCFG]\r\nSeparateUserQueues=No\r\nMaxQDirEntries=1000000\r\n";
  SMSIniSetFilename((kel::http::g_home + "RELAYCFG.INI").c_str());
  MMSCIniSetFilename((kel::http::g_home + "MMSC.INI").c_str());
  kel::core::LoadGlobalSettings();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
