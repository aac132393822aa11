// The service's logs and events, one concern per header:
//   debug_log.h      "SMSDEBUG.LOG" and the hex dump of packets
//   message_log.h    the daily "SMSOUT-", "SMSIN-", "SMSWEB-" and "CALLBACK-" logs
//   account_log.h    the per-account "SMS-YYYYMMDD.LOG"
//   report_event.h   events, daily events and alert e-mails
//   log_retention.h  deletion of expired daily logs
//   retry_io.h       reads and writes that retry on a lack of resources
//
// Every thread writes through these functions; none keeps a log file of its
// own. Each log has its own lock, held while the file is switched and the
// line written; lines are formatted before the lock is taken.
#pragma once

#include "service/core/account_log.h"
#include "service/core/debug_log.h"
#include "service/core/log_retention.h"
#include "service/core/message_log.h"
#include "service/core/report_event.h"
#include "service/core/retry_io.h"

namespace kel::core {

// Closes every log (called by main at shutdown).
void CloseLogs();

}  // namespace kel::core
