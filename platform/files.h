// Files as the hand-over medium between producers and consumers.
//
// Publishing: a producer never exposes a half-written file. PublishNew()
// writes the whole content into an anonymous file (O_TMPFILE, or a hidden
// ".~kel*.tmp" name where the file system lacks it) and then links it under
// its final name, failing with kExists instead of replacing. ReplaceFile()
// writes a hidden temporary and renames it over the target in one step.
//
// Claiming: a consumer opens a file read/write and takes a non-blocking
// exclusive flock; a lock held elsewhere means "taken, pass over it". After
// the lock, fstat must still show a link: a file that another consumer
// completed (or rewrote) between our open and our flock is passed over, so a
// message is never processed twice. Completion unlinks while the lock is
// held, then closes.
//
// All functions are thread-safe and report failures as values.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/status.h"

namespace kel::fs {

// Prefix of the hidden temporaries; no consumer pattern matches it and queue
// retention removes stale ones left by a killed process.
inline constexpr std::string_view kTempPrefix = ".~kel";

// Directory part of a path including the trailing '/', or "" when none.
std::string DirName(std::string_view path);
// File name after the last '/'.
std::string_view BaseName(std::string_view path);
// Appends '/' when missing (and the path is not empty).
std::string WithSlash(std::string_view dir);

// A fresh hidden temporary name beside `path`: ".~kel" + tag + pid + 64
// random bits + ".tmp". The service and every library it loads link their
// own copy of this code, so the name draws on random bits rather than on a
// per-image counter that another image of the same process would repeat.
std::string TempNameBeside(const std::string& path, std::string_view tag = "");
// Creates such a temporary for writing with O_EXCL (drawing a new name when
// one is taken) with permission bits `mode`; *temp receives its name.
UniqueFd CreateTempBeside(const std::string& path, mode_t mode, std::string* temp,
                          Status* error = nullptr);

bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
// mkdir -p; existing directories are fine. Directories get 0777 & ~umask.
Status MakeDirs(std::string_view path);

// How OpenFile opens a file. Every mode is close-on-exec; a created file gets
// 0666 narrowed by the process umask.
enum class OpenMode {
  kRead,             // read only
  kReadWrite,        // read and write, the file must exist
  kReadWriteCreate,  // read and write, created when absent
  kAppendCreate,     // writes go to the end, created when absent
  kWriteTruncate,    // write only, created when absent, emptied when present
  kReadNoFollow,     // read only; never follows a symbolic link nor waits on a FIFO
};
// An invalid descriptor on failure; *error (when given) and errno say why.
UniqueFd OpenFile(const std::string& path, OpenMode mode, Status* error = nullptr);
// Creates an empty file unless one exists; an existing file is left as it is.
Status TouchFile(const std::string& path);
// unlink(); a missing file fails with code ENOENT.
Status RemoveFile(const std::string& path);
// rmdir(); fails unless the directory is empty.
Status RemoveEmptyDir(const std::string& path);
// rename(), replacing `to` in one step.
Status RenameFile(const std::string& from, const std::string& to);
// rename() that never replaces an existing `to` (the error is then EEXIST).
Status RenameNoReplace(const std::string& from, const std::string& to);
// Swaps the two names in one step (both must exist on one file system).
Status ExchangePaths(const std::string& a, const std::string& b);
// Gives `to` the permission bits and group of `from` (best effort).
void CopyModeAndGroup(const std::string& from, const std::string& to);
// The size of a directory's own file (how much a listing of it reads);
// false when it cannot be examined.
bool DirectoryBytes(const std::string& path, int64_t* bytes);
// Gives the file `from` the second name `to` (a hard link); never replaces
// an existing `to` (the error is then EEXIST).
Status LinkFile(const std::string& from, const std::string& to);

// Whole file into *out.
Status ReadFile(const std::string& path, std::string* out);
// Whole file behind fd, from offset 0, into *out.
Status ReadAllFd(int fd, std::string* out);
// Writes all of data at the current offset, retrying on EINTR and short writes.
Status WriteAllFd(int fd, std::string_view data);
// Flushes the file's data to the disk (fdatasync).
Status SyncData(int fd);

// The operations a test can make fail: writing a file's content, giving a
// file its name (publishing, linking, renaming) and flushing it to the disk.
enum class FileOp : uint8_t { kWrite, kLink, kSync };
// Asked before each such operation made through this module with the path
// concerned (for a write or a flush, the name /proc gives the descriptor; an
// unnamed file shows as "<dir>/#<inode> (deleted)"). A non-zero answer fails
// the operation with that errno before anything is done. The hook runs under
// a lock of this module and must not call into it.
using FileFaultHook = std::function<int(FileOp op, std::string_view path)>;
// Installs `hook` for the whole process; an empty one removes it. Only
// tests install one: nothing outside the process can switch it on.
void SetFileFaultHook(FileFaultHook hook);

// Whole-file advisory locks (flock) on a descriptor; a lock ends when the
// last descriptor of its open file closes. Interrupted calls are retried.
// False with errno set on failure.
bool LockShared(int fd);        // waits while an exclusive holder has it
bool LockExclusive(int fd);     // waits while any other holder has it
bool TryLockExclusive(int fd);  // never waits: errno EWOULDBLOCK when held elsewhere

enum class PublishResult { kPublished, kExists, kError };
// Creates `path` with exactly `content`, never replacing an existing file.
// Missing directories are not created here (callers decide when to).
[[nodiscard]] PublishResult PublishNew(const std::string& path, std::string_view content,
                                       Status* error = nullptr);
// The same, keeping the new file claimed by this process for a moment so
// that the consumer here takes it over without opening and reading it again:
// the first Claim() of `path` in this process gets that claim, with the
// content already at hand (ClaimedFile::preloaded()). Meanwhile every other
// claimant finds the file busy, as it would any claimed file. A file that no
// thread here claims within a second is let go at the next publish, claim or
// ReleaseStaleHandOffs(), and is then an ordinary file. At most
// MaxHandOffs() files wait at a time; beyond that a file is published as by
// PublishNew.
[[nodiscard]] PublishResult PublishForHandOff(const std::string& path, std::string_view content,
                                              Status* error = nullptr);
// Lets go of the handed-off files that have waited a second or more; called
// periodically so that nothing stays held while no thread here claims files.
void ReleaseStaleHandOffs();
// How many files may wait at a time, each holding a descriptor: 1024, or a
// quarter of the process's descriptor limit when that is lower.
size_t MaxHandOffs();
// The process's soft limit of open descriptors (RLIMIT_NOFILE), read once;
// 1048576 when unlimited, 1024 when it cannot be read.
size_t DescriptorLimit();

// Creates or atomically replaces `path` with `content`.
Status ReplaceFile(const std::string& path, std::string_view content);
// The same, with the new file's permission bits set to `mode` before it takes
// the name (to keep those of the file it replaces).
Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

enum class ClaimState { kClaimed, kBusy, kGone, kError };

class ClaimedFile {
 public:
  ClaimedFile() = default;
  ClaimedFile(ClaimedFile&&) = default;
  ClaimedFile& operator=(ClaimedFile&&) = default;
  ~ClaimedFile() = default;  // closing the descriptor drops the lock

