/*
 * Holds one constant row per connection kind, in enum order, pairing the kind with its driver
 * factory, its failure rules and its reload tag. MakeSessionDriver looks the row up by the state's
 * kind and calls its factory. A compile-time check ties each row's position to its kind and its
 * reject-list flag to the core kind facts, so a row that is out of order fails the build.
 */
#include "service/connections/kind_table.h"

#include <array>

#include "service/connections/cimd_session.h"
#include "service/connections/http_session.h"
#include "service/connections/modem_session.h"
#include "service/connections/session_driver.h"
#include "service/connections/smpp_session.h"
#include "service/connections/ucp_session.h"

namespace kel::connections {
namespace {

using core::ConnectionKind;

// A shared factory for drivers built directly from the state; the UCP and CIMD rows use their own
// make functions instead.
template <typename Driver>
std::unique_ptr<SessionDriver> Make(ConnectionState& state) {
  return std::make_unique<Driver>(state);
}

constexpr std::array<int32_t, 2> kSmppRetried = {kSmppThrottled, kSmppMessageQueueFull};
constexpr std::array<int32_t, 3> kSmppPermanent = {0x0A, 0x0B, 0x66};

// Of the four rule sets, only SMPP reads reject codes as hex and carries fixed lists of result
// codes that are always retried or always permanent.
constexpr FailureRules kSmppRules{.uses_reject_list = true,
                                  .reject_codes_hex = true,
                                  .uses_max_age = true,
                                  .always_retried = kSmppRetried,
                                  .always_permanent = kSmppPermanent,
                                  .receipt_code = -1};
constexpr FailureRules kUcpRules{
    .uses_reject_list = true, .uses_max_age = true, .receipt_code = 11};
constexpr FailureRules kCimdRules{
    .uses_reject_list = true, .uses_max_age = true, .receipt_code = 69};
// Modems and HTTP SMSCs: only the attempt count ends the retries.
constexpr FailureRules kCountOnlyRules{.receipt_code = 69};

// A row's position must equal its kind's enum value, since KindRowOf indexes by it. HTTP and the
// SDK link share one driver and tag, as do both modem kinds.
constexpr KindRow kKindRows[core::kConnectionKindCount] = {
    {ConnectionKind::kSmpp, Make<SmppSession>, kSmppRules, "CheckReloadSmppSet"},
    {ConnectionKind::kHttp, Make<HttpSession>, kCountOnlyRules, "CheckReloadHttpSet"},
    {ConnectionKind::kUcp, MakeUcpSession, kUcpRules, "CheckReloadUcpSet"},
    {ConnectionKind::kCimd, MakeCimdSession, kCimdRules, "CheckReloadCimdSet"},
    {ConnectionKind::kSdkLink, Make<HttpSession>, kCountOnlyRules, "CheckReloadHttpSet"},
    {ConnectionKind::kIpModem, Make<ModemSession>, kCountOnlyRules, "CheckReloadModemSet"},
    {ConnectionKind::kModem, Make<ModemSession>, kCountOnlyRules, "CheckReloadModemSet"},
};

constexpr bool EveryKindHasItsRow() {
  for (size_t i = 0; i < core::kConnectionKindCount; ++i) {
    const KindRow& row = kKindRows[i];
    // (Function addresses are not compared here: a sanitizer build cannot
    // evaluate that at compile time.)
    if (static_cast<size_t>(row.kind) != i || row.reload_tag == nullptr) return false;
    // A kind with a reject list must name its key in the core row, and the
    // reverse.
    if (row.failure.uses_reject_list == core::kKindFacts[i].reject_list_key.empty()) return false;
  }
  return true;
}
static_assert(EveryKindHasItsRow(),
              "every ConnectionKind needs its row in kKindRows, in enum order");

}  // namespace

// A direct array index by the enum's value.
const KindRow& KindRowOf(core::ConnectionKind kind) { return kKindRows[static_cast<size_t>(kind)]; }

std::unique_ptr<SessionDriver> MakeSessionDriver(ConnectionState& state) {
  return KindRowOf(state.kind).make_driver(state);
}

}  // namespace kel::connections
