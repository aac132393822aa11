#include "service/outbound/accounting_client.h"

#include "platform/text.h"
#include "service/core/connection_names.h"
#include "service/core/log.h"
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
  return c;
}

}  // namespace

bool IsConfiguredRoute(std::string_view route) {
  if (route.empty()) return false;
  for (unsigned n = 1;; ++n) {
    std::optional<std::string> name = core::ConnectionNameAt(n);
    if (!name) return false;
    if (EqualsNoCase(*name, route) ||
        EqualsNoCase(core::ConnectionKey(*name, "RouteName", "", 99), route))
      return true;
  }
}

AccountingClient::AccountingClient(ConfigSource config, RouteCheck route_known)
    : config_(config ? std::move(config) : ConfigSource(FromSettings)),
      route_known_(route_known ? std::move(route_known) : RouteCheck(IsConfiguredRoute)) {}

bool AccountingClient::configured() const { return !config_().url.empty(); }

UrlResponse AccountingClient::Fetch(const AccountingConfig& config, const std::string& url) {
  RetrieveOptions options = config.fetch;
  options.accept_errors = true;
  if (StartsWithNoCase(url, "https:") && !core::MainBool(kVerifyKey, true)) {
    options.verify_server = false;  // the operator's explicit choice for accounting only
  }
  KeepAliveSlot slot;
  if (config.keep_alive) {
    std::lock_guard lock(mu_);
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
  if (config.keep_alive && slot.link.open()) {
    std::lock_guard lock(mu_);
    if (pool_.size() < kMaxPooled) pool_.push_back(std::move(slot));
  }
  return response;
}

int AccountingClient::PreAuthorise(const core::AccountingPreAuth& request, std::string* rejection) {
  AccountingConfig config = config_();
  if (config.url.empty()) return 0;
  UrlResponse r = Fetch(config, PreAuthUrl(config.url, request));
  bool answered = r.ok && r.status / 100 == 2;
  int code = PreAuthAnswer(answered, r.body(), rejection);
  if (code != 0)
    core::DebugLinef(kSource, "Pre-authorisation refused for %s with %d: %s",
                     std::string(request.account).c_str(), code,
                     answered ? rejection->c_str() : ("no answer: " + r.error).c_str());
  return code;
}

void AccountingClient::Notify(const core::AccountingEvent& event, std::string* route) {
  if (route) route->clear();
  AccountingConfig config = config_();
  if (config.url.empty()) return;
  if (event.type == core::kAccountingSmsIn && !config.extended) return;
  UrlResponse r = Fetch(config, NotifyUrl(config.url, event));
  if (!r.ok || r.status / 100 != 2) {
    ReportUndelivered(event, r.ok ? "HTTP status " + std::to_string(r.status) : r.error);
    return;
  }
  if (route == nullptr || event.type != core::kAccountingSmsSend) return;
  std::string chosen = RouteFromAnswer(r.body());
  if (chosen.empty()) return;
  if (!route_known_(chosen)) {
    core::DebugLine(kSource, "Unknown smscRoute=" + chosen);
    return;
  }
  *route = chosen;
}

void AccountingClient::ReportUndelivered(const core::AccountingEvent& event,
                                         const std::string& error) {
  std::string text = "Accounting report " + std::string(event.type) + " for message " +
                     std::string(event.message_id) + " not delivered: " + error;
  core::DebugLine(kSource, text);
  core::LogOutbound(event.message_id, "", event.recipient, text, ContentView{}, event.account, "",
                    "System");
  core::ReportDailyEvent(core::PrivateMarker("ACCOUNTING.ERR"), EventType::kWarning,
                         "Accounting reports to SMSAccountingURL are failing: " + error);
}

void AccountingClient::ClosePool() {
  std::deque<KeepAliveSlot> closing;
  {
    std::lock_guard lock(mu_);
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