  // kBusy: another holder has it; kGone: no such file, or it was completed or
  // rewritten by its previous holder; kError: *error says why.
  static ClaimState Claim(const std::string& path, ClaimedFile* out, Status* error = nullptr);
  // The same claim with `between` run after the open and before the lock: a
  // seam for tests to let another holder act inside that window.
  static ClaimState Claim(const std::string& path, ClaimedFile* out, Status* error,
                          const std::function<void()>& between);

  bool held() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The file's size when the claim was taken (from the claim's own fstat).
  off_t size_at_claim() const { return size_at_claim_; }
  // The whole content when the claim was taken over from PublishForHandOff
  // in this process; null otherwise.
  const std::string* preloaded() const { return has_preloaded_ ? &preloaded_ : nullptr; }

  Status ReadAll(std::string* out) const { return ReadAllFd(fd_.get(), out); }
  // Success: unlink while locked, then close.
  Status Complete();
  // Success keeping the file: rename it to `to` (replacing a file of that
  // name) while locked, then close. On failure the claim is kept.
  Status CompleteAs(const std::string& to);
  // Retry: the new content replaces the file in one step, then the claim ends.
  Status Rewrite(std::string_view content);
  // Ends the claim and leaves the file as it is.
  void Release() { fd_.reset(); }

 private:
  friend bool TakeHandOff(const std::string& path, ClaimedFile* out);

  UniqueFd fd_;
  std::string path_;
  off_t size_at_claim_ = 0;
  std::string preloaded_;
  bool has_preloaded_ = false;
};

// Lock files (*.LCK): created when absent, held with an exclusive flock.
class LockFile {
 public:
  // false with *busy = true when another holder has it.
  bool TryLock(const std::string& path, bool* busy, Status* error = nullptr);
  bool held() const { return fd_.valid(); }
  void Unlock() { fd_.reset(); }
  // Deletes the file while still holding the lock, then unlocks.
  void UnlinkAndUnlock();

 private:
  UniqueFd fd_;
  std::string path_;
};

// What tells whether a file changed since it was last read: its identity
// (device and inode: a file replaced under the same name is another file),
// size, and change and modification times to the nanosecond. Two stamps of
// an absent file are equal.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec ctime{};
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};
FileStamp StampOf(const struct stat& st);
// The stamp of `path` (following links); an absent stamp when it cannot be
// examined.
FileStamp StampOf(const std::string& path);

// Creation ("birth") time in seconds since 1970; the modification time where
// the file system records none. false when the file cannot be examined.
bool BirthTime(const std::string& path, int64_t* seconds);
bool ModifyTime(const std::string& path, int64_t* seconds);

// Case-insensitive wildcard match: '*' any run, '?' one character. "*.*"
// matches every name, as administrators expect from the old pattern syntax.
bool WildcardMatch(std::string_view pattern, std::string_view name);

enum class EntryKind { kAny, kFile, kDirectory };
// Names (not "." or "..", not hidden temporaries) in `dir` matching `pattern`.
Status ListDir(const std::string& dir, std::string_view pattern, EntryKind kind,
               std::vector<std::string>* names);
// In one listing of `dir`: the files matching `file_pattern` and all
// subdirectories, hidden temporaries left out (the same names as two ListDir
// calls would give).
Status ListFilesAndDirs(const std::string& dir, std::string_view file_pattern,
                        std::vector<std::string>* files, std::vector<std::string>* dirs);

}  // namespace kel::fs
