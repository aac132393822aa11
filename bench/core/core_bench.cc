// Costs of the core's per-thread and per-line machinery: how long 200
// registered threads take to leave after the stop flag rises, and the cost of
// a debug line with the file log off and on.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "userstore/userstore.h"

namespace {

using namespace kel::core;

void BM_ShutdownOf200Threads(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    StopFlag().store(false);
    std::atomic<int> started{0};
    for (int i = 0; i < 200; ++i)
      StartServiceThread("ThreadIdle", [&] {
        ++started;
        while (!StopRequested()) SleepUnlessStopping(1000);
      });
    while (started < 200) std::this_thread::yield();
    state.ResumeTiming();
    RequestStop();
    while (ActiveThreadCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  StopFlag().store(false);
}
BENCHMARK(BM_ShutdownOf200Threads)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DebugLine(benchmark::State& state) {
  MutableSettings().debug = state.range(0) != 0;
  // Standard output goes to /dev/null so that the terminal is not measured.
  FILE* saved = stdout;
  stdout = fopen("/dev/null", "w");
  for (auto _ : state) DebugLine("Bench", "a typical debug line of moderate length 12345");
  fclose(stdout);
  stdout = saved;
  MutableSettings().debug = false;
}
BENCHMARK(BM_DebugLine)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  char templ[] = "/tmp/kel-core-bench-XXXXXX";
  const char* home = mkdtemp(templ);
  if (!home) return 2;
  setenv("RELAY_HOME", home, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::string cleanup = std::string("rm -rf ") + home;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
