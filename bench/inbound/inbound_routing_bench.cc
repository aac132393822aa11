// Inbound routing throughput: 20,000 ".in" files in the inbound queue,
// routed by an [Inbound SMS Routing] line to one account and written into
// its queue, by one inbound thread (BM_RouteToInbox/threads:1) and by two
// side by side as the service runs them (threads:2). Per file this is the
// whole path: claim, load, route, write the account's file, the outbound
// and account log lines, remove. The files are written outside the timing;
// the figure is files per second.
//
// The data root lives in a fresh directory under $TMPDIR (default /tmp),
// removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "service/core/paths.h"
#include "service/inbound/inbound.h"
#include "service/inbound/inbound_routing.h"
#include "service/queue/queue.h"
#include "userstore/userstore.h"

namespace {

using namespace kel;

constexpr size_t kFiles = 20000;

std::string g_root;  // ends with '/'

void FillInboundQueue() {
  std::filesystem::remove_all(core::InboundDir());
  std::filesystem::remove_all(core::UsersDir());
  std::string content = queue::MessageFileBuilder(queue::MessageKind::kInbound)
                            .Line("ModemName", "SMPP - smsc.bench:2775")
                            .Line("Sender", "+447700900123")
                            .Line("PhoneNumber", "5551234")
                            .Data("Your code is 123456. It expires in 10 minutes.")
                            .Take();
  for (size_t i = 0; i < kFiles; ++i)
    if (queue::CreateMessageFile(core::InboundDir(), "in", content).empty()) abort();
}

void BM_RouteToInbox(benchmark::State& state) {
  size_t threads = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    FillInboundQueue();
    state.ResumeTiming();
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t)
      workers.emplace_back([] {
        inbound::InboundScanner scanner;
        while (scanner.ScanRound("*.in") > 0) {
        }
      });
    for (std::thread& w : workers) w.join();
    state.PauseTiming();
    size_t delivered = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(core::AccountQueueDir("alice")))
      delivered += e.is_regular_file();
    if (delivered != kFiles) state.SkipWithError("not every file was delivered");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_RouteToInbox)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("threads")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kel-inbound-bench-XXXXXX";
  if (!mkdtemp(templ.data())) return 2;
  g_root = templ + "/";
  setenv("RELAY_HOME", g_root.c_str(), 1);
  SMSIniSetFilename((g_root + "RELAYCFG.INI").c_str());
  MMSCIniSetFilename((g_root + "MMSC.INI").c_str());
  SMSIniWriteProfileString("Inbound SMS Routing", "alice", "555*");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_root);
  return 0;
}
