// Outbound HTTP requests of the service: the URL client (retrieve.h), the
// accounting callbacks built on it (accounting_client.h) and the
// applications' status callbacks (status_callbacks.h, callback_queue.h).
//
// InstallAccounting() makes the accounting client the process's
// core::AccountingCalls() (start-up, before worker threads run);
// CloseAccountingPool() closes its idle keep-alive connections (shutdown).
#pragma once

namespace kel::outbound {

void InstallAccounting();
void CloseAccountingPool();

}  // namespace kel::outbound
