// Readiness of many descriptors at once (epoll), for event loops that serve
// many sockets from one thread.
//
// Each descriptor is registered with a 64-bit tag that Wait() hands back.
// Registrations are one-shot: after a descriptor has been reported it stays
// quiet until Arm() is called again, so exactly one party handles each report.
// Add/Arm/Remove may be called from any thread. Several threads may Wait on
// one poller; each should then take one report at a time (max_events 1), so
// that no thread sits on reports another could serve.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/fd.h"

namespace kel {

class Poller {
 public:
  struct Event {
    uint64_t tag = 0;
    bool readable = false;  // input waiting, the peer closed, or an error
  };

  Poller();
  bool ok() const { return fd_.valid(); }

  // Registers `fd` for input; `persistent` registrations are not one-shot.
  bool Add(int fd, uint64_t tag, bool persistent = false);
  // Reports `fd` once more when it has input.
  bool Arm(int fd, uint64_t tag);
  void Remove(int fd);

  // Waits up to timeout_ms for at most max_events reports (1..64); fills
  // `events` (cleared first). False when the wait itself failed (EINTR
  // reports true with no events).
  bool Wait(int timeout_ms, std::vector<Event>* events, int max_events = 64);

 private:
  UniqueFd fd_;
};

}  // namespace kel
