#include "service/connections/long_message_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace kel::connections {
namespace {

constexpr std::string_view kPending = "Pending:";

enum class OpenMode { kExclusive, kShared };

// Opens (creating) the lock file and takes the flock. An exclusive lock is
// tried without waiting; a shared one waits for an exclusive holder, which
// only ever holds it for one read and one write. A file that was deleted
// between our open and our lock is opened again.
UniqueFd OpenLocked(const std::string& path, OpenMode mode, bool* busy) {
  *busy = false;
  for (int attempt = 0; attempt < 5; ++attempt) {
    UniqueFd fd = fs::OpenFile(path, fs::OpenMode::kReadWriteCreate);
    if (!fd.valid()) return {};
    bool locked =
        mode == OpenMode::kExclusive ? fs::TryLockExclusive(fd.get()) : fs::LockShared(fd.get());
    if (!locked) {
      *busy = errno == EWOULDBLOCK;
      return {};
    }
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
  }
  return {};
}

// Content up to the first NUL.
std::string ReadContent(int fd) {
  std::string text;
  if (!fs::ReadAllFd(fd, &text).ok()) return {};
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

void WriteContent(int fd, std::string_view text) {
  std::string data(text);
  data.push_back('\0');
  if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) return;
  // Bytes that a failed truncate leaves lie behind the NUL, which ends the
  // content, so its result changes nothing.
  int truncated = ::ftruncate(fd, static_cast<off_t>(data.size()));
  (void)truncated;
}

bool IsOwn(std::string_view content, std::string_view connection) {
  if (EqualsNoCase(content, connection)) return true;
  return StartsWithNoCase(content, kPending) &&
         EqualsNoCase(content.substr(kPending.size()), connection);
}

}  // namespace

std::string LongMessageLockName(std::string_view file_name) {
  if (!StartsWithNoCase(file_name, "SAR-")) return {};
  size_t dash = 3;  // the '-' of "SAR-"
  for (int i = 0; i < 2; ++i) {
    dash = file_name.find('-', dash + 1);
    if (dash == std::string_view::npos) return {};
  }
  return std::string(file_name.substr(0, dash)) + ".LCK";
}

bool LongMessageLock::Acquire(const std::string& dir, std::string_view file_name,
                              std::string_view connection, bool check_disabled) {
  Release(false);
  if (check_disabled) return true;
  std::string lock_name = LongMessageLockName(file_name);
  if (lock_name.empty()) return true;
  std::string path = dir + lock_name;
  bool busy = false;
  {
    UniqueFd exclusive = OpenLocked(path, OpenMode::kExclusive, &busy);
    if (exclusive.valid()) {
      std::string content = ReadContent(exclusive.get());
      bool pending = StartsWithNoCase(content, kPending);
      if (!content.empty() && !pending && !IsOwn(content, connection)) return false;
      if (content.empty() || (pending && !IsOwn(content, connection)))
        WriteContent(exclusive.get(), std::string(kPending) + std::string(connection));
    } else if (!busy) {
      return true;  // no lock file can be made here: nothing to agree on
    }
  }
  UniqueFd shared = OpenLocked(path, OpenMode::kShared, &busy);
  if (!shared.valid()) return true;
  std::string content = ReadContent(shared.get());
  if (!content.empty() && !IsOwn(content, connection)) return false;
  fd_ = std::move(shared);
  dir_ = dir;
  lock_name_ = std::move(lock_name);
  connection_ = std::string(connection);
  return true;
}

void LongMessageLock::Release(bool sent) {
  if (!fd_.valid()) return;
  std::string content = ReadContent(fd_.get());
  if (sent && (content.empty() || StartsWithNoCase(content, kPending)))
    WriteContent(fd_.get(), connection_);
  fd_.reset();
  std::string stem = lock_name_.substr(0, lock_name_.size() - 4);  // without ".LCK"
  std::vector<std::string> left;
  if (fs::ListDir(dir_, stem + "-*.REQ", fs::EntryKind::kFile, &left).ok() && left.empty()) {
    fs::LockFile lock;
    bool busy = false;
    if (lock.TryLock(dir_ + lock_name_, &busy)) lock.UnlinkAndUnlock();
  }
}

}  // namespace kel::connections
