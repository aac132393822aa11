// What an SMPP client's query_sm or cancel_sm for an id with no record costs
// the server while the queue holds many files: the lookup of the message by
// its own queue file (message_index.cc). Queued files: the argument.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/pdulink/fresh_data_root.h"
#include "platform/files.h"
#include "service/core/paths.h"
#include "service/smppserver/message_index.h"

namespace {

void BM_UnknownIdWithQueuedFiles(benchmark::State& state) {
  kel::bench::FreshDataRoot root;
  std::string q = kel::core::QueueDir();
  (void)kel::fs::MakeDirs(q);
  for (int64_t i = 0; i < state.range(0); ++i)
    (void)kel::fs::ReplaceFile(q + "GW-" + std::to_string(i) + ".req", "PhoneNumber=1\r\n");
  uint64_t n = 0;
  for (auto _ : state) {
    bool found =
        kel::smppserver::FindIndexedMessage("NOSUCH-" + std::to_string(n++), "alice").has_value();
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_UnknownIdWithQueuedFiles)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
