/*
 * A shared, fixed-size mapped file: the service's CreateOwned takes a non-blocking exclusive
 * flock, sizes and zeroes the file and keeps the descriptor so the lock lives as long as the
 * object, while Attach maps the same bytes without locking. OwnerRunning and OwnerPid probe that
 * lock from outside, and Get and Set move single bytes with relaxed atomics.
 */
#include "platform/status_block.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace kel {
namespace {

std::string BlockPath(const std::string& dir) {
  std::string path = dir;
  // An empty dir yields the bare name, resolved against the working directory.
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path + kStatusBlockName;
}

}  // namespace

StatusBlock::~StatusBlock() { Close(); }

StatusBlock::OpenResult StatusBlock::CreateOwned(const std::string& private_dir, Status* error) {
  Close();
  std::string path = BlockPath(private_dir);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    *error = Status::FromErrno("open " + path);
    return OpenResult::kCreateFailed;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Another process holds the lock; the file is left untruncated and unzeroed and *error is not
    // set.
    if (errno == EWOULDBLOCK) return OpenResult::kAlreadyActive;
    *error = Status::FromErrno("flock " + path);
    return OpenResult::kCreateFailed;
  }
  // Forces the file to exactly kStatusBlockSize, growing or shrinking what an earlier run left.
  if (::ftruncate(fd.get(), kStatusBlockSize) != 0) {
    *error = Status::FromErrno("ftruncate " + path);
    return OpenResult::kCreateFailed;
  }
  void* map = ::mmap(nullptr, kStatusBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    *error = Status::FromErrno("mmap " + path);
    return OpenResult::kMapFailed;
  }
  bytes_ = static_cast<uint8_t*>(map);
  std::memset(bytes_, 0, kStatusBlockSize);
  fd_ = std::move(fd);
  owner_ = true;
  return OpenResult::kOk;
}

Status StatusBlock::Attach(const std::string& private_dir) {
  Close();
  std::string path = BlockPath(private_dir);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return Status::FromErrno("open " + path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Status::FromErrno("fstat " + path);
  // Touching a mapping past the end of the file raises SIGBUS, so a short file is refused.
  if (static_cast<size_t>(st.st_size) < kStatusBlockSize)
    return Status::Error(EINVAL, path + ": status block is too short");
  void* map = ::mmap(nullptr, kStatusBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return Status::FromErrno("mmap " + path);
  bytes_ = static_cast<uint8_t*>(map);
  fd_ = std::move(fd);
  return Status::Ok();
}

bool StatusBlock::OwnerRunning(const std::string& private_dir) {
  std::string path = BlockPath(private_dir);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // A shared lock only succeeds when no exclusive one is held, so success means no owner; errors
  // other than EWOULDBLOCK also report false.
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;  // nobody holds it
  return errno == EWOULDBLOCK;
}

pid_t StatusBlock::OwnerPid(const std::string& private_dir) {
  struct stat st;
  if (::stat(BlockPath(private_dir).c_str(), &st) != 0) return 0;
  // Lines read "1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF",
  // the device numbers in hexadecimal.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    // %*s skips the leading "1:" field; lines that do not yield all seven fields are ignored.
    if (std::sscanf(line.c_str(), "%*s %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid,
                    &maj, &min, &inode) != 7)
      continue;
    if (std::strcmp(kind, "FLOCK") == 0 && maj == major(st.st_dev) && min == minor(st.st_dev) &&
        inode == st.st_ino && pid > 0)
      return static_cast<pid_t>(pid);
  }
  return 0;
}

uint8_t StatusBlock::Get(int index) const {
  // Out-of-range indexes and an unmapped block read as 0; Set ignores them the same way.
  if (!bytes_ || index < 0 || static_cast<size_t>(index) >= kStatusBlockSize) return 0;
  return __atomic_load_n(&bytes_[index], __ATOMIC_RELAXED);
}

void StatusBlock::Set(int index, uint8_t value) {
  if (!bytes_ || index < 0 || static_cast<size_t>(index) >= kStatusBlockSize) return;
  __atomic_store_n(&bytes_[index], value, __ATOMIC_RELAXED);
}

void StatusBlock::Close() {
  // The owner leaves a zeroed block behind, so that a reader after the end of
  // the service sees what it would see with no service at all.
  if (bytes_ && owner_) std::memset(bytes_, 0, kStatusBlockSize);
  owner_ = false;
  // CreateOwned and Attach call Close first, so one object can be opened again after any earlier
  // use.
  if (bytes_) ::munmap(bytes_, kStatusBlockSize);
  bytes_ = nullptr;
  fd_.reset();
}

}  // namespace kel
