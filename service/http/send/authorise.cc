/*
 * Checks a submission before anything is written. A route name is matched against the configured
 * connections. For every account except the local system one, the message limits come from the
 * account record (or the defaults when the user file cannot be opened). Then the accounting
 * application is asked, when it is configured. Last, the messages are reserved against the
 * credits. The first refusal text is returned; an empty text means accepted, with the messages
 * held in the charge.
 */
#include "service/http/send/authorise.h"

#include <optional>

#include "platform/text.h"
#include "service/core/accounting.h"
#include "service/core/connection_names.h"
#include "service/core/quota.h"
#include "service/core/settings.h"
#include "userstore/userstore.h"

namespace kel::http {
namespace {

constexpr std::string_view kLocalSystem = "localsystem";

// The message limits of the user's account record or the defaults.
core::Limits LimitsOf(const std::string& user) {
  const core::GlobalSettings& g = core::Settings();
  SMSUserRecord record{};
  SMSUserHandle users = nullptr;
  if (SMSOpenUserFile(&users, US_GENERIC_READ)) {
    SMSFindUserRecord(users, user.c_str(), &record);
    SMSCloseUserFile(users);
  }
  return core::EffectiveLimits(g.default_msg_limit_per_day, g.default_msg_limit_per_month,
                               record.MessageLimitPerDay, record.MessageLimitPerMonth);
}

}  // namespace

// Connections are numbered from 1, and the walk stops at the first number with no name, so a gap
// in the numbering ends the search.
bool SmscRouteKnown(std::string_view route) {
  for (unsigned n = 1;; ++n) {
    std::optional<std::string> name = core::ConnectionNameAt(n);
    if (!name) return false;
    if (EqualsNoCase(*name, route)) return true;
    std::string route_name = core::ConnectionKey(*name, "RouteName");
    // An empty RouteName is skipped, so a connection without one never matches an empty route.
    if (!route_name.empty() && EqualsNoCase(route_name, route)) return true;
  }
}

std::string AuthoriseSubmission(const Submission& s, bool* quota_alert, core::Charge* charge) {
  *charge = core::Charge{};
  core::Limits limits;  // none for the local system account
  if (!EqualsNoCase(s.user, kLocalSystem)) {
    limits = LimitsOf(s.user);
    // The limit check is skipped only when both limits are negative; one negative limit alone is
    // still checked.
    std::string failure =
        limits.per_day < 0 && limits.per_month < 0
            ? ""
            : core::CheckLimits(s.user, limits, core::ReadQuotaUsage(s.user), s.message_count);
    if (!failure.empty()) {
      *quota_alert = true;
      return failure;
    }
  }
  core::Accounting& accounting = core::AccountingCalls();
  if (accounting.configured()) {
    core::AccountingPreAuth pre;
    pre.type = core::kAccountingSmsSend;
    pre.account = s.user;
    pre.recipients = *s.recipients;
    pre.message_count = s.message_count;
    pre.submit_ip = s.peer;
    pre.smsc_route = s.route;
    pre.sender = s.sender;
    pre.content = *s.content;
    pre.receipt_requested = s.receipt_requested;
    std::string rejection;
    if (accounting.PreAuthorise(pre, &rejection) != 0)
      return rejection.empty() ? "Quota exceeded for account" : rejection;
  }
  // Runs for the local system account too, with default-constructed limits.
  core::Refusal refusal = core::ReserveMessages(s.user, limits, s.message_count, charge);
  *quota_alert = refusal.quota_alert;
  return refusal.text;
}

}  // namespace kel::http
