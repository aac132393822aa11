// The accounting calls of the service as HTTP GETs to "SMSAccountingURL"
// (the core's Accounting interface, installed at start-up).
//
// Pre-authorisation asks and waits: no answer, a non-2xx answer or an
// unreadable code is a refusal (88), never an approval. Reports are fire and
// forget, but one that cannot be delivered is not lost without trace: it is
// written to the debug log ("SMSAccountingCallback") and the outbound log
// (sender "System"), and once a day to the event log. "SMSIN" reports are
// sent only with "AccountingExtended". An "SMSSend" answer may name a route
// ("SMSCRoute="); a name that is neither a configured connection nor a
// connection's "RouteName" is logged and dropped.
//
// An https accounting URL has its server certificate and host name checked
// unless "AccountingVerifyServer" in [RELAYCFG] is No (default Yes).
//
// With "AccountingKeepAlive" idle connections wait in a first-in-first-out
// pool (guarded by mu_, held only to take or return one) and are reused;
// ClosePool() closes them at shutdown. Calls may come from any thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "service/core/accounting.h"
#include "service/outbound/retrieve.h"

namespace kel::outbound {

struct AccountingConfig {
  std::string url;  // empty: accounting off
  bool keep_alive = true;
  bool extended = true;
  RetrieveOptions fetch;  // time limits and TLS checks of every request
};

class AccountingClient : public core::Accounting {
 public:
  using ConfigSource = std::function<AccountingConfig()>;
  using RouteCheck = std::function<bool(std::string_view)>;
  // Defaults: the global settings, and the configured connections.
  explicit AccountingClient(ConfigSource config = {}, RouteCheck route_known = {});

  bool configured() const override;
  int PreAuthorise(const core::AccountingPreAuth& request, std::string* rejection) override;
  void Notify(const core::AccountingEvent& event, std::string* route) override;

  void ClosePool();
  size_t PoolSize();

 private:
  UrlResponse Fetch(const AccountingConfig& config, const std::string& url);
  void ReportUndelivered(const core::AccountingEvent& event, const std::string& error);

  ConfigSource config_;
  RouteCheck route_known_;
  std::mutex mu_;
  std::deque<KeepAliveSlot> pool_;  // guarded by mu_
};

// The route check against [RELAYCFG] "Modem%u" and their "RouteName".
bool IsConfiguredRoute(std::string_view route);

}  // namespace kel::outbound
