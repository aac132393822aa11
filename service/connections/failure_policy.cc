#include "service/connections/failure_policy.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "platform/text.h"
#include "service/core/settings.h"

namespace kel::connections {
namespace {

struct FailureRule {
  FailureProtocol protocol;
  bool uses_reject_list;
  bool uses_max_age;
  std::span<const int32_t> always_retried;  // whatever the attempt count
  std::span<const int32_t> always_permanent;
  int32_t receipt_code;  // -1: the failure's own code
};

constexpr std::array<int32_t, 2> kSmppRetried = {kSmppThrottled, kSmppMessageQueueFull};
constexpr std::array<int32_t, 3> kSmppPermanent = {0x0A, 0x0B, 0x66};

constexpr FailureRule kFailureRules[] = {
    {FailureProtocol::kSmpp, true, true, kSmppRetried, kSmppPermanent, -1},
    {FailureProtocol::kUcp, true, true, {}, {}, 11},
    {FailureProtocol::kCimd, true, true, {}, {}, 69},
    {FailureProtocol::kModem, false, false, {}, {}, 69},
    {FailureProtocol::kHttp, false, false, {}, {}, 69},
};

const FailureRule& RuleFor(FailureProtocol protocol) {
  for (const FailureRule& rule : kFailureRules)
    if (rule.protocol == protocol) return rule;
  return kFailureRules[0];
}

bool Contains(std::span<const int32_t> codes, int32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// An SMPP item as the code is written: no "0x", no leading zeros.
std::string_view NormaliseHexItem(std::string_view item) {
  if (StartsWithNoCase(item, "0x")) item.remove_prefix(2);
  while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
  return item;
}

}  // namespace

std::string RejectListFor(FailureProtocol protocol) {
  switch (protocol) {
    case FailureProtocol::kSmpp:
      return core::MainKey("SMPPRejectErrorCodes", "", 499);
    case FailureProtocol::kUcp:
      return core::MainKey("UCPRejectErrorCodes", "", 499);
    case FailureProtocol::kCimd:
      return core::MainKey("CIMDRejectErrorCodes", "", 499);
    default:
      return {};
  }
}

bool IsRejectCode(FailureProtocol protocol, std::string_view list, int32_t code) {
  bool smpp = protocol == FailureProtocol::kSmpp;
  char written[16];
  if (smpp)
    snprintf(written, sizeof written, "%X", static_cast<uint32_t>(code));
  else
    snprintf(written, sizeof written, "%d", code);
  bool library_code = code == -1 || code == -2 || code == -3;
  bool all_excluded =
      library_code || (smpp && (code == kSmppThrottled || code == kSmppMessageQueueFull));
  for (std::string_view item : Split(list, ",;")) {
    item = TrimBlanks(item);
    if (item.empty()) continue;
    if (EqualsNoCase(item, "All")) {
      if (!all_excluded) return true;
      continue;
    }
    if (EqualsNoCase(smpp ? NormaliseHexItem(item) : item, written)) return true;
  }
  return false;
}

bool FailsPermanently(const FailureFacts& facts) {
  const FailureRule& rule = RuleFor(facts.protocol);
  if (rule.uses_reject_list && facts.rejected) return true;
  if (rule.uses_max_age && facts.expired) return true;
  if (Contains(rule.always_retried, facts.code)) return false;
  if (Contains(rule.always_permanent, facts.code)) return true;
  return facts.retry_count + 1 > facts.max_attempts;
}

int32_t FailureReceiptCode(FailureProtocol protocol, int32_t code, bool no_smsc) {
  if (no_smsc) return 11;
  int32_t fixed = RuleFor(protocol).receipt_code;
  return fixed < 0 ? code : fixed;
}

}  // namespace kel::connections
