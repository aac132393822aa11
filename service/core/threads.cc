#include "service/core/threads.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "platform/clock.h"
#include "platform/signals.h"
#include "service/core/log.h"
#include "service/core/settings.h"

namespace kel::core {
namespace {

std::atomic<bool> g_stop{false};
std::atomic<unsigned> g_active{0};
std::atomic<unsigned> g_blocks{0};

struct Slot {
  std::atomic<uint32_t> tid{0};
  char description[kThreadDescriptionMax + 1];
};
Slot g_slots[kThreadSlots];

// The slot index + 1 of the calling thread, cached per thread.
thread_local unsigned t_number = 0;

uint32_t OwnTid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

constexpr size_t kSlack = 64;

// Each block carries its usable size in front so that a resize can zero
// exactly the growth.
struct BlockHeader {
  size_t size;
  size_t pad;
};

}  // namespace

std::atomic<bool>& StopFlag() { return g_stop; }
void RequestStop() { g_stop.store(true); }
unsigned ActiveThreadCount() { return g_active.load(); }

unsigned AssignThreadNumber(std::string_view description) {
  uint32_t tid = OwnTid();
  for (unsigned i = 0; i < kThreadSlots; ++i) {
    uint32_t expected = 0;
    if (!g_slots[i].tid.compare_exchange_strong(expected, tid)) continue;
    size_t n =
        description.size() < kThreadDescriptionMax ? description.size() : kThreadDescriptionMax;
    std::memcpy(g_slots[i].description, description.data(), n);
    g_slots[i].description[n] = '\0';
    t_number = i + 1;
    if (Settings().debug2) DebugLine("AssignThreadNumber", description);
    return t_number;
  }
  t_number = 0;
  return 0;
}

void ReleaseThreadNumber() {
  unsigned number = t_number;
  if (number == 0) return;
  if (Settings().debug2) DebugLine("ReleaseThreadNumber", g_slots[number - 1].description);
  g_slots[number - 1].tid.store(0);
  t_number = 0;
}

unsigned CurrentThreadNumber() { return t_number; }

void DescribeCurrentThread(unsigned* number, const char** description) {
  *number = t_number;
  *description = t_number ? g_slots[t_number - 1].description : "";
}

void ClearThreadRegister() {
  for (Slot& s : g_slots) s.tid.store(0);
}

ThreadScope::ThreadScope(std::string_view description) : number_(AssignThreadNumber(description)) {
  // The kernel keeps 15 characters; enough for "top -H" and for tests to
  // find a thread by its description.
  char name[16];
  size_t n = description.size() < 15 ? description.size() : 15;
  std::memcpy(name, description.data(), n);
  name[n] = '\0';
  pthread_setname_np(pthread_self(), name);
}

ThreadScope::~ThreadScope() { ReleaseThreadNumber(); }

namespace {

// Threads are reused: a thread whose body has ended waits a while for the
// next body before it ends itself, so a busy listener does not pay for a
// thread creation and teardown per connection. Each body still runs alone
// on its thread, inside a ThreadScope of its own; the active-thread count
// counts bodies, so shutdown waits for the work, not for idle threads.
class ThreadCache {
 public:
  bool Start(std::string description, std::function<void()> body) {
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_ > jobs_.size()) {
      jobs_.push_back(Job{std::move(description), std::move(body)});
      cv_.notify_one();
      return true;
    }
    lock.unlock();
    try {
      std::thread([this, job = Job{std::move(description), std::move(body)}]() mutable {
        Work(std::move(job));
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

 private:
  struct Job {
    std::string description;
    std::function<void()> body;
  };
  static constexpr auto kIdleWait = std::chrono::seconds(10);

  void Work(Job job) {
    ThreadAltStack alt_stack;  // one per system thread, for the crash handler
    for (;;) {
      {
        ThreadScope scope(job.description);
        job.body();
      }
      job.body = nullptr;  // captured state goes before the count drops
      g_active.fetch_sub(1);
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      bool got = cv_.wait_for(lock, kIdleWait, [this] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  size_t idle_ = 0;       // guarded by mu_: threads waiting for a body
};

ThreadCache& Threads() {
  static ThreadCache* cache = new ThreadCache;  // idle threads may outlive main()
  return *cache;
}

}  // namespace

bool StartServiceThread(std::string description, std::function<void()> body) {
  g_active.fetch_add(1);
  if (Threads().Start(std::move(description), std::move(body))) return true;
  g_active.fetch_sub(1);
  return false;
}

void* GWmalloc(size_t size) {
  void* raw = std::calloc(1, sizeof(BlockHeader) + size + kSlack);
  if (!raw) return nullptr;
  static_cast<BlockHeader*>(raw)->size = size;
  unsigned count = g_blocks.fetch_add(1) + 1;
  if (Settings().debug2) DebugLinef("GWmalloc", "Memory blocks = %u", count);
  return static_cast<BlockHeader*>(raw) + 1;
}

void* GWrealloc(void* block, size_t size) {
  if (!block) return GWmalloc(size);
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  size_t old_size = header->size;
  void* raw = std::realloc(header, sizeof(BlockHeader) + size + kSlack);
  if (!raw) return nullptr;
  header = static_cast<BlockHeader*>(raw);
  if (size > old_size)
    std::memset(reinterpret_cast<char*>(header + 1) + old_size + kSlack, 0, size - old_size);
  header->size = size;
  return header + 1;
}

void GWfree(void* block) {
  if (!block) {
    DebugLine("GWfree", "Error");
    return;
  }
  std::free(static_cast<BlockHeader*>(block) - 1);
  unsigned count = g_blocks.load();
  while (count > 0 && !g_blocks.compare_exchange_weak(count, count - 1)) {
  }
  if (Settings().debug2) DebugLinef("GWfree", "Memory blocks = %u", g_blocks.load());
}

unsigned GWBlockCount() { return g_blocks.load(); }

uint32_t InterruptibleWait(uint32_t timeout_ms, uint32_t start_tick) {
  uint32_t now = TickMs();
  if (timeout_ms == 0) return now;
  for (uint64_t round = 0; round < 2ull * timeout_ms; ++round) {
    if (StopRequested() || TickElapsed(now, start_tick) >= timeout_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = TickMs();
  }
  return now;
}

bool IntervalGate(uint32_t interval_ms, uint32_t* stamp) {
  uint32_t now = TickMs();
  if (interval_ms != 0 && TickElapsed(now, *stamp) < interval_ms) return false;
  *stamp = now;
  return true;
}

void SleepUnlessStopping(uint32_t ms) {
  uint32_t start = TickMs();
  while (!StopRequested()) {
    uint32_t spent = TickElapsed(TickMs(), start);
    if (spent >= ms) return;
    uint32_t step = ms - spent < 100 ? ms - spent : 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
}

}  // namespace kel::core
