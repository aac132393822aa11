#include "service/queue/retry.h"

#include <algorithm>
#include <limits>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/settings.h"
#include "service/queue/queue_claim.h"

namespace kel::queue {
namespace {

// One schedule setting: its key, its default, and the most characters read.
struct ScheduleKey {
  std::string_view name;
  int64_t fallback;
  size_t max_chars;
};

constexpr ScheduleKey kRetryDelay{"RetryDelay", 30, 499};
constexpr ScheduleKey kRetryMultiplier{"RetryDelayMultiplier", 1, 499};
constexpr ScheduleKey kRetryAfterAttempts{"RetryDelayAfterAttempts", 2, 499};
constexpr ScheduleKey kRetryDelayMax{"RetryDelayMax", 0, 499};
constexpr ScheduleKey kRetryMaxAttempts{"RetryMaxAttempts", 20, 99};
constexpr ScheduleKey kRetryMaxAge{"RetryMaxAge", 1440, 249};
constexpr ScheduleKey kInitDelay{"InitRetryDelay", 0, 499};  // empty: 20 s per failure
constexpr ScheduleKey kInitMultiplier{"InitRetryDelayMultiplier", 1, 499};
constexpr ScheduleKey kInitAfterAttempts{"InitRetryDelayAfterAttempts", 1, 499};
constexpr ScheduleKey kInitDelayMax{"InitRetryDelayMax", 300, 499};

constexpr int64_t kReconnectStep = 20;
constexpr int64_t kMaxDelay = int64_t{1} << 40;  // far beyond any real setting

// The setting's value; `*empty` tells whether the key was empty.
int64_t Read(const ScheduleKey& key, bool* empty = nullptr) {
  std::string value = core::MainKey(key.name, "", key.max_chars);
  if (empty) *empty = value.empty();
  if (value.empty()) return key.fallback;
  return std::max<int64_t>(0, ParseLeadingInt(value));
}

int64_t SaturatingProduct(int64_t a, int64_t b, int64_t c) {
  // All factors are >= 0; cap instead of overflowing.
  if (a == 0 || b == 0 || c == 0) return 0;
  if (a > kMaxDelay / b) return kMaxDelay;
  int64_t ab = a * b;
  if (ab > kMaxDelay / c) return kMaxDelay;
  return ab * c;
}

// The shape shared by both schedules: `count` failures, of which the first
// `after` (less one) follow at once; then delay x multiplier x (count - A),
// or the plain delay with multiplier 0; capped by `max` when that is set.
int64_t Backoff(int64_t count, int64_t delay, int64_t multiplier, int64_t after, int64_t max) {
  int64_t a = after == 0 ? 0 : after - 1;
  if (count <= a) return 0;
  int64_t d = multiplier == 0 ? delay : SaturatingProduct(delay, multiplier, count - a);
  if (max != 0 && d > max) d = max;
  return d;
}

}  // namespace

int64_t RetryDelaySeconds(uint32_t retry_count) {
  return Backoff(retry_count, Read(kRetryDelay), Read(kRetryMultiplier), Read(kRetryAfterAttempts),
                 Read(kRetryDelayMax));
}

bool MessageDue(uint32_t retry_count, const MessageTime& last_retry) {
  if (retry_count == 0 || !last_retry.known()) return true;
  return UnixNow() >= last_retry.ToUnix() + RetryDelaySeconds(retry_count);
}

uint32_t MaxAttempts() {
  return static_cast<uint32_t>(
      std::min<int64_t>(Read(kRetryMaxAttempts), std::numeric_limits<uint32_t>::max()));
}

bool MessageExpired(const std::string& path) {
  int64_t created = 0;
  if (!MessageCreatedTime(path, &created)) return false;
  int64_t minutes = std::min<int64_t>(Read(kRetryMaxAge), kMaxDelay / 60);
  return created + minutes * 60 < UnixNow();
}

bool ReceiptDue(uint32_t minutes, const MessageTime& last_retry) {
  if (minutes == 0 || !last_retry.known()) return true;
  return UnixNow() >= last_retry.ToUnix() + int64_t{minutes} * 60;
}

int64_t NextReconnectTime(uint32_t failures) {
  int64_t now = UnixNow();
  if (failures == 0) return now;
  bool default_delay = false;
  int64_t delay = Read(kInitDelay, &default_delay);
  int64_t max = Read(kInitDelayMax);
  if (default_delay) return now + std::min<int64_t>(max, kReconnectStep * failures);
  return now + Backoff(failures, delay, Read(kInitMultiplier), Read(kInitAfterAttempts), max);
}

std::string TimestampText() { return Timestamp14(LocalNow()); }

}  // namespace kel::queue
