// Recombination while many long messages wait: 20,000 senders have each sent
// part 1 of a 255-part message that never completes. The inbound thread runs
// a recombination pass after every scan (about once a second when idle), so
// the cost of a pass that finds nothing new is a steady load on the service.
//
//   BM_IdlePass          one pass with nothing changed
//   BM_PassAfterArrival  one pass after one more segment of a new sender
//
// Counters: waiting_files, the segment files left in the inbound queue after
// parking (the bound on waiting sets caps them), and joined, the messages the
// parking gave up on early to keep that bound.
//
// The data root lives in a fresh directory under $TMPDIR (default /tmp),
// removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "service/core/paths.h"
#include "service/inbound/recombine.h"
#include "service/queue/queue.h"
#include "userstore/userstore.h"

namespace {

using namespace kel;

constexpr size_t kSets = 20000;

std::string g_root;  // ends with '/'
size_t g_next_sender = 0;

void ParkPartOne() {
  std::string sender = "+44770" + std::to_string(1000000 + g_next_sender++);
  inbound::UdhInfo udh;
  udh.concatenated = true;
  udh.reference = 0x2A;
  udh.count = 255;
  udh.number = 1;
  std::string content = queue::MessageFileBuilder(queue::MessageKind::kInbound)
                            .Line("Sender", sender)
                            .Line("PhoneNumber", "5551234")
                            .Line("UDH", "0500032AFF01")
                            .Data("part one of a message that never completes")
                            .Take();
  if (inbound::ParkSegment(content, sender, udh) != inbound::ParkResult::kParked) abort();
}

size_t CountFiles(const char* extension) {
  size_t n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(core::InboundDir()))
    n += e.is_regular_file() && e.path().extension() == extension;
  return n;
}

void Fill() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  std::filesystem::create_directories(core::InboundDir());
  for (size_t i = 0; i < kSets; ++i) ParkPartOne();
  (void)inbound::RecombineSARMessages(UnixNow());  // the first pass after start-up
}

void Report(benchmark::State& state) {
  state.counters["waiting_files"] = static_cast<double>(CountFiles(".SAR"));
  state.counters["joined"] = static_cast<double>(CountFiles(".in"));
}

void BM_IdlePass(benchmark::State& state) {
  Fill();
  for (auto _ : state) benchmark::DoNotOptimize(inbound::RecombineSARMessages(UnixNow()));
  Report(state);
}
BENCHMARK(BM_IdlePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassAfterArrival(benchmark::State& state) {
  Fill();
  for (auto _ : state) {
    state.PauseTiming();
    ParkPartOne();
    state.ResumeTiming();
    benchmark::DoNotOptimize(inbound::RecombineSARMessages(UnixNow()));
  }
  Report(state);
}
BENCHMARK(BM_PassAfterArrival)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kel-recombine-bench-XXXXXX";
  if (!mkdtemp(templ.data())) return 2;
  g_root = templ + "/";
  setenv("RELAY_HOME", g_root.c_str(), 1);
  SMSIniSetFilename((g_root + "RELAYCFG.INI").c_str());
  MMSCIniSetFilename((g_root + "MMSC.INI").c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_root);
  return 0;
}
