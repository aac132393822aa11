#include "service/smppserver/message_index.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/shared_store.h"
#include "service/core/status_records.h"
#include "service/queue/message_file.h"
#include "service/queue/queue_dirs.h"
#include "service/queue/queue_files.h"

namespace kel::smppserver {
namespace {

constexpr size_t kMaxIdLength = 64;
constexpr std::string_view kAccountKey = "Account=";
constexpr std::string_view kFileKey = "File=";
constexpr std::string_view kCancelledKey = "Cancelled=";

std::string IndexDir() { return core::ProgramDataDir() + "SMPPData/MessageIndex/"; }

bool IdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

bool IndexableId(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength || id.front() == '.') return false;
  for (char c : id)
    if (!IdChar(c)) return false;
  return true;
}

namespace {

std::string EntryText(const IndexedMessage& message) {
  std::string text;
  text.append(kAccountKey).append(message.account).append("\r\n");
  for (const std::string& f : message.files) text.append(kFileKey).append(f).append("\r\n");
  if (message.cancelled_at != 0)
    text.append(kCancelledKey).append(std::to_string(message.cancelled_at)).append("\r\n");
  return text;
}

void LogUnwritten(std::string_view id, const Status& st) {
  core::DebugLine("SMPPServerReceiveMessageCallback",
                  "Unable to index message " + std::string(id) + ": " + st.message());
}

// Runs `write` once more after creating the index directory when it fails.
template <typename Write>
bool WithDirectory(std::string_view id, Write write) {
  Status st = write();
  if (!st.ok() && fs::MakeDirs(IndexDir()).ok()) st = write();
  if (!st.ok()) LogUnwritten(id, st);
  return st.ok();
}

}  // namespace

namespace {

// A stored path never climbs out of the queue.
bool SafeRelativePath(std::string_view file) {
  return !file.empty() && file.front() != '/' && file.find("..") == std::string_view::npos;
}

// The message's place as its status record keeps it (RecordMessageFiles).
std::optional<IndexedMessage> FromStatusRecord(std::string_view id) {
  core::MessageStatus status;
  // A record not found yet is read again once the writer's queued changes
  // are stored (ReadMessageStatus waits for them), so a client that asks
  // right after its submit_sm is answered from the record, not by a search
  // of the queue.
  if (!core::ReadMessageStatus(id, &status)) return std::nullopt;
  if (status.files.empty()) {
    // Its record is stored, the files' place queued behind it.
    core::AwaitStatusWrites();
    if (!core::ReadMessageStatus(id, &status) || status.files.empty()) return std::nullopt;
  }
  IndexedMessage m;
  m.account = status.account;
  for (std::string_view line : Split(status.files, "\n")) {
    line = TrimBlanks(line);
    if (SafeRelativePath(line)) m.files.emplace_back(line);
  }
  if (m.files.empty()) return std::nullopt;
  return m;
}

// The folders below the queue root that hold submissions: the queue and
// each folder of the delay tree (bases), and the overflow levels below
// them with the sub-queue each belongs to ("" for the queue's own).
struct QueueFolders {
  std::vector<std::string> bases;
  std::vector<std::pair<std::string, std::string>> levels;  // folder, owner
};

QueueFolders ListQueueFolders(const std::string& root) {
  QueueFolders f;
  f.bases = {""};
  std::vector<std::string> days, times, levels;
  (void)fs::ListDir(root + "DELAYQ/", "*", fs::EntryKind::kDirectory, &days);
  for (const std::string& day : days) {
    times.clear();
    (void)fs::ListDir(root + "DELAYQ/" + day + "/", "*", fs::EntryKind::kDirectory, &times);
    for (const std::string& time : times) f.bases.push_back("DELAYQ/" + day + "/" + time + "/");
  }
  for (const std::string& base : f.bases) {
    levels.clear();
    (void)fs::ListDir(root + base, "*###*", fs::EntryKind::kDirectory, &levels);
    for (const std::string& level : levels)
      f.levels.emplace_back(base + level + "/", level.substr(0, level.rfind("###")));
  }
  return f;
}

// Listing the folders reads every queued file's name, and any client can
// ask for ids that have no record: the list is kept for a second, so such
// requests cost a few failed opens each, not a listing of the queue. A
// folder made within that second is searched once the list is renewed.
constexpr uint32_t kFoldersKeptMs = 1000;

QueueFolders CurrentQueueFolders(const std::string& root) {
  static std::mutex mu;
  static QueueFolders kept;
  static std::string kept_root;
  static uint32_t kept_at = 0;
  static bool valid = false;
  std::lock_guard lock(mu);
  uint32_t now = TickMs();
  if (!valid || kept_root != root || TickElapsed(now, kept_at) >= kFoldersKeptMs) {
    kept = ListQueueFolders(root);
    kept_root = root;
    kept_at = now;
    valid = true;
  }
  return kept;
}

// The folders below the queue root (each "" or ending in '/') a submission
// of `account` can be written to (queue_dirs.h): the queue itself and the
// account's sub-queue, the overflow levels of either, and the same below
// each folder of the delay tree.
std::vector<std::string> SubmissionDirs(std::string_view account) {
  QueueFolders f = CurrentQueueFolders(core::QueueDir());
  std::string sub = account.empty() ? "" : queue::SubQueueName(account);
  std::vector<std::string> dirs;
  for (const std::string& base : f.bases) {
    dirs.push_back(base);
    if (!sub.empty()) dirs.push_back(base + sub + "/");
  }
  for (const auto& [dir, owner] : f.levels)
    if (owner.empty() || owner == sub) dirs.push_back(dir);
  return dirs;
}

// The message's own queue file, named by its id: a message whose place was
// not kept (its status record lost in a kill before it was written). Only a
// file still waiting is found; its account is the one the file names.
std::optional<IndexedMessage> FromQueueFile(std::string_view id, std::string_view account) {
  std::string name = std::string(id) + "." + std::string(queue::kRequestExt);
  std::string root = core::QueueDir();
  for (const std::string& dir : SubmissionDirs(account)) {
    std::string text;
    if (!SafeRelativePath(dir + name) || !fs::ReadFile(root + dir + name, &text).ok()) continue;
    IndexedMessage m;
    m.account = queue::ParseMessage(text).submit_user;
    m.files.push_back(dir + name);
    return m;
  }
  return std::nullopt;
}

}  // namespace

bool IndexNewMessage(std::string_view id, const IndexedMessage& message) {
  if (!IndexableId(id)) return false;
  if (!core::SharedStoreInUse()) {
    // Kept with the message's status record, which is written in batches
    // anyway: no file per message. (With a shared store the records live
    // there, so the place is kept in an entry file of this node.)
    std::string files;
    for (const std::string& f : message.files) files.append(f).append("\n");
    core::RecordMessageFiles(id, files);
    return true;
  }
  std::string path = IndexDir() + std::string(id);
  std::string text = EntryText(message);
  // A fresh id has no entry and nobody reads it before the id is answered:
  // written in place, which costs half of a replacement.
  return WithDirectory(id, [&] {
    Status st;
    UniqueFd fd = fs::OpenFile(path, fs::OpenMode::kWriteTruncate, &st);
    return fd ? fs::WriteAllFd(fd.get(), text) : st;
  });
}

bool SaveIndexedMessage(std::string_view id, const IndexedMessage& message) {
  if (!IndexableId(id)) return false;
  std::string path = IndexDir() + std::string(id);
  std::string text = EntryText(message);
  return WithDirectory(id, [&] { return fs::ReplaceFile(path, text); });
}

std::optional<IndexedMessage> FindIndexedMessage(std::string_view id, std::string_view account) {
  if (!IndexableId(id)) return std::nullopt;
  std::string text;
  // An entry file (written by a cancel or a replace, with a shared store,
  // or by an older version for every message) comes first, then the status
  // record, then the message's own file.
  if (!fs::ReadFile(IndexDir() + std::string(id), &text).ok()) {
    std::optional<IndexedMessage> m;
    if (!core::SharedStoreInUse()) m = FromStatusRecord(id);
    return m ? m : FromQueueFile(id, account);
  }
  IndexedMessage m;
  bool has_account = false;
  for (std::string_view line : Split(text, "\n")) {
    line = TrimBlanks(line);
    if (line.starts_with(kAccountKey)) {
      m.account = std::string(line.substr(kAccountKey.size()));
      has_account = true;
    } else if (line.starts_with(kCancelledKey)) {
      m.cancelled_at = static_cast<int64_t>(ParseLeadingUInt(line.substr(kCancelledKey.size())));
    } else if (line.starts_with(kFileKey)) {
      std::string_view file = line.substr(kFileKey.size());
      if (SafeRelativePath(file)) m.files.emplace_back(file);
    }
  }
  if (!has_account) return std::nullopt;
  return m;
}

bool AnyFileWaiting(const IndexedMessage& m) {
  std::string root = core::QueueDir();
  for (const std::string& f : m.files) {
    if (fs::Exists(root + f) || fs::Exists(root + std::string(queue::UndelayedPath(f))))
      return true;
  }
  return false;
}

std::string QueueRelativePath(std::string_view path) {
  std::string root = core::QueueDir();
  if (path.size() <= root.size() || path.substr(0, root.size()) != root) return "";
  return std::string(path.substr(root.size()));
}

}  // namespace kel::smppserver
