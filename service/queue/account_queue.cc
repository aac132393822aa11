#include "service/queue/account_queue.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/text.h"
#include "service/queue/queue_dirs.h"

namespace kel::queue {
namespace {

void AddFiles(const std::string& dir, const std::vector<std::string>& names,
              std::vector<AccountQueueFile>* files) {
  for (const std::string& name : names) {
    AccountQueueFile f{0, name, dir + name};
    fs::BirthTime(f.path, &f.created);
    files->push_back(std::move(f));
  }
}

// A drained level goes, except the one being filled: that one would only be
// made again for the next file. The current level is read after the level
// was listed, so a level that has just become current is kept.
void RemoveDrainedLevel(const std::string& dir, const std::string& level) {
  if (EqualsNoCase(level, CurrentAccountBatchLevel())) return;
  (void)fs::RemoveEmptyDir(dir + level);  // fails unless it is empty
}

}  // namespace

std::vector<AccountQueueFile> AccountQueueFilesOldestFirst(const std::string& dir) {
  std::vector<std::string> names, levels;
  std::vector<AccountQueueFile> files;
  if (!fs::ListFilesAndDirs(dir, "*.REQ", &names, &levels).ok()) return files;
  AddFiles(dir, names, &files);
  for (const std::string& level : levels) {
    if (!IsBatchLevel(level)) continue;
    std::string sub = dir + level + "/";
    names.clear();
    if (!fs::ListDir(sub, "*.REQ", fs::EntryKind::kFile, &names).ok()) continue;
    if (names.empty())
      RemoveDrainedLevel(dir, level);
    else
      AddFiles(sub, names, &files);
  }
  std::sort(files.begin(), files.end(), [](const AccountQueueFile& a, const AccountQueueFile& b) {
    if (a.created != b.created) return a.created < b.created;
    return a.name != b.name ? a.name < b.name : a.path < b.path;
  });
  return files;
}

}  // namespace kel::queue
