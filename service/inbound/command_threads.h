// Running 2-way commands off the inbound threads. A command that may take
// its time (a program, up to "2WayCommandTimeLimit"; a URL, up to the URL
// client's limit) runs on a thread of its own ("ThreadRun2WayCommand", under the thread contract),
// which holds the claim on the message's file until the command is done, so the inbound threads go
// on with the other files meanwhile. At most "2WayMaxRunningCommands" (default 8) run at once; when
// all are busy a command's file waits for the next scan, and deliveries, segments and notifications
// are still taken. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>

namespace kel::inbound {

// Starts `job` on a command thread; false (nothing started) when
// `max_running` already run or no thread could be started.
bool StartCommandThread(std::function<void()> job, size_t max_running);
// The command threads running now.
size_t RunningCommandThreads();

}  // namespace kel::inbound
