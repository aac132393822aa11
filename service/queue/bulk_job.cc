// Expansion of one bulk job; the exactly-once scheme and the pacing are
// described in bulk_queue.h.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/threads.h"
#include "service/core/unique_id.h"
#include "service/queue/bulk_list.h"
#include "service/queue/bulk_queue.h"
#include "service/queue/queue_dirs.h"
#include "service/queue/queue_wake.h"
#include "service/queue/queue_walk.h"

namespace kel::queue {
namespace {

constexpr const char* kSource = "ThreadProcessBulkQ";
constexpr unsigned kMaxTemplates = 99;
constexpr int kMaxPasses = 20;

// "R0000001.BLK" -> "R0000001".
std::string Stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// Writes a whole file, replacing an older one (staging only: nobody reads
// the staging directory until the chunk is recorded as whole).
bool WriteStaged(const std::string& path, std::string_view content) {
  UniqueFd fd = fs::OpenFile(path, fs::OpenMode::kWriteTruncate);
  return fd.valid() && fs::WriteAllFd(fd.get(), content).ok();
}

// Deletes a directory and everything in it; entries whose name begins with
// '.' are not descended into.
void RemoveTree(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.emplace_back(name, fs::IsDirectory(dir + name));
    }
    ::closedir(d);
    for (const auto& [name, is_dir] : entries) {
      if (!is_dir)
        (void)fs::RemoveFile(dir + name);
      else if (name.front() != '.')
        RemoveTree(dir + name + "/");
    }
  }
  (void)fs::RemoveEmptyDir(dir);
}

// Templates "M1.REQ" … up to the first one that cannot be read; each ends
// with a line break so the recipient lines start on their own line.
std::vector<std::string> LoadTemplates(const std::string& job) {
  std::map<std::string, std::string> by_upper;
  for (const std::string& name : SortedEntries(job, "M*.REQ", fs::EntryKind::kFile))
    by_upper.emplace(ToUpperAscii(name), name);
  std::vector<std::string> templates;
  for (unsigned u = 1; u <= kMaxTemplates; ++u) {
    auto it = by_upper.find("M" + std::to_string(u) + ".REQ");
    std::string text;
    if (it == by_upper.end() || !fs::ReadFile(job + it->second, &text).ok()) break;
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += "\r\n";
    templates.push_back(std::move(text));
  }
  return templates;
}

// false while the job's delay flag names a later minute; a flag whose time
// has come is deleted.
bool DelayOver(const std::string& job) {
  LocalTime now = LocalNow();
  for (const std::string& flag : SortedEntries(job, "QDelay-*.FLG", fs::EntryKind::kFile)) {
    std::optional<LocalTime> at = BulkDelayTime(flag);
    if (!at) continue;
    if (LaterMinute(*at, now)) return false;
    (void)fs::RemoveFile(job + flag);
  }
  return true;
}

// true when the producer has finished: no "BUILD.LCK", or one nobody holds
// (then it is deleted).
bool BuildFinished(const std::string& job) {
  std::string path = job + "BUILD.LCK";
  if (!fs::Exists(path)) return true;
  fs::LockFile build;
  bool busy = false;
  if (!build.TryLock(path, &busy)) return false;
  build.UnlinkAndUnlock();
  return true;
}

class ListExpander {
 public:
  ListExpander(std::string job, const std::vector<std::string>& templates)
      : job_(std::move(job)), templates_(templates) {
    uint32_t max_entries = core::Settings().max_q_dir_entries;
    threshold_ = std::max<size_t>(max_entries / 2, 2);
    entries_per_chunk_ = std::max<size_t>(threshold_ / templates_.size(), 1);
  }

  // Expands one list completely and deletes it; false when the list stays
  // for a later pass (unreadable, a failed write, or the stop flag).
  bool Expand(const std::string& list_name);
  size_t files() const { return files_; }

 private:
  bool SaveProgress();
  void StageChunk(size_t end, std::vector<std::string>* names);
  void Publish(const std::vector<std::string>& names);
  std::vector<std::string> StagedNames() const;
  bool Pace();

  std::string job_;
  const std::vector<std::string>& templates_;
  size_t threshold_ = 2;
  size_t entries_per_chunk_ = 1;
  size_t files_ = 0;
  std::vector<std::string> filled_dirs_;  // output sub-queues of this claim

  // The list being expanded.
  std::vector<BulkEntry> entries_;
  std::string progress_path_;
  BulkProgress progress_;
  std::string out_dir_;
  std::string stage_dir_;
};

bool ListExpander::SaveProgress() {
  Status st = fs::ReplaceFile(progress_path_, FormatBulkProgress(progress_));
  if (!st.ok()) core::DebugLine(kSource, "Unable to record bulk progress: " + st.message());
  return st.ok();
}

void ListExpander::StageChunk(size_t end, std::vector<std::string>* names) {
  std::set<std::string> seen;
  std::string content;
  for (size_t i = progress_.done; i < end; ++i) {
    const BulkEntry& e = entries_[i];
    std::string tail = "PhoneNumber=" + e.recipient + "\r\n";
    if (!e.route.empty()) tail += "SMSCRoute=" + e.route + "\r\n";
    for (unsigned k = 1; k <= templates_.size(); ++k) {
      std::string name = BulkOutputName(e.name, k);
      content.assign(templates_[k - 1]).append(tail);
      if (!WriteStaged(stage_dir_ + name, content)) {
        core::DebugLine(kSource, "Unable to create " + stage_dir_ + name);
        continue;  // this output file is lost, the others go on
      }
      // A name written twice keeps the later template (the file is replaced).
      if (seen.insert(name).second) names->push_back(name);
    }
  }
}

