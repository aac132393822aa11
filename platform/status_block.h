// The 512-byte status block shared by relaysvc and relaycfg.
//
// A file named "KEL_RELAYCFG_ShMem" in the private data directory, mapped
// shared by both programs. The service holds an exclusive flock on it for its
// whole life: a second service on the same data root fails to take the lock
// and leaves the block untouched; the kernel drops the lock when the owner
// dies, so a crash never blocks the next start.
//
// Byte access is atomic (single bytes, relaxed); any thread may read or write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/fd.h"
#include "platform/status.h"

namespace kel {

inline constexpr const char* kStatusBlockName = "KEL_RELAYCFG_ShMem";
inline constexpr size_t kStatusBlockSize = 512;

class StatusBlock {
 public:
  enum class OpenResult { kOk, kAlreadyActive, kCreateFailed, kMapFailed };
  // Byte meanings.
  static constexpr int kStopRequest = 0;
  static constexpr int kWebUp = 1;
  static constexpr int kWebFailed = 2;
  static constexpr int kSmppUp = 3;
  static constexpr int kSmppFailed = 4;

  StatusBlock() = default;
  StatusBlock(const StatusBlock&) = delete;
  StatusBlock& operator=(const StatusBlock&) = delete;
  ~StatusBlock();

  // Service side: create (or reuse) the file, take the instance lock, zero it.
  // *error carries the system error for kCreateFailed and kMapFailed.
  OpenResult CreateOwned(const std::string& private_dir, Status* error);
  // Configuration side: map an existing block without locking it.
  Status Attach(const std::string& private_dir);
  // True when some process holds the instance lock on the block in `dir`.
  static bool OwnerRunning(const std::string& private_dir);
  // The process that holds the instance lock (from /proc/locks), or 0.
  static pid_t OwnerPid(const std::string& private_dir);

  bool mapped() const { return bytes_ != nullptr; }
  // The owner zeroes the block when it closes it.
  uint8_t Get(int index) const;
  void Set(int index, uint8_t value);
  void Close();

 private:
  UniqueFd fd_;
  uint8_t* bytes_ = nullptr;
  bool owner_ = false;
};

}  // namespace kel
