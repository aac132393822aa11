// Waking a waiting thread: an event that other threads of the process
// signal, and a watch on directories that reports files created or moved in
// by any program. Both are file descriptors, so a thread can wait on them and
// on a socket together (WaitForWake).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/fd.h"

namespace kel {

// A counter that Signal() raises and Drain() resets (eventfd). Signal() is
// safe from any thread; an event that could not be created never wakes.
// Signals between two drains cost one write: a burst of them wakes the
// waiter once. The waiter drains after every wake, before it looks for work.
class WakeEvent {
 public:
  WakeEvent();
  void Signal();
  void Drain();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> raised_{false};  // written since the last drain
};

// Reports files created, closed after writing or moved into watched
// directories (inotify). Directories created in a watched directory are
// watched too, one level below each directory added with Add(). A root
// added with subdirectories that is moved away or removed is watched again
// under its name at the next Drain().
class DirectoryWatch {
 public:
  DirectoryWatch();
  // Watches `dir` and, when `subdirectories`, each directory directly in it.
  bool Add(const std::string& dir, bool subdirectories);
  // Reads pending events (watching new subdirectories); true when any came.
  bool Drain();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  int root_watch_ = -1;
  std::string root_;
};

// What ended a WaitForWake, as bits.
inline constexpr int kWokeBySocket = 1;
inline constexpr int kWokeByEvent = 2;
inline constexpr int kWokeByWatch = 4;

// Waits up to `timeout_ms` until `socket` is readable or one of the two
// descriptors signals; negative descriptors are left out. The kWokeBy* bits
// of those ready (the caller drains them), 0 on timeout.
int WaitForWake(int socket, int event_fd, int watch_fd, uint32_t timeout_ms);

}  // namespace kel
