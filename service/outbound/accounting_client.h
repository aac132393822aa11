// The accounting calls of the service as HTTP GETs to "SMSAccountingURL"
// (the core's Accounting interface, installed at start-up).
//
// Pre-authorisation asks and waits, at most "AccountingTimeout" seconds
// ([RELAYCFG], default 10): no answer, a non-2xx answer or an unreadable code
// is a refusal (88), never an approval. After a run of failures the gate
// (accounting_gate.h) refuses at once for a while, with an event, so a silent
// application does not hold a thread per caller.
//
// Reports are fire and forget: Notify queues them for a worker thread of
// their own (report_queue.h) and returns at once. A report that cannot be
// delivered, or is dropped because too many are waiting, is not lost without
// trace: it is written to the debug log ("SMSAccountingCallback") and the
// outbound log (sender "System"), and once a day to the event log; dropped
// reports are counted. "SMSIN" reports are sent only with
// "AccountingExtended". An "SMSSend" report whose caller wants a route is
// the one report that waits (like a pre-authorisation, behind the gate): its
// answer may name a route ("SMSCRoute="); a name that is neither a configured
// connection nor a connection's "RouteName" is logged and dropped. While the
// gate is shut that report is queued like the others and names no route.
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
#include <optional>
#include <string>

#include "service/core/accounting.h"
#include "service/outbound/accounting_gate.h"
#include "service/outbound/report_queue.h"
#include "service/outbound/retrieve.h"

namespace kel::outbound {

struct AccountingConfig {
  std::string url;  // empty: accounting off
  bool keep_alive = true;
  bool extended = true;
  RetrieveOptions fetch;  // time limits and TLS checks of every request
};

// Fixed for the life of the client.
struct AccountingLimits {
  uint32_t refuse_ms = AccountingGate::kDefaultRefuseMs;  // the gate's refusal period
  ReportQueueLimits queue;
};

class AccountingClient : public core::Accounting {
 public:
  using ConfigSource = std::function<AccountingConfig()>;
  using RouteCheck = std::function<bool(std::string_view)>;
  // Defaults: the global settings, and the configured connections.
  explicit AccountingClient(ConfigSource config = {}, RouteCheck route_known = {},
                            AccountingLimits limits = {});

  bool configured() const override;
  int PreAuthorise(const core::AccountingPreAuth& request, std::string* rejection) override;
  void Notify(const core::AccountingEvent& event, std::string* route) override;

  void ClosePool();
  size_t PoolSize();
  // Waits up to timeout_ms until every queued report has been sent or given up.
  bool WaitForReports(int timeout_ms) { return reports_.WaitIdle(timeout_ms); }
  uint64_t DroppedReports() const { return reports_.dropped(); }

 private:
  UrlResponse Fetch(const AccountingConfig& config, const std::string& url);
  // A request that waits for its answer, behind the gate; nullopt when the
  // gate refused without asking.
  std::optional<UrlResponse> Ask(const AccountingConfig& config, const std::string& url);
  void SendReport(const PendingReport& report);
  void ReportUndelivered(const PendingReport& report, const std::string& error);

  ConfigSource config_;
  RouteCheck route_known_;
  AccountingGate gate_;
  std::mutex mu_;
  std::deque<KeepAliveSlot> pool_;  // guarded by mu_
  // Last: destroyed first, so its worker never outlives the members above.
  ReportQueue reports_;
};

// The route check against [RELAYCFG] "Modem%u" and their "RouteName".
bool IsConfiguredRoute(std::string_view route);

}  // namespace kel::outbound
