#include "service/queue/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/queue/queue_claim.h"

namespace kel::queue {
namespace {

constexpr int kMaxDepth = 64;
constexpr int64_t kDay = 86400;
constexpr int64_t kStaleTempSeconds = 3600;
constexpr std::string_view kTempPattern = ".~kel*.tmp";

bool IsRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Unlinks `path` unless another holder has it locked.
bool DeleteUnlessLocked(const std::string& path) {
  UniqueFd fd = fs::OpenFile(path, fs::OpenMode::kReadNoFollow);
  if (fd && !fs::TryLockExclusive(fd.get())) return false;  // in use
  return fs::RemoveFile(path).ok();
}

size_t Sweep(const std::string& dir, std::string_view pattern, int64_t cutoff, bool recursive,
             bool remove_dirs, int depth) {
  size_t deleted = 0;
  std::vector<std::string> names;
  if (recursive && depth < kMaxDepth &&
      fs::ListDir(dir, "*", fs::EntryKind::kDirectory, &names).ok()) {
    for (const std::string& name : names) {
      std::string sub = dir + name;
      if (IsRealDirectory(sub))
        deleted += Sweep(sub + "/", pattern, cutoff, recursive, remove_dirs, depth + 1);
    }
  }
  if (fs::ListDir(dir, pattern.empty() ? "*" : pattern, fs::EntryKind::kFile, &names).ok()) {
    for (const std::string& name : names) {
      std::string path = dir + name;
      int64_t created = 0;
      if (!MessageCreatedTime(path, &created) || created >= cutoff) continue;
      if (!DeleteUnlessLocked(path)) continue;
      core::DebugLine("DeleteFilesOlderThan", path);
      ++deleted;
    }
  }
  if (remove_dirs) (void)fs::RemoveEmptyDir(dir);  // succeeds only when empty
  return deleted;
}

int64_t DaysSetting(std::string_view key, int64_t fallback) {
  int64_t days = core::MainNumber(key);
  return days <= 0 ? fallback : days;
}

}  // namespace

size_t DeleteFilesOlderThan(const std::string& dir, std::string_view pattern, int64_t cutoff,
                            bool recursive) {
  std::string base = fs::WithSlash(dir);
  if (base.empty() || base == "/") return 0;  // never sweep the file-system root
  bool remove_dirs = pattern.empty() || pattern == "*" || pattern == "*.*";
  return Sweep(base, pattern, cutoff, recursive, remove_dirs, 0);
}

void RunQueueRetention() {
  int64_t now = UnixNow();
  int64_t keep_data = DaysSetting("SMPPDataRetainDays", 15) * kDay;
  int64_t keep_errors = DaysSetting("ErrorQRetainDays", 3) * kDay;
  std::string private_dir = core::PrivateDataDir();
  std::string queue_dir = core::QueueDir();

  DeleteFilesOlderThan(core::SmppSessionFlagDir(), core::kSmppSessionFlagPattern, now);
  DeleteFilesOlderThan(core::ProgramDataDir() + "SMPPData", "*", now - keep_data);
  std::string tracking = core::MainKey("MessageIDTrackingDir", "", 259);
  while (!tracking.empty() && tracking.back() == '/') tracking.pop_back();
  if (!tracking.empty()) DeleteFilesOlderThan(tracking, "*", now - keep_data);
  DeleteFilesOlderThan(private_dir + "MMSINQ", "*.D2?", now - keep_data);
  DeleteFilesOlderThan(queue_dir, "*.ERR", now - keep_errors);
  DeleteFilesOlderThan(queue_dir, "*.LCK", now - kDay);

  // Temporaries of writes that a killed process never finished.
  int64_t stale = now - kStaleTempSeconds;
  for (const std::string& dir :
       {queue_dir, core::InboundDir(), core::UsersDir(), core::BulkQueueDir()})
    DeleteFilesOlderThan(dir, kTempPattern, stale);
  DeleteFilesOlderThan(private_dir, kTempPattern, stale, /*recursive=*/false);
}

}  // namespace kel::queue
