// Admission to the SMPP port beyond the listener's per-address limit.
//
// Connections that have not bound yet get a share of their own, a quarter of
// "SMPPMaxConnections" (at least one), and a short bind wait
// (kBindWaitSeconds). When the share is full, a new connection makes room by
// ending the one that has waited longest: a crowd of connections that never
// bind can delay a binding application by no more than its own round trip,
// and never lock it out. A connection leaves the share once its bind has
// been answered (or it ends). "SMPPMaxConnections" itself counts bound
// sessions: a bind beyond it is refused.
//
// Ending a connection means shutting its socket down both ways under the
// lock: whoever waits on it (for the bind, or in the delay before a
// refusal) sees the hang-up at once and closes it. The owner calls Leave()
// before it closes the socket, so a shut-down descriptor is never one that
// has been reused. Thread-safe; one instance for the process.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

namespace kel::smppserver {

// Seconds a connection may take to send its bind.
constexpr int kBindWaitSeconds = 30;

class SmppAdmission {
 public:
  // `max_sessions`: "SMPPMaxConnections" (0: no limit, and a share of 64).
  explicit SmppAdmission(unsigned max_sessions);
  SmppAdmission(const SmppAdmission&) = delete;
  SmppAdmission& operator=(const SmppAdmission&) = delete;

  // Counts an accepted connection into the unbound share, ending the one
  // that has waited longest when the share is full.
  void Enter(int fd);
  // Takes `fd` out of the share (nothing when it is not in it). True when
  // it was still there, false when it had been ended to make room.
  bool Leave(int fd);
  // A bound session: true when fewer than max_sessions are bound (counted
  // in); EndSession counts it out.
  bool TakeSession();
  void EndSession();

  unsigned share() const { return share_; }
  unsigned unbound() const;
  unsigned sessions() const;

  // The process's instance, sized from the settings.
  static SmppAdmission& Get();

 private:
  const unsigned max_sessions_;
  const unsigned share_;
  mutable std::mutex mu_;
  std::list<int> waiting_;                                   // guarded by mu_; oldest first
  std::unordered_map<int, std::list<int>::iterator> where_;  // guarded by mu_
  unsigned sessions_ = 0;                                    // guarded by mu_
};

// Waits up to `ms` unless the stop flag rises or the socket is hung up
// (ended by SmppAdmission, or closed by the peer after our shutdown).
void SleepUnlessHungUp(int fd, unsigned ms);

}  // namespace kel::smppserver
