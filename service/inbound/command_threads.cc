/*
 * Caps how many command threads run at once with one process-wide counter: a slot is reserved
 * before the thread is started, and it is given back when the job returns or the start fails.
 */
#include "service/inbound/command_threads.h"

#include <atomic>
#include <utility>

#include "service/core/threads.h"

namespace kel::inbound {
namespace {

std::atomic<size_t> g_running{0};

}  // namespace

bool StartCommandThread(std::function<void()> job, size_t max_running) {
  size_t now = g_running.load();
  // When the exchange fails, compare_exchange_weak reloads `now`, so the limit is checked again
  // against the fresh count and two callers can never both take the last slot.
  do {
    if (now >= max_running) return false;
  } while (!g_running.compare_exchange_weak(now, now + 1));
  bool started = core::StartServiceThread("ThreadRun2WayCommand", [job = std::move(job)] {
    job();
    g_running.fetch_sub(1);
  });
  // The reservation taken above is returned here, because no lambda will run to return it.
  if (!started) g_running.fetch_sub(1);
  return started;
}

size_t RunningCommandThreads() { return g_running.load(); }

}  // namespace kel::inbound
