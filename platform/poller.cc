/*
 * Wraps one epoll instance that reports readable descriptors by their 64-bit tag. Add registers a
 * descriptor for input and peer half-close, and Arm re-enables a one-shot registration after it
 * has fired. Wait passes on which tags became ready.
 */
#include "platform/poller.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace kel {
namespace {

constexpr int kMaxEvents = 64;

epoll_event Interest(uint64_t tag, bool persistent) {
  epoll_event e{};
  // EPOLLONESHOT turns a registration off after one report until Arm's EPOLL_CTL_MOD turns it back
  // on. EPOLLRDHUP makes a peer's half-close wake the poller.
  e.events = EPOLLIN | EPOLLRDHUP | (persistent ? 0u : static_cast<uint32_t>(EPOLLONESHOT));
  e.data.u64 = tag;
  return e;
}

}  // namespace

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool Poller::Add(int fd, uint64_t tag, bool persistent) {
  epoll_event e = Interest(tag, persistent);
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &e) == 0;
}

bool Poller::Arm(int fd, uint64_t tag) {
  epoll_event e = Interest(tag, false);
  return ::epoll_ctl(fd_.get(), EPOLL_CTL_MOD, fd, &e) == 0;
}

void Poller::Remove(int fd) { (void)::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

bool Poller::Wait(int timeout_ms, std::vector<Event>* events, int max_events) {
  events->clear();
  epoll_event got[kMaxEvents];
  // got holds kMaxEvents entries, so the request is clamped to 1..64; for example, 0 becomes 1 and
  // 100 becomes 64.
  int n = ::epoll_wait(fd_.get(), got, std::clamp(max_events, 1, kMaxEvents), timeout_ms);
  if (n < 0) return errno == EINTR;
  // Any nonzero mask, including a hang-up or an error, counts as readable.
  for (int i = 0; i < n; ++i) events->push_back({got[i].data.u64, got[i].events != 0});
  return true;
}

}  // namespace kel
