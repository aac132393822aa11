/*
 * Implements the core's Accounting interface over HTTP GETs. Settings are read afresh on each call
 * through config_. Pre-authorisations and route-seeking SMSSend reports run synchronously through
 * Ask, which puts the gate in front of Fetch and then tells it the outcome. Every other report
 * goes to reports_, whose worker calls SendReport, and calls ReportUndelivered when a report fails
 * or is dropped. Only Fetch touches the keep-alive pool: it takes and returns slots under mu_, but
 * the request itself runs without the lock. ClosePool empties the pool at shutdown.
 */
#include "service/outbound/accounting_client.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"
#include "service/core/connection_names.h"
#include "service/core/log.h"
#include "service/core/report_event.h"
#include "service/core/settings.h"
#include "service/outbound/accounting_request.h"

namespace kel::outbound {
namespace {

constexpr char kSource[] = "SMSAccountingCallback";
constexpr char kPoolSource[] = "GetAccountingKeepAlive";
constexpr size_t kMaxPooled = 32;
// "No" switches the certificate checks off for the accounting application
// only (read at each https request).
constexpr const char* kVerifyKey = "AccountingVerifyServer";

AccountingConfig FromSettings() {
  const core::GlobalSettings& s = core::Settings();
  AccountingConfig c;
  c.url = s.sms_accounting_url;
  c.keep_alive = s.accounting_keep_alive;
  c.extended = s.accounting_extended;
  c.fetch.accept_errors = true;
  // Caps the per-request limit at an hour. Ask also uses this value to decide whole_limit.
  c.fetch.timeout_s = static_cast<int>(std::min<uint32_t>(s.accounting_timeout, 3600));
  return c;
}

}  // namespace

bool IsConfiguredRoute(std::string_view route) {
  if (route.empty()) return false;
  // Connections are numbered from 1 and scanned until the first missing number. Each one matches
  // by its own name or by its RouteName, ignoring case in both.
  for (unsigned n = 1;; ++n) {
    std::optional<std::string> name = core::ConnectionNameAt(n);
    if (!name) return false;
    if (EqualsNoCase(*name, route) ||
        EqualsNoCase(core::ConnectionKey(*name, "RouteName", "", 99), route))
      return true;
  }
}

// Empty callables fall back to the global settings and to IsConfiguredRoute. The drop callback
// logs how many reports were waiting and the running count of drops.
AccountingClient::AccountingClient(ConfigSource config, RouteCheck route_known,
                                   AccountingLimits limits)
    : config_(config ? std::move(config) : ConfigSource(FromSettings)),
      route_known_(route_known ? std::move(route_known) : RouteCheck(IsConfiguredRoute)),
      gate_(limits.refuse_ms),
      reports_(
          limits.queue, [this](const PendingReport& r) { SendReport(r); },
          [this](const PendingReport& r, size_t waiting) {
            ReportUndelivered(r, "dropped, " + std::to_string(waiting) + " reports waiting (" +
                                     std::to_string(DroppedReports()) + " dropped since start)");
          }) {}

bool AccountingClient::configured() const { return !config_().url.empty(); }

UrlResponse AccountingClient::Fetch(const AccountingConfig& config, const std::string& url) {
  RetrieveOptions options = config.fetch;
  // Set again here so that a non-2xx reply comes back as a response carrying its status rather
  // than as a failure; the callers check for 2xx themselves.
  options.accept_errors = true;
  if (StartsWithNoCase(url, "https:") && !core::MainBool(kVerifyKey, true)) {
    options.verify_server = false;  // the operator's explicit choice for accounting only
  }
  KeepAliveSlot slot;
  if (config.keep_alive) {
    std::lock_guard lock(mu_);
    // Takes pooled slots oldest first until one is still usable, closing and discarding stale ones
    // along the way. If the pool is empty or every slot is stale, the slot stays unopened and the
    // request opens a new link.
    while (!pool_.empty() && !slot.link.open()) {
      slot = std::move(pool_.front());
      pool_.pop_front();
      if (slot.link.StillUsable()) {
        core::DebugLine(kPoolSource, "Re-using keep-alive socket");
      } else {
        core::DebugLine(kPoolSource, "Closing keep-alive socket");
        slot.link.Close();
      }
    }
    options.keep_alive = &slot;
  }
  UrlResponse response = RetrieveURL(url, options);
  // Only a link still open after the request goes back to the pool, and only while fewer than 32
  // are waiting there.
  if (config.keep_alive && slot.link.open()) {
    std::lock_guard lock(mu_);
    if (pool_.size() < kMaxPooled) pool_.push_back(std::move(slot));
  }
  return response;
}

std::optional<UrlResponse> AccountingClient::Ask(const AccountingConfig& config,
                                                 const std::string& url) {
  AccountingGate::Admission admitted = gate_.Admit();
  if (admitted == AccountingGate::Admission::kRefuse) return std::nullopt;
  auto start = std::chrono::steady_clock::now();
  UrlResponse r = Fetch(config, url);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
  // Only a transport success with a 2xx status counts as an answer for the gate. With a 10 s
  // limit, a failure after 9750 ms or more sets whole_limit, which opens a closed gate at once.
  bool answered = r.ok && r.status / 100 == 2;
  // A failure that came only after the whole limit: the application holds
  // its callers without answering.
  bool whole_limit = !r.ok && waited + 250 >= int64_t{config.fetch.timeout_s} * 1000;
  char text[200];
  // Events are raised only when the gate changes state, so a long run of refusals produces one
  // warning and one recovery message.
  switch (gate_.Record(admitted, answered, whole_limit)) {
    case AccountingGate::Change::kOpened:
      snprintf(text, sizeof text,
               "The accounting application (SMSAccountingURL) is not answering: "
               "pre-authorisations are refused with %d for %u s",
               core::kAccountingDenied, gate_.refuse_ms() / 1000);
      core::DebugLine(kSource, text);
      core::ReportEvent(EventType::kWarning, text);
      break;
    case AccountingGate::Change::kClosed:
      snprintf(text, sizeof text,
               "The accounting application (SMSAccountingURL) answers again: "
               "pre-authorisations resume");
      core::DebugLine(kSource, text);
      core::ReportEvent(EventType::kInformation, text);
      break;
    case AccountingGate::Change::kNone:
      break;
  }
  return r;
}

int AccountingClient::PreAuthorise(const core::AccountingPreAuth& request, std::string* rejection) {
  AccountingConfig config = config_();
  // No URL means accounting is off. 0 is the approval code here; any other code is a refusal.
  if (config.url.empty()) return 0;
  std::optional<UrlResponse> r = Ask(config, PreAuthUrl(config.url, request));
  if (!r) {
    // A gate refusal becomes the same refusal code as an unanswered request. The wait shown in the
    // log is rounded up to whole seconds, so 1500 ms left reads as 2 s.
    int code = PreAuthAnswer(false, "", rejection);
    core::DebugLinef(kSource,
                     "Pre-authorisation refused for %s with %d at once: the accounting "
                     "application is not answering (asking again in %llu s)",
                     std::string(request.account).c_str(), code,
                     static_cast<unsigned long long>((gate_.RefusingForMs() + 999) / 1000));
    return code;
  }
  bool answered = r->ok && r->status / 100 == 2;
  int code = PreAuthAnswer(answered, r->body(), rejection);
  if (code != 0)
    core::DebugLinef(kSource, "Pre-authorisation refused for %s with %d: %s",
                     std::string(request.account).c_str(), code,
                     answered ? rejection->c_str() : ("no answer: " + r->error).c_str());
  return code;
}

void AccountingClient::Notify(const core::AccountingEvent& event, std::string* route) {
  if (route) route->clear();
  AccountingConfig config = config_();
  if (config.url.empty()) return;
  // SMSIN reports are dropped silently unless AccountingExtended is set.
  if (event.type == core::kAccountingSmsIn && !config.extended) return;
  PendingReport report{.url = NotifyUrl(config.url, event),
                       .type = std::string(event.type),
                       .account = std::string(event.account),
                       .recipient = std::string(event.recipient),
                       .message_id = std::string(event.message_id)};
  // Only an SMSSend whose caller passed a route pointer waits for its answer. Everything else is
  // queued, and Notify returns at once.
  if (route == nullptr || event.type != core::kAccountingSmsSend) {
    reports_.Push(std::move(report));
    return;
  }
  std::optional<UrlResponse> r = Ask(config, report.url);
  if (!r) {
    reports_.Push(std::move(report));  // no route while the application is not answering
    return;
  }
  // A failed route request is logged as undelivered and is not queued again; the caller's route
  // stays empty.
  if (!r->ok || r->status / 100 != 2) {
    ReportUndelivered(report, r->ok ? "HTTP status " + std::to_string(r->status) : r->error);
    return;
  }
  std::string chosen = RouteFromAnswer(r->body());
  if (chosen.empty()) return;
  // The named route must match a configured connection or a RouteName; otherwise *route stays
  // cleared.
  if (!route_known_(chosen)) {
    core::DebugLine(kSource, "Unknown smscRoute=" + chosen);
    return;
  }
  *route = chosen;
}

void AccountingClient::SendReport(const PendingReport& report) {
  // Runs on the queue worker and bypasses the gate, so queued reports are still tried while
  // pre-authorisations are being refused. The settings are read again for each report.
  UrlResponse r = Fetch(config_(), report.url);
  if (!r.ok || r.status / 100 != 2)
    ReportUndelivered(report, r.ok ? "HTTP status " + std::to_string(r.status) : r.error);
}

void AccountingClient::ReportUndelivered(const PendingReport& report, const std::string& error) {
  std::string text = "Accounting report " + report.type + " for message " + report.message_id +
                     " not delivered: " + error;
  core::DebugLine(kSource, text);
  core::LogOutbound(report.message_id, "", report.recipient, text, ContentView{}, report.account,
                    "", "System");
  // Each failure writes to both the debug log and the outbound log. The event-log warning goes
  // through ReportDailyEvent under the ACCOUNTING.ERR marker.
  core::ReportDailyEvent(core::PrivateMarker("ACCOUNTING.ERR"), EventType::kWarning,
                         "Accounting reports to SMSAccountingURL are failing: " + error);
}

void AccountingClient::ClosePool() {
  std::deque<KeepAliveSlot> closing;
  {
    std::lock_guard lock(mu_);
    // Swapping the pool out under the lock lets the sockets be closed without holding mu_, so
    // concurrent Fetch calls do not wait on the closes. A slot returned afterwards lands in the
    // now-empty pool.
    closing.swap(pool_);
  }
  for (KeepAliveSlot& slot : closing) {
    core::DebugLine(kPoolSource, "Closing keep-alive socket");
    slot.link.Close();
  }
}

size_t AccountingClient::PoolSize() {
  std::lock_guard lock(mu_);
  return pool_.size();
}

}  // namespace kel::outbound
