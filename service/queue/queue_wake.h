// Waking idle consumers of the outbound queue the moment there is work.
//
// A QueueWaiter belongs to one consumer thread. It is signalled by the
// producers of this process (NotifyQueued, called after a message file is
// published in the outbound queue) and by a directory watch on the queue
// and its sub-queues, which catches files dropped by other programs. Wait()
// ends at the first of: the socket readable, a signal, the timeout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/wake.h"

namespace kel::queue {

class QueueWaiter {
 public:
  QueueWaiter();  // registers with NotifyQueued and watches QueueDir()
  ~QueueWaiter();
  QueueWaiter(const QueueWaiter&) = delete;
  QueueWaiter& operator=(const QueueWaiter&) = delete;

  // True when woken by work or by the socket (-1: none) before the timeout.
  bool Wait(int socket, uint32_t timeout_ms);
  void Signal() { event_.Signal(); }
  // The outbound queue as it was configured when the waiter was made.
  const std::string& queue_dir() const { return queue_dir_; }

 private:
  std::string queue_dir_;
  WakeEvent event_;
  DirectoryWatch watch_;
};

// Wakes every QueueWaiter whose outbound queue holds `dir`.
void NotifyQueued(std::string_view dir);

}  // namespace kel::queue
