// The worker threads of the plain web port: jobs handed over by the event
// loop (front_end.h) that may block — handling a request (disk, accounting,
// the answer's sends) or sending an answer held back after a failed login.
//
// A job waits for an idle worker; when none is idle a new one is started,
// up to `max_threads` (the connection slots already bound how many requests
// are handled at once). Workers live inside the thread contract, end after
// 30 s without work, and at shutdown run what is queued before they end.
// Submit is thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace kel::http {

class WebWorkers {
 public:
  WebWorkers(std::string thread_name, unsigned max_threads)
      : thread_name_(std::move(thread_name)), max_threads_(max_threads ? max_threads : 1) {}
  WebWorkers(const WebWorkers&) = delete;
  WebWorkers& operator=(const WebWorkers&) = delete;

  // Queues `job`. When no worker runs and none can be started, the queued
  // jobs run on the calling thread before it returns false.
  bool Submit(std::function<void()> job);

 private:
  void Work();

  const std::string thread_name_;
  const unsigned max_threads_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  unsigned threads_ = 0;                    // guarded by mu_
  unsigned idle_ = 0;                       // guarded by mu_
};

}  // namespace kel::http
