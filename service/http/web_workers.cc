#include "service/http/web_workers.h"

#include <chrono>

#include "service/core/threads.h"

namespace kel::http {
namespace {

constexpr auto kStopCheck = std::chrono::seconds(1);
constexpr int kIdleChecksBeforeExit = 30;

}  // namespace

bool WebWorkers::Submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  ++threads_;
  lock.unlock();
  if (core::StartServiceThread(thread_name_, [this] { Work(); })) return true;
  lock.lock();
  --threads_;
  if (threads_ > 0) return true;
  // No worker at all: the caller runs what is queued, so nothing is left behind.
  std::deque<std::function<void()>> jobs;
  jobs.swap(jobs_);
  lock.unlock();
  for (std::function<void()>& j : jobs) j();
  return false;
}

void WebWorkers::Work() {
  std::unique_lock lock(mu_);
  int idle_checks = 0;
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      idle_checks = 0;
      continue;
    }
    if (core::StopRequested() || idle_checks >= kIdleChecksBeforeExit) break;
    ++idle_;
    if (!ready_.wait_for(lock, kStopCheck, [this] { return !jobs_.empty(); })) ++idle_checks;
    --idle_;
  }
  --threads_;
}

}  // namespace kel::http
