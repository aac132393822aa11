/*
 * Keeps one process-wide accounting client that is never deleted, installs it as core accounting,
 * and closes its idle connection pool.
 */
#include "service/outbound/outbound.h"

#include "service/outbound/accounting_client.h"

namespace kel::outbound {
namespace {

AccountingClient& TheClient() {
  // Created on first use and deliberately leaked, so it stays usable by any thread still running
  // during shutdown.
  static AccountingClient* client = new AccountingClient;  // lives until exit
  return *client;
}

}  // namespace

void InstallAccounting() { core::SetAccounting(&TheClient()); }
void CloseAccountingPool() { TheClient().ClosePool(); }

}  // namespace kel::outbound
