#include "service/smppserver/admission.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/net.h"
#include "service/core/settings.h"
#include "service/core/threads.h"

namespace kel::smppserver {

SmppAdmission::SmppAdmission(unsigned max_sessions)
    : max_sessions_(max_sessions),
      share_(max_sessions == 0 ? 64 : std::max(max_sessions / 4, 1u)) {}

void SmppAdmission::Enter(int fd) {
  std::lock_guard lock(mu_);
  if (where_.contains(fd)) return;
  while (waiting_.size() >= share_) {
    int oldest = waiting_.front();
    ::shutdown(oldest, SHUT_RDWR);
    where_.erase(oldest);
    waiting_.pop_front();
  }
  waiting_.push_back(fd);
  where_[fd] = std::prev(waiting_.end());
}

bool SmppAdmission::Leave(int fd) {
  std::lock_guard lock(mu_);
  auto found = where_.find(fd);
  if (found == where_.end()) return false;
  waiting_.erase(found->second);
  where_.erase(found);
  return true;
}

bool SmppAdmission::TakeSession() {
  std::lock_guard lock(mu_);
  if (max_sessions_ != 0 && sessions_ >= max_sessions_) return false;
  ++sessions_;
  return true;
}

void SmppAdmission::EndSession() {
  std::lock_guard lock(mu_);
  if (sessions_ > 0) --sessions_;
}

unsigned SmppAdmission::unbound() const {
  std::lock_guard lock(mu_);
  return static_cast<unsigned>(waiting_.size());
}

unsigned SmppAdmission::sessions() const {
  std::lock_guard lock(mu_);
  return sessions_;
}

SmppAdmission& SmppAdmission::Get() {
  static SmppAdmission* admission = new SmppAdmission(core::Settings().smpp_max_connections);
  return *admission;
}

void SleepUnlessHungUp(int fd, unsigned ms) {
  uint32_t start = TickMs();
  for (;;) {
    uint32_t taken = TickElapsed(TickMs(), start);
    if (taken >= ms || core::StopRequested()) return;
    // No events asked: only a hang-up or an error ends the wait early.
    int slice = static_cast<int>(std::min<uint32_t>(ms - taken, 1000));
    if (net::WaitForEvents(fd, 0, slice).state == net::EventResult::kReady) return;
  }
}

}  // namespace kel::smppserver
