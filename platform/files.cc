#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/text.h"

namespace kel::fs {
namespace {

constexpr mode_t kFileMode = 0666;  // narrowed by the process umask
constexpr mode_t kDirMode = 0777;

// 64 random bits for a temporary name. Every image that links this file (the
// service and each library it loads) draws its own, so names never depend on
// a counter that another image of the same process repeats.
uint64_t RandomBits() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == sizeof bits) return bits;
  // No entropy yet (early boot): the clock and this thread's stack address
  // differ between callers; O_EXCL below settles any remaining clash.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  bits = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
         reinterpret_cast<uintptr_t>(&ts);
  return bits * 0x9E3779B97F4A7C15ull;
}

// Creates a named temporary next to `path` holding `content`.
Status WriteNamedTemp(const std::string& path, std::string_view content, std::string* temp) {
  Status st;
  UniqueFd fd = CreateTempBeside(path, kFileMode, temp, &st);
  if (!fd) return st;
  st = WriteAllFd(fd.get(), content);
  if (!st.ok()) ::unlink(temp->c_str());
  return st;
}

// ---- Fault injection -------------------------------------------------------

std::atomic<bool> g_fault_hook_set{false};
std::mutex g_fault_mu;
FileFaultHook g_fault_hook;  // guarded by g_fault_mu

// The error the test hook asks for (errno is then set to it), or 0.
int InjectedError(FileOp op, std::string_view path) {
  if (!g_fault_hook_set.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(g_fault_mu);
  int err = g_fault_hook ? g_fault_hook(op, path) : 0;
  if (err != 0) errno = err;
  return err;
}

int InjectedErrorFd(FileOp op, int fd) {
  if (!g_fault_hook_set.load(std::memory_order_acquire)) return 0;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t n = ::readlink(proc, target, sizeof target);
  return InjectedError(op, std::string_view(target, n > 0 ? static_cast<size_t>(n) : 0));
}

PublishResult Fail(Status* error, Status st) {
  if (error) *error = std::move(st);
  return PublishResult::kError;
}

}  // namespace

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string WithSlash(std::string_view dir) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

std::string TempNameBeside(const std::string& path, std::string_view tag) {
  char suffix[64];
  snprintf(suffix, sizeof suffix, "%d-%016llx.tmp", static_cast<int>(getpid()),
           static_cast<unsigned long long>(RandomBits()));
  std::string name = DirName(path);
  name.append(kTempPrefix).append(tag).append(suffix);
  return name;
}

UniqueFd CreateTempBeside(const std::string& path, mode_t mode, std::string* temp, Status* error) {
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *temp = TempNameBeside(path);
    UniqueFd fd(::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (fd) return fd;
    if (errno != EEXIST) break;
  }
  if (error) *error = Status::FromErrno("create " + *temp);
  return UniqueFd();
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_ctim, st.st_mtim};
}

FileStamp StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileStamp{};
  return StampOf(st);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status MakeDirs(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty() || IsDirectory(p)) return Status::Ok();
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST)
      return Status::FromErrno("mkdir " + part);
  }
  // A concurrent creator may have won any level; what matters is the result.
  if (!IsDirectory(p)) return Status::Error(ENOTDIR, "mkdir " + p + ": not a directory");
  return Status::Ok();
}

UniqueFd OpenFile(const std::string& path, OpenMode mode, Status* error) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::kReadWriteCreate:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::kAppendCreate:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case OpenMode::kWriteTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kReadNoFollow:
      flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
      break;
  }
  UniqueFd fd(::open(path.c_str(), flags, kFileMode));
  if (!fd && error) {
    int err = errno;
    *error = Status::FromErrno("open " + path, err);
    errno = err;
  }
  return fd;
}

Status TouchFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode));
  return fd ? Status::Ok() : Status::FromErrno("create " + path);
}

Status RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? Status::Ok() : Status::FromErrno("unlink " + path);
}

