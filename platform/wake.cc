#include "platform/wake.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace kel {
namespace {

constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;

}  // namespace

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void WakeEvent::Signal() {
  if (!fd_.valid() || raised_.exchange(true)) return;  // raised and not yet drained
  uint64_t one = 1;
  // A full counter (EAGAIN) is already signalled.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::Drain() {
  if (!fd_.valid()) return;
  uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
  // Lowered after the read: a signal that comes between the two finds the
  // event raised and writes nothing, and the work it announces was queued
  // before the exchange below, so the waiter, which looks for work after
  // draining, finds it.
  raised_.exchange(false);
}

DirectoryWatch::DirectoryWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

bool DirectoryWatch::Add(const std::string& dir, bool subdirectories) {
  if (!fd_.valid()) return false;
  uint32_t mask = kFileEvents | IN_ONLYDIR | (subdirectories ? IN_MOVE_SELF : 0);
  int watch = ::inotify_add_watch(fd_.get(), dir.c_str(), mask);
  if (watch < 0) return false;
  if (!subdirectories) return true;
  root_watch_ = watch;
  root_ = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return true;
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
      (void)::inotify_add_watch(fd_.get(), (root_ + entry->d_name).c_str(),
                                kFileEvents | IN_ONLYDIR);
  }
  ::closedir(listing);
  return true;
}

bool DirectoryWatch::Drain() {
  if (!fd_.valid()) return false;
  bool any = false;
  bool rewatch = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) break;
    any = true;
    // Room left for the largest event: the queue was empty, no need to ask.
    bool emptied = static_cast<size_t>(n) <= sizeof buf - (sizeof(inotify_event) + NAME_MAX + 1);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      bool new_dir = (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO));
      if (new_dir && event->wd == root_watch_ && event->len > 0)
        (void)::inotify_add_watch(fd_.get(), (root_ + event->name).c_str(),
                                  kFileEvents | IN_ONLYDIR);
      // The root was moved away or removed (a compaction put a fresh
      // directory in its place): watch what now carries its name.
      if (event->wd == root_watch_ && (event->mask & (IN_MOVE_SELF | IN_IGNORED))) rewatch = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (emptied) break;
  }
  if (rewatch) {
    (void)::inotify_rm_watch(fd_.get(), root_watch_);
    root_watch_ = -1;
    (void)Add(root_, true);
  }
  return any;
}

int WaitForWake(int socket, int event_fd, int watch_fd, uint32_t timeout_ms) {
  pollfd fds[3] = {{socket, POLLIN, 0}, {event_fd, POLLIN, 0}, {watch_fd, POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(fds, 3, static_cast<int>(timeout_ms));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return 0;
  constexpr int kBits[3] = {kWokeBySocket, kWokeByEvent, kWokeByWatch};
  int woke = 0;
  for (int i = 0; i < 3; ++i)
    if (fds[i].revents != 0) woke |= kBits[i];
  return woke;
}

}  // namespace kel
