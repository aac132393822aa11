// Cached INI files and locked writes; see ini_store.h.

#include "userstore/ini_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <mutex>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "userstore/internal.h"

namespace userstore::ini {
namespace {

// A file larger than this is not a configuration file; refuse to load it.
constexpr off_t kMaxIniBytes = 16 << 20;

using FileId = kel::fs::FileStamp;

struct FileCache {
  std::mutex mu;
  // All guarded by mu.
  std::string path;
  bool loaded = false;
  FileId id;
  uint32_t checked_tick = 0;
  std::shared_ptr<const IniData> data = IniData::Empty();
  uint64_t version = 0;      // raised whenever data is replaced
  std::string last_problem;  // the read failure last reported, to report each once
};

std::array<FileCache, 3>& Caches() {
  static auto* caches = new std::array<FileCache, 3>;  // lives as long as the process
  return *caches;
}

FileCache& CacheOf(IniFile file) { return Caches()[static_cast<size_t>(file)]; }

const char* LabelOf(IniFile file) {
  switch (file) {
    case IniFile::kMain:
      return "main INI file";
    case IniFile::kMmsc:
      return "MMSC INI file";
    case IniFile::kSharedVolume:
      return "shared-volume INI file";
  }
  return "INI file";
}

FileId StatPath(const std::string& path) { return kel::fs::StampOf(path); }

// Opens and reads the file; an absent file is empty content with an absent id.
kel::Status ReadIni(const std::string& path, std::string* content, FileId* id, mode_t* mode) {
  content->clear();
  *id = FileId{};
  kel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return kel::Status::Ok();
    return kel::Status::FromErrno("cannot open " + path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return kel::Status::FromErrno("cannot examine " + path);
  if (!S_ISREG(st.st_mode)) return kel::Status::Error(EINVAL, path + " is not a regular file");
  if (st.st_size > kMaxIniBytes)
    return kel::Status::Error(EFBIG, path + " is too large for an INI file");
  kel::Status read = kel::fs::ReadAllFd(fd.get(), content);
  if (!read.ok())
    return kel::Status::Error(read.code(), "cannot read " + path + ": " + read.message());
  *id = kel::fs::StampOf(st);
  if (mode) *mode = st.st_mode;
  return kel::Status::Ok();
}

// The shared-volume file has a default path in the data root. Called without
// c.mu held: finding the data root may report a failure.
void EnsurePath(IniFile file, FileCache& c) {
  if (file != IniFile::kSharedVolume) return;
  {
    std::lock_guard lock(c.mu);
    if (!c.path.empty()) return;
  }
  std::string path = DataRoot() + "SHAREDVOLUME.INI";
  std::lock_guard lock(c.mu);
  if (c.path.empty()) {
    c.path = std::move(path);
    c.loaded = false;
  }
}

// Brings the copy up to date when the re-check interval has passed. Called
// with c.mu held; a read failure is left in *problem for the caller to report
// once the lock is released.
void Refresh(FileCache& c, std::string* problem) {
  uint32_t now = kel::TickMs();
  if (c.loaded && kel::TickElapsed(now, c.checked_tick) < kRecheckMs) return;
  c.checked_tick = now;
  if (c.path.empty()) {
    c.loaded = true;
    return;
  }
  if (c.loaded && StatPath(c.path) == c.id) return;
  std::string content;
  FileId id;
  kel::Status st = ReadIni(c.path, &content, &id, nullptr);
  if (!st.ok()) {
    // Keep the last good copy and look again at the next interval.
    if (st.message() != c.last_problem) *problem = "user store: " + st.message();
    c.last_problem = st.message();
    c.loaded = true;
    return;
  }
  c.last_problem.clear();
  c.data = IniData::Build(ParseLines(content));
  ++c.version;
  c.id = id;
  c.loaded = true;
}

// The path with symbolic links resolved; the path itself when the file does
// not exist (yet) or cannot be resolved.
std::string RealPathOf(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string out(resolved);
  free(resolved);
  return out;
}

// Holds the writers' lock of one INI file.
class WriterLock {
 public:
  kel::Status Acquire(const std::string& ini_path) {
    std::string lock_path =
        kel::fs::DirName(ini_path) + "." + std::string(kel::fs::BaseName(ini_path)) + ".LCK";
    fd_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd_) return kel::Status::FromErrno("cannot open the lock file " + lock_path);
    if (!kel::fs::LockExclusive(fd_.get()))
      return kel::Status::FromErrno("cannot lock " + lock_path);
    return kel::Status::Ok();
  }

 private:
  kel::UniqueFd fd_;  // closing drops the lock
};

}  // namespace

void SetPath(IniFile file, std::string path) {
  FileCache& c = CacheOf(file);
  std::lock_guard lock(c.mu);
  if (path == c.path && c.loaded) return;
  c.path = std::move(path);
  c.loaded = false;
  c.id = FileId{};
  c.data = IniData::Empty();
  ++c.version;
  c.last_problem.clear();
}

std::string PathOf(IniFile file) {
  FileCache& c = CacheOf(file);
  EnsurePath(file, c);
  std::lock_guard lock(c.mu);
  return c.path;
}

void WithData(IniFile file, void (*fn)(const IniData& data, void* context), void* context) {
  FileCache& c = CacheOf(file);
  EnsurePath(file, c);
  std::string problem;
  {
    std::lock_guard lock(c.mu);
    Refresh(c, &problem);
    fn(*c.data, context);
  }
  if (!problem.empty()) internal::ReportError(problem);
}

uint64_t Version(IniFile file) {
  FileCache& c = CacheOf(file);
  EnsurePath(file, c);
  std::string problem;
  uint64_t version;
  {
    std::lock_guard lock(c.mu);
    Refresh(c, &problem);
    version = c.version;
  }
  if (!problem.empty()) internal::ReportError(problem);
  return version;
}

kel::Status Edit(IniFile file, const std::function<bool(std::vector<Line>*)>& edit) {
  std::string registered = PathOf(file);
  if (registered.empty())
    return kel::Status::Error(ENOENT, std::string("no ") + LabelOf(file) + " is registered");
  // A file reached through a symbolic link is rewritten where it really is,
  // so the link stays a link.
  std::string path = RealPathOf(registered);
  WriterLock writer;
  kel::Status st = writer.Acquire(path);
  if (!st.ok()) return st;

  std::string content;
  FileId id;
  mode_t mode = 0;
  st = ReadIni(path, &content, &id, &mode);
  if (!st.ok()) return st;
  std::vector<Line> lines = ParseLines(content);
  if (edit(&lines)) {
    std::string text = Serialize(lines);
    st = id.exists ? kel::fs::ReplaceFile(path, text, mode) : kel::fs::ReplaceFile(path, text);
    if (!st.ok())
      return kel::Status::Error(st.code(), "cannot write " + path + ": " + st.message());
    id = StatPath(registered);
  }
  std::shared_ptr<const IniData> data = IniData::Build(lines);

  FileCache& c = CacheOf(file);
  std::lock_guard lock(c.mu);
  if (c.path == registered) {
    c.data = std::move(data);
    ++c.version;
    c.id = id;
    c.loaded = true;
    c.checked_tick = kel::TickMs();
    c.last_problem.clear();
  }
  return kel::Status::Ok();
}

}  // namespace userstore::ini

namespace userstore::internal {

void ResetIni() {
  for (IniFile f : {IniFile::kMain, IniFile::kMmsc, IniFile::kSharedVolume})
    ini::SetPath(f, std::string());
}

}  // namespace userstore::internal
