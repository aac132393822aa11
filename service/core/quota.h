// Per-user message limits and credit balances.
//
// The quota record "<year>.QTA" in the user's directory holds 366 unsigned
// 32-bit counters, one per day of the year, each the messages sent that day
// (a short file reads as zeros). The credit record "SMS.CTR" holds one signed
// 32-bit balance (negative reads as 0); its presence means the user has a
// credit balance. Both are little-endian and read-modify-written under an
// exclusive file lock, waited for up to 30 s (quota) and 60 s (credits); a
// record that cannot be opened does not fail a check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::core {

// Index of a day in the quota record: days before the month + day - 1, + 1
// after February in years divisible by four.
unsigned QuotaDayIndex(int year, int month, int day);

// The limits that apply: the defaults (-1 unlimited), replaced by the user's
// own non-zero limits only when both defaults are set.
struct Limits {
  int64_t per_day = -1;
  int64_t per_month = -1;
};
Limits EffectiveLimits(int32_t default_day, int32_t default_month, int32_t user_day,
                       int32_t user_month);

struct QuotaUsage {
  uint64_t today = 0;
  uint64_t month = 0;
};
QuotaUsage ReadQuotaUsage(std::string_view user);

// The failure text, or "" when `count` more messages fit.
std::string CheckLimits(std::string_view user, const Limits& limits, const QuotaUsage& usage,
                        unsigned count);

// The balance, or nullopt when the user has no credit record.
std::optional<int64_t> ReadCreditBalance(std::string_view user);

// Adds `amount` (negative: takes away, not below 0) to the balance, creating
// the credit record when the user has none. The new balance, or nullopt when
// the record cannot be written.
std::optional<int64_t> AddCredits(std::string_view user, int64_t amount);

// After writing: subtracts `count` from the balance (not below 0) when there
// is one, and adds it to today's quota counter.
void ChargeMessages(std::string_view user, unsigned count);

}  // namespace kel::core
