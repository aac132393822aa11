// The thread contract of the service.
//
// Every thread of the service counts itself in the active-thread count,
// registers a description in the 4096-slot thread register (its slot + 1 is
// the thread number printed on every debug line and in the crash record),
// has its own alternate signal stack for the crash handler, polls the
// process-wide stop flag, and deregisters on exit. StartServiceThread() does
// all of that through ThreadScope, so a thread body only does its work.
// System threads are reused for later bodies once a body has ended.
//
// Shutdown waits until the active-thread count is 0; the count is raised by
// the starter before the thread exists, so a thread that has not been
// scheduled yet is never missed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kel::core {

inline constexpr unsigned kThreadSlots = 4096;
inline constexpr size_t kThreadDescriptionMax = 99;

// Stop flag: raised once, never lowered.
std::atomic<bool>& StopFlag();
inline bool StopRequested() { return StopFlag().load(std::memory_order_relaxed); }
void RequestStop();

// Number of worker threads inside the contract.
unsigned ActiveThreadCount();

// Claims the first free slot for the calling thread; 0 when the register is full.
unsigned AssignThreadNumber(std::string_view description);
void ReleaseThreadNumber();
// The calling thread's number, 0 when unregistered. Lock-free.
unsigned CurrentThreadNumber();
// Async-signal-safe lookup for the crash handler.
void DescribeCurrentThread(unsigned* number, const char** description);
// Clears the register (at start-up, before any thread; tests).
void ClearThreadRegister();

// RAII form of the contract for a thread that was counted by its starter.
class ThreadScope {
 public:
  explicit ThreadScope(std::string_view description);
  ~ThreadScope();
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  unsigned number() const { return number_; }

 private:
  unsigned number_;
};

// Starts a detached thread that runs `body` inside the contract. false when
// the thread could not be created (the count is given back).
bool StartServiceThread(std::string description, std::function<void()> body);

// Blocks of long-lived buffers: zero-filled, 64 bytes of slack, counted.
void* GWmalloc(size_t size);
void* GWrealloc(void* block, size_t size);
void GWfree(void* block);
unsigned GWBlockCount();

// Sleeps 1 ms at a time until `timeout_ms` have passed since `start_tick`
// (at most 2 x timeout rounds), or the stop flag rises. Returns the tick.
uint32_t InterruptibleWait(uint32_t timeout_ms, uint32_t start_tick);
// false while interval_ms is non-zero and fewer ms than that have passed
// since *stamp; otherwise stores the current tick in *stamp and returns true.
bool IntervalGate(uint32_t interval_ms, uint32_t* stamp);
// Sleeps up to `ms` in short steps, returning early when the stop flag rises.
void SleepUnlessStopping(uint32_t ms);

}  // namespace kel::core
