// Per-user message limits and credit balances.
//
// With the SQL store of several gateways in use (shared_store.h), balances
// and counters live in its database instead of the files below, and a
// submission's messages are taken there at once, before its files are
// written (ReserveMessages), so that the gateways together never spend a
// balance twice or pass a limit; what was not written is given back
// (SettleMessages). Without it, checks read the files and the written
// messages are charged afterwards, as below.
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

// The balance, or nullopt when the user has no credit record or, with the
// accounts in the shared store, when the store could not be asked: then
// `*unreachable` (when given) is set, since the balance is unknown rather
// than absent.
std::optional<int64_t> ReadCreditBalance(std::string_view user, bool* unreachable = nullptr);

// Adds `amount` (negative: takes away, not below 0) to the balance, creating
// the credit record when the user has none. The new balance, or nullopt when
// the record cannot be written.
std::optional<int64_t> AddCredits(std::string_view user, int64_t amount);

// After writing: subtracts `count` from the balance (not below 0) when there
// is one, and adds it to today's quota counter.
void ChargeMessages(std::string_view user, unsigned count);

// Messages of one submission: taken before writing, settled after.
struct Charge {
  std::string user;  // empty: nothing to charge
  unsigned count = 0;
  bool taken = false;    // taken from the SQL store by ReserveMessages
  bool offline = false;  // accepted within the allowance while it was away
  bool credits = false;  // the balance was charged too
  int32_t day = 0, month = 0;
};

struct Refusal {
  std::string text;  // "" when the charge was taken
  bool quota_alert = false;
};

// Takes `count` messages of `user`, within `limits`, and the credits for
// them. Without the SQL store: checks the credit balance only (the limits
// were checked by the caller) and leaves the charge to SettleMessages. With
// it: one atomic charge in the database. While the database cannot be
// asked, an account that had no credit balance at its last charge here and
// has no limit is served as usual; any other is refused unless
// "SQLStoreOfflineAllowance" (messages per account, default 0) lets this
// gateway accept that many; all of them are charged once it is back.
Refusal ReserveMessages(std::string_view user, const Limits& limits, unsigned count,
                        Charge* charge);
// After writing `written` of the charge's messages: charges them (files) or
// gives back the ones not written (SQL store).
void SettleMessages(const Charge& charge, unsigned written);

// Charges messages accepted while the SQL store was away (main, each second).
void PayOfflineCharges();
// Copies the local credit balance of an account into the SQL store when the
// store has none for it yet (accounts copied in at start-up).
void CopyCreditsToSharedStore(std::string_view user);

}  // namespace kel::core
