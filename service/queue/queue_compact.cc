#include "service/queue/queue_compact.h"

#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"

namespace kel::queue {
namespace {

constexpr const char* kSource = "CompactQueueDir";
// Nothing created or removed in the root for this long.
constexpr int64_t kQuietSeconds = 10;
// After a root was found not ready, it is looked at again this much later.
constexpr int64_t kRecheckSeconds = 60;

std::mutex g_mu;
std::map<std::string, int64_t> g_next_check;  // guarded by g_mu; root -> unix time

std::string WithoutSlash(const std::string& root) {
  return root.size() > 1 && root.back() == '/' ? root.substr(0, root.size() - 1) : root;
}

// ".<name>.compact" beside the root.
std::string ParkedPath(const std::string& root) {
  std::string dir = WithoutSlash(root);
  return fs::DirName(dir) + "." + std::string(fs::BaseName(dir)) + ".compact";
}

// Moves every entry of `from` into `to` without replacing any; a directory
// whose name is taken in `to` is merged one level deep. True when `from` was
// emptied and removed.
bool MoveAllInto(const std::string& from, const std::string& to) {
  std::vector<std::string> files, dirs;
  // Hidden temporaries of writers are moved too: nothing may stay behind.
  if (!fs::ListFilesAndDirs(from, "*", &files, &dirs).ok()) return false;
  std::vector<std::string> temps;
  (void)fs::ListDir(from, ".~kel*", fs::EntryKind::kAny, &temps);
  files.insert(files.end(), temps.begin(), temps.end());
  for (const std::string& name : files) {
    Status st = fs::RenameNoReplace(from + name, to + name);
    if (!st.ok()) core::DebugLine(kSource, "Unable to move " + from + name + ": " + st.message());
  }
  for (const std::string& name : dirs) {
    Status st = fs::RenameNoReplace(from + name, to + name);
    if (!st.ok() && st.code() == EEXIST) {
      (void)MoveAllInto(from + name + "/", to + name + "/");
      continue;
    }
    if (!st.ok()) core::DebugLine(kSource, "Unable to move " + from + name + ": " + st.message());
  }
  return fs::RemoveEmptyDir(from).ok();
}

// True when `root` holds no entry but `keep`.
bool HoldsOnly(const std::string& root, std::string_view keep) {
  std::vector<std::string> names, temps;
  if (!fs::ListDir(root, "*", fs::EntryKind::kAny, &names).ok()) return false;
  (void)fs::ListDir(root, ".~kel*", fs::EntryKind::kAny, &temps);
  if (!temps.empty()) return false;
  for (const std::string& n : names)
    if (keep.empty() || !EqualsNoCase(n, keep)) return false;
  return true;
}

}  // namespace

bool CompactQueueRootNow(const std::string& root, std::string_view keep) {
  std::string dir = fs::WithSlash(root);
  std::string parked = ParkedPath(dir);
  std::string parked_dir = parked + "/";
  // A compaction cut short by a crash: its files go back first.
  if (fs::IsDirectory(parked) && !MoveAllInto(parked_dir, dir)) return false;
  if (!HoldsOnly(dir, keep)) return false;
  if (!fs::MakeDirs(parked_dir).ok()) return false;
  fs::CopyModeAndGroup(dir, parked);  // what operators set on the queue stays
  if (Status st = fs::ExchangePaths(parked, WithoutSlash(dir)); !st.ok()) {
    (void)fs::RemoveEmptyDir(parked);
    core::DebugLine(kSource, st.message());
    return false;
  }
  // The old directory is now the parked one; what it holds goes over.
  bool emptied = MoveAllInto(parked_dir, dir);
  core::DebugLine(kSource, (emptied ? "Compacted " : "Compacted (old copy kept) ") + dir);
  return true;
}

bool CompactQueueRoot(const std::string& root, std::string_view keep) {
  std::string dir = fs::WithSlash(root);
  int64_t now = UnixNow();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_next_check.find(dir);
    if (it != g_next_check.end() && now < it->second) return false;
    g_next_check[dir] = now + kRecheckSeconds;
  }
  int64_t bytes = 0, changed = 0;
  if (!fs::DirectoryBytes(dir, &bytes) || bytes < kCompactRootBytes) return false;
  if (!fs::ModifyTime(dir, &changed) || now - changed <= kQuietSeconds) return false;
  std::lock_guard<std::mutex> lock(g_mu);  // one compaction at a time
  return CompactQueueRootNow(dir, keep);
}

}  // namespace kel::queue