void ListExpander::Publish(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!fs::RenameFile(stage_dir_ + name, out_dir_ + name).ok()) continue;
    ++files_;
    core::AddCounter(core::Counter::kSmsQSize);
  }
  if (!names.empty()) NotifyQueued(out_dir_);
}

std::vector<std::string> ListExpander::StagedNames() const {
  return SortedEntries(stage_dir_, "*", fs::EntryKind::kFile);
}

// Waits while the sub-queues this claim filled hold a chunk's worth of
// files; false when the stop flag ended the wait.
bool ListExpander::Pace() {
  auto waiting = [&] {
    size_t total = 0;
    std::vector<std::string> busy;
    for (const std::string& dir : filled_dirs_) {
      std::vector<std::string> names;
      (void)fs::ListDir(dir, "*.REQ", fs::EntryKind::kFile, &names);
      total += names.size();
      if (!names.empty() || dir == out_dir_) busy.push_back(dir);
    }
    filled_dirs_.swap(busy);
    return total;
  };
  bool logged = false;
  while (!core::StopRequested() && waiting() >= threshold_) {
    if (!logged) core::DebugLine(kSource, "Waiting on q directory " + out_dir_);
    logged = true;
    core::SleepUnlessStopping(1000);
  }
  if (logged) core::DebugLine(kSource, "Done waiting on q directory");
  return !core::StopRequested();
}

bool ListExpander::Expand(const std::string& list_name) {
  std::string text;
  if (!fs::ReadFile(job_ + list_name, &text).ok()) return false;
  entries_ = ParseBulkList(text);
  progress_path_ = job_ + Stem(list_name) + ".PRG";
  std::string saved;
  std::optional<BulkProgress> resumed;
  if (fs::ReadFile(progress_path_, &saved).ok()) resumed = ParseBulkProgress(saved);
  if (resumed) {
    progress_ = *resumed;
  } else {
    char subqueue[16];
    snprintf(subqueue, sizeof subqueue, "####%04X", core::NextUniqueId() & 0xFFFF);
    progress_ = BulkProgress{subqueue, 0, 0};
    if (!SaveProgress()) return false;
  }
  out_dir_ = OutboundQueueDir(progress_.subqueue);
  std::string job_name(fs::BaseName(job_.substr(0, job_.size() - 1)));
  stage_dir_ = out_dir_ + ".bulk-" + job_name + "-" + Stem(list_name) + "/";
  if (!fs::MakeDirs(stage_dir_).ok()) {
    core::DebugLine(kSource, "Unable to create " + stage_dir_);
    return false;
  }
  if (std::find(filled_dirs_.begin(), filled_dirs_.end(), out_dir_) == filled_dirs_.end())
    filled_dirs_.push_back(out_dir_);

  // A chunk recorded as whole is published; anything else staged is a
  // chunk that a crash cut short and is written again.
  std::vector<std::string> staged = StagedNames();
  if (progress_.staged > progress_.done) {
    Publish(staged);
    progress_.done = progress_.staged;
    if (!SaveProgress()) return false;
  } else {
    for (const std::string& name : staged) (void)fs::RemoveFile(stage_dir_ + name);
  }

  progress_.done = std::min(progress_.done, entries_.size());
  while (progress_.done < entries_.size()) {
    if (!Pace()) return false;
    size_t end = std::min(progress_.done + entries_per_chunk_, entries_.size());
    std::vector<std::string> names;
    StageChunk(end, &names);
    progress_.staged = end;
    if (!SaveProgress()) return false;
    Publish(names);
    progress_.done = end;
    if (!SaveProgress()) return false;
  }
  // The list goes before its record: a crash in between leaves a record
  // without a list, never a list without its record.
  (void)fs::RemoveFile(job_ + list_name);
  (void)fs::RemoveFile(progress_path_);
  (void)fs::RemoveEmptyDir(stage_dir_);
  return true;
}

}  // namespace

BulkJobOutcome ProcessBulkJob(const std::string& job_dir) {
  BulkJobOutcome outcome;
  std::string job = fs::WithSlash(job_dir);
  if (SortedEntries(job, "R*.BLK", fs::EntryKind::kFile).empty() || !DelayOver(job)) return outcome;
  fs::LockFile lock;
  bool busy = false;
  if (!lock.TryLock(job + "LOCK.LCK", &busy)) return outcome;
  outcome.claimed = true;

  std::vector<std::string> templates = LoadTemplates(job);
  bool complete = false;
  if (templates.empty()) {
    core::DebugLine(kSource, "No message template in bulk job " + job + "; job deleted");
    complete = true;
  } else {
    ListExpander expander(job, templates);
    for (int pass = 0; pass < kMaxPasses && !core::StopRequested(); ++pass) {
      std::vector<std::string> lists = SortedEntries(job, "R*.BLK", fs::EntryKind::kFile);
      if (lists.empty()) break;
      for (const std::string& list : lists) {
        if (core::StopRequested()) break;
        (void)expander.Expand(list);
      }
    }
    outcome.files = expander.files();
    complete = !core::StopRequested() && BuildFinished(job) &&
               SortedEntries(job, "R*.BLK", fs::EntryKind::kFile).empty();
  }
  lock.UnlinkAndUnlock();
  if (complete) RemoveTree(job);
  outcome.complete = complete;
  return outcome;
}

void ProcessBulkQueue() {
  std::string root = core::BulkQueueDir();
  for (const std::string& job : SortedEntries(root, "*", fs::EntryKind::kDirectory)) {
    if (core::StopRequested()) return;
    (void)ProcessBulkJob(root + job);
  }
}

void ThreadProcessBulkQ() {
  while (!core::StopRequested()) {
    ProcessBulkQueue();
    core::SleepUnlessStopping(1000);
  }
}

}  // namespace kel::queue
