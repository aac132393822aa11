#include "service/core/quota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <thread>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "service/core/paths.h"

namespace kel::core {
namespace {

constexpr size_t kQuotaSlots = 366;
constexpr unsigned kQuotaWaitMs = 30000;
constexpr unsigned kCreditWaitMs = 60000;

std::string QuotaPath(std::string_view user, int year) {
  return core::AccountDir(user) + std::to_string(year) + ".QTA";
}
std::string CreditPath(std::string_view user) { return core::AccountDir(user) + "SMS.CTR"; }

// Opens `path` and takes an exclusive lock, waiting up to wait_ms.
UniqueFd OpenLocked(const std::string& path, fs::OpenMode mode, unsigned wait_ms) {
  UniqueFd fd = fs::OpenFile(path, mode);
  if (!fd) return fd;
  uint32_t start = TickMs();
  while (!fs::TryLockExclusive(fd.get())) {
    if (errno != EWOULDBLOCK) return UniqueFd();
    if (TickElapsed(TickMs(), start) >= wait_ms) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

uint32_t ReadLe32(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

void WriteLe32(std::string* bytes, size_t at, uint32_t v) {
  if (bytes->size() < at + 4) bytes->resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i)
    (*bytes)[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool RewriteLocked(int fd, const std::string& bytes) {
  return ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

unsigned QuotaDayIndex(int year, int month, int day) {
  if (month < 1 || month > 12) month = 1;
  unsigned index = static_cast<unsigned>(DayOfYear(year, month, day) - 1);
  return index < kQuotaSlots ? index : kQuotaSlots - 1;
}

Limits EffectiveLimits(int32_t default_day, int32_t default_month, int32_t user_day,
                       int32_t user_month) {
  Limits l{default_day, default_month};
  if (default_day >= 0 && default_month >= 0) {
    if (user_day > 0) l.per_day = user_day;
    if (user_month > 0) l.per_month = user_month;
  }
  return l;
}

QuotaUsage ReadQuotaUsage(std::string_view user) {
  QuotaUsage usage;
  LocalTime now = LocalNow();
  UniqueFd fd = OpenLocked(QuotaPath(user, now.year), fs::OpenMode::kRead, kQuotaWaitMs);
  std::string bytes;
  if (!fd || !fs::ReadAllFd(fd.get(), &bytes).ok()) return usage;
  unsigned first = QuotaDayIndex(now.year, now.month, 1);
  unsigned today = QuotaDayIndex(now.year, now.month, now.day);
  usage.today = ReadLe32(bytes, 4 * today);
  for (unsigned i = first; i <= today; ++i) usage.month += ReadLe32(bytes, 4 * i);
  return usage;
}

std::string CheckLimits(std::string_view user, const Limits& limits, const QuotaUsage& usage,
                        unsigned count) {
  char text[256];
  std::string name(user);
  if (limits.per_day >= 0 && usage.today + count > static_cast<uint64_t>(limits.per_day)) {
    snprintf(text, sizeof text,
             "Account %s:  message quota exceeded.  Account can send no more than %d messages "
             "per day.",
             name.c_str(), static_cast<int>(limits.per_day));
    return text;
  }
  if (limits.per_month >= 0 && usage.month + count > static_cast<uint64_t>(limits.per_month)) {
    snprintf(text, sizeof text,
             "Account %s:  message quota exceeded.  Account can send no more than %d messages "
             "per month.",
             name.c_str(), static_cast<int>(limits.per_month));
    return text;
  }
  return "";
}

std::optional<int64_t> ReadCreditBalance(std::string_view user) {
  std::string path = CreditPath(user);
  if (!fs::Exists(path)) return std::nullopt;
  UniqueFd fd = OpenLocked(path, fs::OpenMode::kRead, kCreditWaitMs);
  std::string bytes;
  if (!fd || !fs::ReadAllFd(fd.get(), &bytes).ok()) return std::nullopt;
  int32_t balance = static_cast<int32_t>(ReadLe32(bytes, 0));
  return balance < 0 ? 0 : balance;
}

std::optional<int64_t> AddCredits(std::string_view user, int64_t amount) {
  std::string path = CreditPath(user);
  if (!fs::MakeDirs(fs::DirName(path)).ok()) return std::nullopt;
  UniqueFd fd = OpenLocked(path, fs::OpenMode::kReadWriteCreate, kCreditWaitMs);
  std::string bytes;
  if (!fd || !fs::ReadAllFd(fd.get(), &bytes).ok()) return std::nullopt;
  int64_t balance = std::max<int64_t>(static_cast<int32_t>(ReadLe32(bytes, 0)), 0);
  balance = std::clamp<int64_t>(balance + amount, 0, INT32_MAX);
  std::string out;
  WriteLe32(&out, 0, static_cast<uint32_t>(balance));
  if (bytes.size() > 4) out += bytes.substr(4);
  if (!RewriteLocked(fd.get(), out)) return std::nullopt;
  return balance;
}

void ChargeMessages(std::string_view user, unsigned count) {
  if (count == 0) return;
  std::string credit = CreditPath(user);
  if (fs::Exists(credit)) {
    UniqueFd fd = OpenLocked(credit, fs::OpenMode::kReadWrite, kCreditWaitMs);
    std::string bytes;
    if (fd && fs::ReadAllFd(fd.get(), &bytes).ok()) {
      int64_t balance = static_cast<int32_t>(ReadLe32(bytes, 0));
      balance = balance < static_cast<int64_t>(count) ? 0 : balance - count;
      std::string out;
      WriteLe32(&out, 0, static_cast<uint32_t>(balance));
      if (bytes.size() > 4) out += bytes.substr(4);
      (void)RewriteLocked(fd.get(), out);
    }
  }
  LocalTime now = LocalNow();
  std::string path = QuotaPath(user, now.year);
  (void)fs::MakeDirs(fs::DirName(path));
  UniqueFd fd = OpenLocked(path, fs::OpenMode::kReadWriteCreate, kQuotaWaitMs);
  std::string bytes;
  if (!fd || !fs::ReadAllFd(fd.get(), &bytes).ok()) return;
  if (bytes.size() < 4 * kQuotaSlots) bytes.resize(4 * kQuotaSlots, '\0');
  size_t at = 4 * QuotaDayIndex(now.year, now.month, now.day);
  WriteLe32(&bytes, at, ReadLe32(bytes, at) + count);
  (void)RewriteLocked(fd.get(), bytes);
}

}  // namespace kel::core
