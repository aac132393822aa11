// Queue throughput beside the raw file-system rate of the same run.
//
// BM_RawFileOps: per message, the plain system calls a hand-over by files
// needs at least: create + write + close a temporary, rename it to its
// final name, unlink it. BM_QueueCycle: per message, the real protocol:
// CreateMessageFile (anonymous file linked in under a unique name), claim
// (open + flock + link check), LoadSMSMessage, CompleteMessage. The *Batch
// variants publish 1000 messages before consuming them, so the directory
// holds a backlog as a busy queue does. BM_Walk100k: one full QueueWalk of a
// queue of 100,000 files. BM_BulkExpansion: one bulk job of 10,000
// recipients in one list expanded into the outbound queue (staged, recorded,
// renamed in), reported as recipients per second; the queue is emptied
// outside the timing.
//
// The data root and the queues live in a fresh directory under $TMPDIR
// (default /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "service/core/settings.h"
#include "service/queue/queue.h"

namespace {

using namespace kel;

std::string g_root;  // ends with '/'

const std::string& Content() {
  static const std::string content = queue::MessageFileBuilder()
                                         .Line("PhoneNumber", "+447700900123")
                                         .Line("Sender", "Kel")
                                         .Data("Your code is 123456. It expires in 10 minutes.")
                                         .Line("SubmitUser", "bench")
                                         .Take();
  return content;
}

std::string FreshDir(const char* name) {
  std::string dir = g_root + name + "/";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void RawCreate(const std::string& dir, unsigned n, std::string* final_name) {
  char temp[64], name[64];
  snprintf(temp, sizeof temp, "%s.~t%u", dir.c_str(), n);
  snprintf(name, sizeof name, "%08X.req", n);
  int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, Content().data(), Content().size()) < 0) abort();
  ::close(fd);
  *final_name = dir + name;
  if (::rename(temp, final_name->c_str()) != 0) abort();
}

void BM_RawFileOps(benchmark::State& state) {
  std::string dir = FreshDir("raw");
  unsigned n = 0;
  std::string path;
  for (auto _ : state) {
    RawCreate(dir, ++n, &path);
    if (::unlink(path.c_str()) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations());
}

bool Consume(const std::string& path) {
  fs::ClaimedFile file;
  if (fs::ClaimedFile::Claim(path, &file) != fs::ClaimState::kClaimed) return false;
  queue::SmsMessage m = queue::LoadSMSMessage(file);
  benchmark::DoNotOptimize(m);
  return m.phone_number.size() == 13 && queue::CompleteMessage(&file).ok();
}

void BM_QueueCycle(benchmark::State& state) {
  std::string dir = FreshDir("cycle");
  for (auto _ : state) {
    std::string path = queue::CreateMessageFile(dir, "req", Content());
    if (path.empty() || !Consume(path)) abort();
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr unsigned kBatch = 1000;

void BM_RawFileOpsBatch(benchmark::State& state) {
  std::string dir = FreshDir("rawbatch");
  std::vector<std::string> paths(kBatch);
  unsigned n = 0;
  for (auto _ : state) {
    for (std::string& p : paths) RawCreate(dir, ++n, &p);
    for (const std::string& p : paths)
      if (::unlink(p.c_str()) != 0) abort();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_QueueCycleBatch(benchmark::State& state) {
  std::string dir = FreshDir("batch");
  std::vector<std::string> paths(kBatch);
  for (auto _ : state) {
    for (std::string& p : paths) {
      p = queue::CreateMessageFile(dir, "req", Content());
      if (p.empty()) abort();
    }
    for (const std::string& p : paths)
      if (!Consume(p)) abort();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_Walk100k(benchmark::State& state) {
  constexpr unsigned kFiles = 100000;
  std::string dir = FreshDir("walk");
  for (unsigned i = 0; i < kFiles; ++i) {
    if (queue::CreateMessageFile(i % 10 ? dir : dir + "user" + std::to_string(i % 7) + "/", "req",
                                 Content())
            .empty())
      abort();
  }
  size_t found = 0;
  for (auto _ : state) {
    queue::QueueWalk walk;
    if (!walk.Open(dir, "*.REQ").ok()) abort();
    std::string name;
    found = 0;
    while (walk.Next(&name)) ++found;
  }
  if (found != kFiles) abort();
  state.counters["files"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * kFiles);
  std::filesystem::remove_all(dir);
}

void BM_BulkExpansion(benchmark::State& state) {
  constexpr int kRecipients = 10000;
  std::string bulk = g_root + "BULKQ/";
  std::string list;
  for (int i = 0; i < kRecipients; ++i)
    list += "B" + std::to_string(i) + ".req=+4477009" + std::to_string(10000 + i) + "\r\n";
  kel::core::MutableSettings().max_q_dir_entries = 1000000;  // no pacing wait
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(g_root + "Q");
    std::string job = bulk + "JOB/";
    std::filesystem::create_directories(job);
    if (!fs::ReplaceFile(job + "M1.REQ", Content()).ok() ||
        !fs::ReplaceFile(job + "R0000001.BLK", list).ok())
      abort();
    state.ResumeTiming();
    if (queue::ProcessBulkJob(job).files != kRecipients) abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecipients);
}

BENCHMARK(BM_RawFileOps)->MinTime(2.0);
BENCHMARK(BM_BulkExpansion)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_QueueCycle)->MinTime(2.0);
BENCHMARK(BM_RawFileOpsBatch)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueCycleBatch)->MinTime(2.0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk100k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kel-queue-bench-XXXXXX";
  if (!mkdtemp(templ.data())) return 2;
  g_root = templ + "/";
  setenv("RELAY_HOME", g_root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_root);
  return 0;
}
