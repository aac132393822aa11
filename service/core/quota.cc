/*
 * Keeps per-account message counters and credit balances, either in the SQL store when
 * SharedStoreInUse() is true or in two little-endian files per account that are rewritten under an
 * exclusive lock. With the store, ReserveMessages takes the charge in one call before writing, and
 * SettleMessages gives back what was not written. Without it, ReserveMessages only checks the
 * credit balance, and SettleMessages later calls ChargeMessages to debit the credits and raise
 * today's counter. While the store cannot be asked, a process-wide OfflineBook admits messages
 * within an allowance and keeps the charges owed. PayOfflineCharges replays those charges in
 * order.
 */
#include "service/core/quota.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/bindings.h"
#include "service/core/debug_log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/core/shared_store.h"

namespace kel::core {
namespace {

// One counter per day of a leap year. QuotaDayIndex clamps every index into this range, so a full
// record is 4 * 366 bytes.
constexpr size_t kQuotaSlots = 366;
constexpr unsigned kQuotaWaitMs = 30000;
constexpr unsigned kCreditWaitMs = 60000;

// One record per calendar year, so a new year starts from an absent file whose counters all read
// as zero.
std::string QuotaPath(std::string_view user, int year) {
  return core::AccountDir(user) + std::to_string(year) + ".QTA";
}
std::string CreditPath(std::string_view user) { return core::AccountDir(user) + "SMS.CTR"; }

// Opens `path` and takes an exclusive lock, waiting up to wait_ms.
UniqueFd OpenLocked(const std::string& path, fs::OpenMode mode, unsigned wait_ms) {
  // An empty descriptor from a failed open is passed straight back.
  UniqueFd fd = fs::OpenFile(path, mode);
  if (!fd) return fd;
  uint32_t start = TickMs();
  // The lock is polled every 10 ms instead of blocking, so the wait stays bounded. Any error other
  // than EWOULDBLOCK gives up at once.
  while (!fs::TryLockExclusive(fd.get())) {
    if (errno != EWOULDBLOCK) return UniqueFd();
    if (TickElapsed(TickMs(), start) >= wait_ms) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// Fewer than 4 bytes at `at` read as 0, which is how a short or empty record reads as zeros. For
// example, the bytes 01 02 00 00 give 0x0201 = 513.
uint32_t ReadLe32(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

// Grows the buffer with zero bytes first, so writing past the end of a short record fills the gap
// with zeros.
void WriteLe32(std::string* bytes, size_t at, uint32_t v) {
  if (bytes->size() < at + 4) bytes->resize(at + 4, '\0');
  for (int i = 0; i < 4; ++i)
    (*bytes)[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rewrites from offset 0. Every caller writes at least as many bytes as it read, so no older tail
// is left behind. The result is true only when every byte was written.
bool RewriteLocked(int fd, const std::string& bytes) {
  return ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

// The text is cut to fit 256 bytes, and the limit is printed as an int.
std::string QuotaText(std::string_view user, const char* period, int64_t limit) {
  char text[256];
  snprintf(text, sizeof text,
           "Account %s:  message quota exceeded.  Account can send no more than %d messages "
           "per %s.",
           std::string(user).c_str(), static_cast<int>(limit), period);
  return text;
}

std::string CreditText(std::string_view user) {
  return "Account " + std::string(user) + ":  credit limit exceeded.";
}

// The SQL store's calls when accounts are kept there, else null.
const SqlStoreApi* Shared() { return SharedStoreInUse() ? &Libraries().sqlstore : nullptr; }

// Month 3, day 7 gives year * 10000 + 307, and MonthKey gives year * 100 + 3; these are the keys
// that the store is asked with.
int32_t DayKey(const LocalTime& t) { return t.year * 10000 + t.month * 100 + t.day; }
int32_t MonthKey(const LocalTime& t) { return t.year * 100 + t.month; }

// Returns nullopt when there is no record, and also when the lock wait times out or the read
// fails, so callers then act as if the account had no credit balance.
std::optional<int64_t> FileCreditBalance(std::string_view user) {
  std::string path = CreditPath(user);
  if (!fs::Exists(path)) return std::nullopt;
  UniqueFd fd = OpenLocked(path, fs::OpenMode::kRead, kCreditWaitMs);
  std::string bytes;
  if (!fd || !fs::ReadAllFd(fd.get(), &bytes).ok()) return std::nullopt;
  // Read as signed, so a stored value above INT32_MAX comes out negative and is then reported as
  // 0.
  int32_t balance = static_cast<int32_t>(ReadLe32(bytes, 0));
  return balance < 0 ? 0 : balance;
}

// Messages accepted within "SQLStoreOfflineAllowance" while the SQL store
// could not be asked, and the charges still owed for them.
//
// An account that had no credit balance when last charged and has no limit
// has nothing a second gateway could overspend: its messages are accepted
// without using the allowance, and only counted once the store is back.
class OfflineBook {
 public:
  // A refusal also comes from an allowance of zero or less. For example, with an allowance of 10
  // and 8 already used, a count of 3 is refused (11 > 10), while a count of 2 is accepted and uses
  // up the allowance.
  bool Accept(const std::string& user, unsigned count, int64_t allowance, bool unlimited) {
    std::lock_guard lock(mu_);
    // Lower-cased keys make accounts that differ only in case share one count.
    std::string key = ToLowerAscii(user);
    if (unlimited) {
      auto known = without_credits_.find(key);
      if (known != without_credits_.end() && known->second) return true;
    }
    uint64_t& used = accepted_[key];
    if (allowance <= 0 || used + count > static_cast<uint64_t>(allowance)) return false;
    used += count;
    return true;
  }

  // What the store said about the account's balance at its last charge.
  void Seen(const std::string& user, bool has_credits) {
    std::lock_guard lock(mu_);
    // Stored negated, so that Accept's shortcut needs a true value.
    without_credits_[ToLowerAscii(user)] = !has_credits;
  }

  // Gives back the unwritten messages from the account's count, never below zero, and queues the
  // written ones as owed. For example, a count of 5 with 3 written lowers the count by 2 and owes
  // a charge of 3. ChargeMessages passes written == count, so nothing is given back and everything
  // is owed.
  void Settle(const Charge& c, unsigned written) {
    std::lock_guard lock(mu_);
    uint64_t& used = accepted_[ToLowerAscii(c.user)];
    used -= std::min<uint64_t>(used, c.count - written);
    if (written == 0) return;
    Charge owed = c;
    owed.count = written;
    owed_.push_back(owed);
  }

  // Charges what is owed; the allowance starts afresh once all is paid
  // and the store answers.
  void Pay(const SqlStoreApi& api) {
    std::vector<Charge> owed;
    {
      std::lock_guard lock(mu_);
      // The owed list is taken out under the lock, so Accept and Settle are not held up while the
      // store is called.
      owed.swap(owed_);
    }
    size_t paid = 0;
    for (; paid < owed.size(); ++paid) {
      const Charge& c = owed[paid];
      int64_t balance = 0;
      // Passes -1 for both limits, the value Limits uses for unlimited, because these messages
      // were already sent. The first failure stops the loop.
      if (api.sqlAccountCharge(c.user.c_str(), static_cast<int32_t>(c.count), c.day, -1, c.month,
                               -1, 1, &balance) < 0)
        break;
      DebugLinef("SQLStore",
                 "Charged %u message(s) of account %s accepted while the SQL store was away",
                 c.count, c.user.c_str());
    }
    std::lock_guard lock(mu_);
    // Unpaid charges go back in front of any that were queued meanwhile, which keeps them in their
    // first order.
    owed_.insert(owed_.begin(), owed.begin() + static_cast<std::ptrdiff_t>(paid), owed.end());
    // The accepted counts are cleared only when nothing is owed and the store answers, which
    // restarts the allowance.
    if (owed_.empty() && !accepted_.empty() && api.sqlStoreAvailable()) accepted_.clear();
  }

 private:
  std::mutex mu_;
  // These are counts of messages accepted while the store was away; entries last until Pay clears
  // them all.
  std::map<std::string, uint64_t> accepted_;     // guarded by mu_: lower-cased account -> messages
  // Charges for written messages that have not yet been taken in the store, in the order they were
  // settled.
  std::vector<Charge> owed_;                     // guarded by mu_
  // True when the store's last charge for the account found no credit balance.
  std::map<std::string, bool> without_credits_;  // guarded by mu_
};

OfflineBook& Offline() {
  static auto* book = new OfflineBook;  // lives as long as the process
  return *book;
}

}  // namespace

// A month outside 1 to 12 is treated as January. A negative result wraps as unsigned and, like any
// index past the end, is clamped to the last slot. For example, March 1 in a year divisible by
// four gives 31 + 28 + 1 + 0 = 60.
unsigned QuotaDayIndex(int year, int month, int day) {
  if (month < 1 || month > 12) month = 1;
  unsigned index = static_cast<unsigned>(DayOfYear(year, month, day) - 1);
  return index < kQuotaSlots ? index : kQuotaSlots - 1;
}

// User limits count only when both defaults are set (0 or more), and only user values above 0
// replace them. For example, defaults 100 and 1000 with a user's 50 and 0 give 50 and 1000;
// defaults -1 and 1000 ignore the user's limits.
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
  // With the store, usage stays at zero unless the call returns 1, so a failed lookup does not
  // block a check.
  if (const SqlStoreApi* api = Shared()) {
    int64_t today = 0, month = 0;
    if (api->sqlAccountUsage(std::string(user).c_str(), DayKey(now), MonthKey(now), &today,
                             &month) == 1) {
      usage.today = static_cast<uint64_t>(today);
      usage.month = static_cast<uint64_t>(month);
    }
    return usage;
  }
  UniqueFd fd = OpenLocked(QuotaPath(user, now.year), fs::OpenMode::kRead, kQuotaWaitMs);
  std::string bytes;
  // A record that cannot be locked or read gives zero usage.
  if (!fd || !fs::ReadAllFd(fd.get(), &bytes).ok()) return usage;
  unsigned first = QuotaDayIndex(now.year, now.month, 1);
  unsigned today = QuotaDayIndex(now.year, now.month, now.day);
  usage.today = ReadLe32(bytes, 4 * today);
  // The month's usage is the sum of the slots from the 1st up to today, taken in 64 bits. For
  // example, March 3 in a year not divisible by four sums slots 59 to 61.
  for (unsigned i = first; i <= today; ++i) usage.month += ReadLe32(bytes, 4 * i);
  return usage;
}

std::string CheckLimits(std::string_view user, const Limits& limits, const QuotaUsage& usage,
                        unsigned count) {
  // The daily limit is tested first, and a negative limit is skipped. For example, per_day 100
  // with 98 used today and a count of 3 gives 101 > 100, so the day text is returned.
  if (limits.per_day >= 0 && usage.today + count > static_cast<uint64_t>(limits.per_day))
    return QuotaText(user, "day", limits.per_day);
  if (limits.per_month >= 0 && usage.month + count > static_cast<uint64_t>(limits.per_month))
    return QuotaText(user, "month", limits.per_month);
  return "";
}

std::optional<int64_t> ReadCreditBalance(std::string_view user, bool* unreachable) {
  if (unreachable) *unreachable = false;
  if (const SqlStoreApi* api = Shared()) {
    int64_t balance = 0;
    int found = api->sqlAccountCredits(std::string(user).c_str(), &balance);
    // The store's answer is 1 when a balance was found, 0 when there is none, and negative when
    // the store could not be asked; only the negative case marks the balance as unreachable.
    if (found < 0 && unreachable) *unreachable = true;
    if (found != 1) return std::nullopt;
    return balance;
  }
  return FileCreditBalance(user);
}

std::optional<int64_t> AddCredits(std::string_view user, int64_t amount) {
  if (const SqlStoreApi* api = Shared()) {
    int64_t balance = 0;
    if (api->sqlAccountAddCredits(std::string(user).c_str(), amount, 0, &balance) != 1)
      return std::nullopt;
    return balance;
  }
  std::string path = CreditPath(user);
  // Creates the account directory and the record if needed, so an account without credits gets
  // one.
  if (!fs::MakeDirs(fs::DirName(path)).ok()) return std::nullopt;
  UniqueFd fd = OpenLocked(path, fs::OpenMode::kReadWriteCreate, kCreditWaitMs);
  std::string bytes;
  if (!fd || !fs::ReadAllFd(fd.get(), &bytes).ok()) return std::nullopt;
  // An empty new record reads as 0, and a negative stored value counts as 0.
  int64_t balance = std::max<int64_t>(static_cast<int32_t>(ReadLe32(bytes, 0)), 0);
  // The new balance is clamped to fit the signed 32-bit field. For example, a balance of 10 with
  // an amount of -25 gives 0.
  balance = std::clamp<int64_t>(balance + amount, 0, INT32_MAX);
  std::string out;
  WriteLe32(&out, 0, static_cast<uint32_t>(balance));
  // Bytes after the balance are kept as they were.
  if (bytes.size() > 4) out += bytes.substr(4);
  if (!RewriteLocked(fd.get(), out)) return std::nullopt;
  return balance;
}

void ChargeMessages(std::string_view user, unsigned count) {
  if (count == 0) return;
  if (const SqlStoreApi* api = Shared()) {
    LocalTime now = LocalNow();
    // If the store charge fails, the Charge is queued as owed through the offline book, with all
    // of count written.
    Charge c{std::string(user), count, false, true, false, DayKey(now), MonthKey(now)};
    if (api->sqlAccountCharge(c.user.c_str(), static_cast<int32_t>(count), c.day, -1, c.month, -1,
                              1, nullptr) < 0)
      Offline().Settle(c, count);  // owed until the store answers
    return;
  }
  std::string credit = CreditPath(user);
  // Only an existing credit record is debited; a lock or read failure skips the debit silently.
  if (fs::Exists(credit)) {
    UniqueFd fd = OpenLocked(credit, fs::OpenMode::kReadWrite, kCreditWaitMs);
    std::string bytes;
    if (fd && fs::ReadAllFd(fd.get(), &bytes).ok()) {
      int64_t balance = static_cast<int32_t>(ReadLe32(bytes, 0));
      // A count larger than the balance leaves 0. For example, a balance of 2 with a count of 5
      // becomes 0.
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
  // The record is padded to all 366 slots, so writing to any day index stays inside the file.
  if (bytes.size() < 4 * kQuotaSlots) bytes.resize(4 * kQuotaSlots, '\0');
  size_t at = 4 * QuotaDayIndex(now.year, now.month, now.day);
  WriteLe32(&bytes, at, ReadLe32(bytes, at) + count);
  (void)RewriteLocked(fd.get(), bytes);
}

Refusal ReserveMessages(std::string_view user, const Limits& limits, unsigned count,
                        Charge* charge) {
  *charge = Charge{std::string(user), count};
  const SqlStoreApi* api = Shared();
  if (!api) {
    std::optional<int64_t> balance = FileCreditBalance(user);
    // Only a known balance below count refuses the reservation. An absent or unreadable credit
    // record lets it pass.
    if (balance && *balance < static_cast<int64_t>(count)) return {CreditText(user), true};
    return {};
  }
  LocalTime now = LocalNow();
  charge->day = DayKey(now);
  charge->month = MonthKey(now);
  // Starts at -1, so a balance of 0 or more after the charge marks an account that has credits.
  int64_t balance = -1;
  int rc = api->sqlAccountCharge(charge->user.c_str(), static_cast<int32_t>(count), charge->day,
                                 limits.per_day, charge->month, limits.per_month, 0, &balance);
  switch (rc) {
    case SQLSTORE_CHARGED:
      charge->taken = true;
      charge->credits = balance >= 0;
      Offline().Seen(charge->user, charge->credits);
      return {};
    case SQLSTORE_OVER_DAY_LIMIT:
      return {QuotaText(user, "day", limits.per_day), true};
    case SQLSTORE_OVER_MONTH_LIMIT:
      return {QuotaText(user, "month", limits.per_month), true};
    case SQLSTORE_OVER_CREDIT:
      return {CreditText(user), true};
    // Any other result falls through to the offline allowance.
    default:
      break;
  }
  int64_t allowance = ParseLeadingInt(MainKey("SQLStoreOfflineAllowance"));
  // Counts as unlimited only when both limits are negative.
  bool unlimited = limits.per_day < 0 && limits.per_month < 0;
  if (Offline().Accept(charge->user, count, allowance, unlimited)) {
    charge->offline = true;
    DebugLinef("SQLStore",
               "Account %s:  %u message(s) accepted while the SQL store is unavailable, charged "
               "when it is back",
               charge->user.c_str(), count);
    return {};
  }
  // quota_alert is false here because no limit was reached.
  return {"Account " + charge->user +
              ":  the account database cannot be reached; please try again later.",
          false};
}

// Dispatches on how the charge was taken. A Charge with an empty user does nothing, and a written
// count above the reserved count is capped.
void SettleMessages(const Charge& charge, unsigned written) {
  if (charge.user.empty()) return;
  written = std::min(written, charge.count);
  if (charge.offline) return Offline().Settle(charge, written);
  // Not taken at reserve time: the written messages are charged now, through the store if it is in
  // use, otherwise through the files.
  if (!charge.taken) return ChargeMessages(charge.user, written);
  if (written == charge.count) return;
  // Gives back the unwritten part, with the credits flag telling the store whether the balance was
  // charged. For example, 10 reserved and 7 written refunds 3.
  if (const SqlStoreApi* api = Shared())
    (void)api->sqlAccountRefund(charge.user.c_str(), static_cast<int32_t>(charge.count - written),
                                charge.day, charge.month, charge.credits ? 1 : 0);
}

void PayOfflineCharges() {
  if (const SqlStoreApi* api = Shared()) Offline().Pay(*api);
}

void CopyCreditsToSharedStore(std::string_view user) {
  const SqlStoreApi* api = Shared();
  // Copies only when a local credit record exists and the store is in use.
  std::optional<int64_t> balance = FileCreditBalance(user);
  if (api && balance)
    (void)api->sqlAccountAddCredits(std::string(user).c_str(), *balance, 1, nullptr);
}

}  // namespace kel::core