Status RemoveEmptyDir(const std::string& path) {
  return ::rmdir(path.c_str()) == 0 ? Status::Ok() : Status::FromErrno("rmdir " + path);
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (InjectedError(FileOp::kLink, to) != 0) return Status::FromErrno("rename to " + to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? Status::Ok()
                                                 : Status::FromErrno("rename to " + to);
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (InjectedError(FileOp::kLink, to) != 0) return Status::FromErrno("rename to " + to);
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0
             ? Status::Ok()
             : Status::FromErrno("rename to " + to);
}

Status ExchangePaths(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0
             ? Status::Ok()
             : Status::FromErrno("exchange " + a + " and " + b);
}

void CopyModeAndGroup(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return;
  (void)!::chown(to.c_str(), static_cast<uid_t>(-1), st.st_gid);
  (void)::chmod(to.c_str(), st.st_mode & 07777);
}

bool DirectoryBytes(const std::string& path, int64_t* bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *bytes = static_cast<int64_t>(st.st_size);
  return true;
}

Status LinkFile(const std::string& from, const std::string& to) {
  if (InjectedError(FileOp::kLink, to) != 0) return Status::FromErrno("link to " + to);
  return ::link(from.c_str(), to.c_str()) == 0 ? Status::Ok() : Status::FromErrno("link to " + to);
}

Status ReadAllFd(int fd, std::string* out) {
  out->clear();
  char buf[16384];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("read");
    }
    if (n == 0) return Status::Ok();
    out->append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

Status ReadFile(const std::string& path, std::string* out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Status::FromErrno("open " + path);
  Status st = ReadAllFd(fd.get(), out);
  if (!st.ok()) return Status::Error(st.code(), path + ": " + st.message());
  return st;
}

Status WriteAllFd(int fd, std::string_view data) {
  if (InjectedErrorFd(FileOp::kWrite, fd) != 0) return Status::FromErrno("write");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::FromErrno("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

namespace {

bool Flock(int fd, int op) {
  int rc;
  do rc = ::flock(fd, op);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

bool LockShared(int fd) { return Flock(fd, LOCK_SH); }
bool LockExclusive(int fd) { return Flock(fd, LOCK_EX); }
bool TryLockExclusive(int fd) { return Flock(fd, LOCK_EX | LOCK_NB); }

Status SyncData(int fd) {
  if (InjectedErrorFd(FileOp::kSync, fd) != 0) return Status::FromErrno("fdatasync");
  return ::fdatasync(fd) == 0 ? Status::Ok() : Status::FromErrno("fdatasync");
}

void SetFileFaultHook(FileFaultHook hook) {
  std::lock_guard lock(g_fault_mu);
  g_fault_hook = std::move(hook);
  g_fault_hook_set.store(static_cast<bool>(g_fault_hook), std::memory_order_release);
}

namespace {

// Set once linking a descriptor directly was refused (a kernel before 6.10
// without CAP_DAC_READ_SEARCH); from then on only /proc is used.
std::atomic<bool> direct_link_refused{false};

// Gives the anonymous file behind `fd` the name `path`; errno on failure.
// Linking the descriptor itself is cheaper than going through /proc.
bool LinkAnonymous(int fd, const std::string& path) {
  if (InjectedError(FileOp::kLink, path) != 0) return false;
  bool direct = !direct_link_refused.load(std::memory_order_relaxed);
  if (direct) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) return false;
  }
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (direct) direct_link_refused.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

PublishResult PublishNew(const std::string& path, std::string_view content, Status* error) {
  std::string dir = DirName(path);
  if (dir.empty()) dir = "./";
  // Preferred: an anonymous file, linked in only once complete. Nothing is
  // left behind if the process dies before the link.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode));
  if (fd) {
    Status st = WriteAllFd(fd.get(), content);
    if (!st.ok()) return Fail(error, Status::Error(st.code(), path + ": " + st.message()));
    if (LinkAnonymous(fd.get(), path)) return PublishResult::kPublished;
    if (errno == EEXIST) return PublishResult::kExists;
    if (errno != ENOENT && errno != EPERM && errno != EOPNOTSUPP)
      return Fail(error, Status::FromErrno("link " + path));
    // /proc missing or linking refused: fall through to the named form.
  } else if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) {
    return Fail(error, Status::FromErrno("create in " + dir));
  }
  std::string temp;
  Status st = WriteNamedTemp(path, content, &temp);
  if (!st.ok()) return Fail(error, std::move(st));
  if (InjectedError(FileOp::kLink, path) == 0 &&
      ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return PublishResult::kPublished;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // No RENAME_NOREPLACE on this file system: link() refuses existing names.
    if (::link(temp.c_str(), path.c_str()) == 0) {
      ::unlink(temp.c_str());
      return PublishResult::kPublished;
    }
    err = errno;
  }
  ::unlink(temp.c_str());
  if (err == EEXIST) return PublishResult::kExists;
  return Fail(error, Status::FromErrno("publish " + path, err));
}

namespace {

// Writes a hidden temporary beside `path`, optionally sets its permission
// bits, and renames it over `path`.
Status ReplaceWithMode(const std::string& path, std::string_view content, const mode_t* mode) {
  std::string temp;
  Status st = WriteNamedTemp(path, content, &temp);
  if (!st.ok()) return st;
  if (mode && ::chmod(temp.c_str(), *mode & 07777) != 0) {
    Status failed = Status::FromErrno("chmod " + temp);
    ::unlink(temp.c_str());
    return failed;
  }
  if (InjectedError(FileOp::kLink, path) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    Status failed = Status::FromErrno("rename to " + path);
    ::unlink(temp.c_str());
    return failed;
  }
  return Status::Ok();
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view content) {
  return ReplaceWithMode(path, content, nullptr);
}

Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode) {
  return ReplaceWithMode(path, content, &mode);
}

ClaimState ClaimedFile::Claim(const std::string& path, ClaimedFile* out, Status* error) {
  return Claim(path, out, error, {});
}

namespace {

// Files published by PublishForHandOff and not yet claimed here, oldest
// first; each holds its open, locked descriptor and its content. The index
// finds a file by its path: the connection threads claim in listing order,
// not in the order the files were published. Its keys view the paths held
// in the list's entries, which never move.
struct HandOff {
  std::string path;
  UniqueFd fd;
  std::string content;
  uint32_t since = 0;
};
using HandOffList = std::list<HandOff>;
constexpr uint32_t kHandOffMs = 1000;
std::mutex g_hand_off_mu;
HandOffList g_hand_offs;  // guarded by g_hand_off_mu
std::unordered_map<std::string_view, HandOffList::iterator> g_hand_off_index;  // likewise
std::atomic<size_t> g_hand_off_count{0};  // their number, read without the lock

// A child made by fork() shares the waiting files' descriptors, and with them
// their locks; it must not take them over as well. It forgets them (closing
// its copies leaves the parent's claims as they are).
void LockHandOffsBeforeFork() { g_hand_off_mu.lock(); }
void UnlockHandOffsInParent() { g_hand_off_mu.unlock(); }
void ForgetHandOffsInChild() {
  g_hand_off_index.clear();
  g_hand_offs.clear();
  g_hand_off_count.store(0, std::memory_order_relaxed);
  g_hand_off_mu.unlock();
}
const int g_fork_handlers =
    ::pthread_atfork(LockHandOffsBeforeFork, UnlockHandOffsInParent, ForgetHandOffsInChild);

// Forgets one waiting file; closing its descriptor (unless taken) lets it go.
// Called with the lock held.
void EraseHandOffLocked(HandOffList::iterator it) {
  g_hand_off_index.erase(it->path);
  g_hand_offs.erase(it);
  g_hand_off_count.store(g_hand_offs.size(), std::memory_order_relaxed);
}

// Lets go of the files that waited too long. Called with the lock held.
void DropStaleLocked(uint32_t now) {
  while (!g_hand_offs.empty() && TickElapsed(now, g_hand_offs.front().since) >= kHandOffMs)
    EraseHandOffLocked(g_hand_offs.begin());
}

// Writes all of `data` from offset 0 without moving the file offset: the
// descriptor handed over then stands at the start, as a claim's freshly
// opened one would.
bool WriteAllAt(int fd, std::string_view data) {
  if (InjectedErrorFd(FileOp::kWrite, fd) != 0) return false;
  off_t at = 0;
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return true;
}

}  // namespace

// Takes over the claim of a file this process published for hand-off.
bool TakeHandOff(const std::string& path, ClaimedFile* out) {
  if (g_hand_off_count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(g_hand_off_mu);
  DropStaleLocked(TickMs());
  auto found = g_hand_off_index.find(path);
  if (found == g_hand_off_index.end()) return false;
  HandOff& h = *found->second;
  out->fd_ = std::move(h.fd);
  out->path_ = path;
  out->size_at_claim_ = static_cast<off_t>(h.content.size());
  out->preloaded_ = std::move(h.content);
  out->has_preloaded_ = true;
  EraseHandOffLocked(found->second);
  return true;
}

PublishResult PublishForHandOff(const std::string& path, std::string_view content, Status* error) {
  std::string dir = DirName(path);
  if (dir.empty()) dir = "./";
  // Locked before it has a name, so no other claimant can take it between
  // the link and our hand-off.
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode));
  if (!fd || !WriteAllAt(fd.get(), content) || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return PublishNew(path, content, error);
  if (!LinkAnonymous(fd.get(), path)) {
    if (errno == EEXIST) return PublishResult::kExists;
    return PublishNew(path, content, error);
  }
  uint32_t now = TickMs();
  std::lock_guard lock(g_hand_off_mu);
  DropStaleLocked(now);
  // A file still waiting under this name was removed by someone else since:
  // it is not the one the name now stands for.
  if (auto old = g_hand_off_index.find(path); old != g_hand_off_index.end())
    EraseHandOffLocked(old->second);
  if (g_hand_offs.size() < MaxHandOffs()) {
    g_hand_offs.push_back({path, std::move(fd), std::string(content), now});
    auto added = std::prev(g_hand_offs.end());
    g_hand_off_index.emplace(added->path, added);
    g_hand_off_count.store(g_hand_offs.size(), std::memory_order_relaxed);
  }
  return PublishResult::kPublished;
}

size_t DescriptorLimit() {
  static const size_t limit = [] {
    rlimit got{};
    if (::getrlimit(RLIMIT_NOFILE, &got) != 0) return size_t{1024};
    if (got.rlim_cur == RLIM_INFINITY) return size_t{1} << 20;
    return static_cast<size_t>(std::min<rlim_t>(got.rlim_cur, rlim_t{1} << 20));
  }();
  return limit;
}

size_t MaxHandOffs() {
  static const size_t max = std::clamp<size_t>(DescriptorLimit() / 4, 1, 1024);
  return max;
}

void ReleaseStaleHandOffs() {
  if (g_hand_off_count.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(g_hand_off_mu);
  DropStaleLocked(TickMs());
}

ClaimState ClaimedFile::Claim(const std::string& path, ClaimedFile* out, Status* error,
                              const std::function<void()>& between) {
  if (TakeHandOff(path, out)) return ClaimState::kClaimed;
  // Reading a claimed file need not stamp its access time (which would make
  // the file system write its inode back); only the owner may ask that.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOATIME));
  if (!fd && errno == EPERM) fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return ClaimState::kGone;
    if (error) *error = Status::FromErrno("open " + path);
    return ClaimState::kError;
  }
  if (between) between();
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return ClaimState::kBusy;
    if (error) *error = Status::FromErrno("flock " + path);
    return ClaimState::kError;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    if (error) *error = Status::FromErrno("fstat " + path);
    return ClaimState::kError;
  }
  if (st.st_nlink == 0) return ClaimState::kGone;  // completed between open and flock
  out->fd_ = std::move(fd);
  out->path_ = path;
  out->size_at_claim_ = st.st_size;
  return ClaimState::kClaimed;
}

Status ClaimedFile::Complete() {
  if (!fd_) return Status::Error(EBADF, "complete: no claim on " + path_);
  Status st = Status::Ok();
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) st = Status::FromErrno("unlink " + path_);
  fd_.reset();
  return st;
}

Status ClaimedFile::CompleteAs(const std::string& to) {
  if (!fd_) return Status::Error(EBADF, "complete: no claim on " + path_);
  if (InjectedError(FileOp::kLink, to) != 0 || ::rename(path_.c_str(), to.c_str()) != 0)
    return Status::FromErrno("rename to " + to);
  fd_.reset();
  return Status::Ok();
}

Status ClaimedFile::Rewrite(std::string_view content) {
  if (!fd_) return Status::Error(EBADF, "rewrite: no claim on " + path_);
  // The replacement takes the name while we still hold the old inode, so a
  // consumer waiting on the old one finds it unlinked and passes over it.
  Status st = ReplaceFile(path_, content);
  fd_.reset();
  return st;
}

bool LockFile::TryLock(const std::string& path, bool* busy, Status* error) {
  *busy = false;
  fd_.reset();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (!fd) {
    if (error) *error = Status::FromErrno("open " + path);
    return false;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *busy = true;
      return false;
    }
    if (error) *error = Status::FromErrno("flock " + path);
    return false;
  }
  fd_ = std::move(fd);
  path_ = path;
  return true;
}

void LockFile::UnlinkAndUnlock() {
  if (fd_) ::unlink(path_.c_str());
  fd_.reset();
}

bool BirthTime(const std::string& path, int64_t* seconds) {
  struct statx sx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return false;
  if (sx.stx_mask & STATX_BTIME) {
    *seconds = sx.stx_btime.tv_sec;
  } else {
    *seconds = sx.stx_mtime.tv_sec;
  }
  return true;
}

bool ModifyTime(const std::string& path, int64_t* seconds) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  *seconds = st.st_mtim.tv_sec;
  return true;
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (pattern == "*.*" || pattern == "*") return true;
  // Iterative glob with single-star backtracking: linear in practice.
  size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// One pass over `dir`: `take(name, is_dir)` for every entry but "." and ".."
// and, unless `want_temps`, hidden temporaries.
template <typename Take>
Status ForEachEntry(const std::string& dir, bool want_temps, Take take) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Status::FromErrno("opendir " + dir);
  std::string base = WithSlash(dir);
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!want_temps && name.substr(0, kTempPrefix.size()) == kTempPrefix) continue;
    // The entry's kind is looked up only when the listing does not say.
    auto is_dir = [&] {
      if (e->d_type == DT_DIR) return true;
      if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
      return IsDirectory(base + e->d_name);
    };
    take(name, is_dir);
  }
  ::closedir(d);
  return Status::Ok();
}

}  // namespace

Status ListDir(const std::string& dir, std::string_view pattern, EntryKind kind,
               std::vector<std::string>* names) {
  names->clear();
  bool want_temps = pattern.substr(0, kTempPrefix.size()) == kTempPrefix;
  return ForEachEntry(dir, want_temps, [&](std::string_view name, auto is_dir) {
    if (!WildcardMatch(pattern, name)) return;
    if (kind != EntryKind::kAny && is_dir() != (kind == EntryKind::kDirectory)) return;
    names->emplace_back(name);
  });
}

Status ListFilesAndDirs(const std::string& dir, std::string_view file_pattern,
                        std::vector<std::string>* files, std::vector<std::string>* dirs) {
  files->clear();
  dirs->clear();
  return ForEachEntry(dir, false, [&](std::string_view name, auto is_dir) {
    if (is_dir())
      dirs->emplace_back(name);
    else if (WildcardMatch(file_pattern, name))
      files->emplace_back(name);
  });
}

}  // namespace kel::fs
