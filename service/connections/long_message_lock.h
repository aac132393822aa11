// The long-message lock: keeps the segments of one long message on one
// connection.
//
// Segment files are named "SAR-<text>-<ref>-<count>-<number>.req"; their
// lock file is "SAR-<text>-<ref>.LCK" in the same directory (the name cut
// before its third '-'). It holds a NUL-terminated connection name:
// "Pending:" + K while connection K has taken a segment but not yet sent one,
// or a bare K once K has sent one and owns the message.
//
// Acquire (before a connection sends a segment):
//  1. Not a segment file, "DisableLongMessageSMSCCheck" on, or a name
//     without the two further '-': allowed, no lock.
//  2. Try an exclusive flock. Held elsewhere: go to 4. Content K or
//     "Pending:K": allowed. Another bare name: refused. "Pending:" + another
//     connection: taken over (nobody holds it, so that claim is stale).
//  3. Empty or taken over: write "Pending:K", unlock.
//  4. Reopen under a shared flock, kept until Release; allowed when the
//     content is empty, K or "Pending:K".
// While a connection holds its shared lock during a send nobody can take
// the message over; a claim left behind by a failed send can be.
//
// Release (after the send attempt): when the segment was sent and the
// content begins "Pending:" (or is empty), write K: K now owns the message.
// Unlock; when no "<stem>-*.REQ" file is left in the directory, delete the
// lock file (only when nobody else holds it).
//
// One LongMessageLock per segment being sent; it belongs to one thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/fd.h"

namespace kel::connections {

// The lock file name for a segment file name ("" when the name has no lock).
std::string LongMessageLockName(std::string_view file_name);

class LongMessageLock {
 public:
  LongMessageLock() = default;
  LongMessageLock(LongMessageLock&&) = default;
  LongMessageLock& operator=(LongMessageLock&&) = default;
  ~LongMessageLock() { Release(false); }

  // `dir` ends with '/'. Returns whether `connection` may send the segment.
  bool Acquire(const std::string& dir, std::string_view file_name, std::string_view connection,
               bool check_disabled);
  // After the send attempt; a no-op when nothing is held.
  void Release(bool sent);

  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
  std::string dir_;
  std::string lock_name_;
  std::string connection_;
};

}  // namespace kel::connections
