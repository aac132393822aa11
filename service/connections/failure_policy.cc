/*
 * Applies the failure rules kept in each connection kind's row to a failed submission.
 * RejectListFor reads the kind's configured list and IsRejectCode matches a code against it; the
 * caller carries that result in FailureFacts into FailsPermanently, which chooses between a retry
 * and a permanent failure. FailureReceiptCode picks the code a failure receipt shows.
 */
#include "service/connections/failure_policy.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"
#include "service/connections/kind_table.h"
#include "service/core/settings.h"

namespace kel::connections {
namespace {

const FailureRules& RulesOf(core::ConnectionKind kind) { return KindRowOf(kind).failure; }

bool Contains(std::span<const int32_t> codes, int32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A hexadecimal item as the code is written: no "0x", no leading zeros.
std::string_view NormaliseHexItem(std::string_view item) {
  // Example: "0x000A" becomes "A", the form "%X" gives for code 10; a lone "0" stays, so code 0
  // can still match.
  if (StartsWithNoCase(item, "0x")) item.remove_prefix(2);
  while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
  return item;
}

}  // namespace

std::string RejectListFor(core::ConnectionKind kind) {
  std::string_view key = core::FactsOf(kind).reject_list_key;
  if (key.empty()) return {};
  return core::MainKey(key, "", 499);
}

bool IsRejectCode(core::ConnectionKind kind, std::string_view list, int32_t code) {
  const FailureRules& rules = RulesOf(kind);
  bool hex = rules.reject_codes_hex;
  char written[16];
  // A negative code prints in hexadecimal as its 32-bit pattern, so -1 is written FFFFFFFF.
  if (hex)
    snprintf(written, sizeof written, "%X", static_cast<uint32_t>(code));
  else
    snprintf(written, sizeof written, "%d", code);
  // These exclusions apply only to "All"; an item that names such a code still matches it.
  bool library_code = code == -1 || code == -2 || code == -3;
  bool all_excluded = library_code || Contains(rules.always_retried, code);
  for (std::string_view item : Split(list, ",;")) {
    item = TrimBlanks(item);
    if (item.empty()) continue;
    if (EqualsNoCase(item, "All")) {
      if (!all_excluded) return true;
      continue;
    }
    if (EqualsNoCase(hex ? NormaliseHexItem(item) : item, written)) return true;
  }
  return false;
}

bool FailsPermanently(const FailureFacts& facts) {
  const FailureRules& rules = RulesOf(facts.kind);
  if (rules.uses_reject_list && facts.rejected) return true;
  if (rules.uses_max_age && facts.expired) return true;
  // The reject list and the age come first, so they fail even always-retried codes. After them,
  // with max_attempts 20, retry_count 19 gives 20 > 20, false, so the message is retried, while
  // retry_count 20 fails it.
  if (Contains(rules.always_retried, facts.code)) return false;
  if (Contains(rules.always_permanent, facts.code)) return true;
  return facts.retry_count + 1 > facts.max_attempts;
}

int32_t FailureReceiptCode(core::ConnectionKind kind, int32_t code, bool no_smsc) {
  if (no_smsc) return 11;
  int32_t fixed = RulesOf(kind).receipt_code;
  return fixed < 0 ? code : fixed;
}

}  // namespace kel::connections
