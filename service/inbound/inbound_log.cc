/*
 * Records one stored inbound message: the log line is always written, then an SMSIN event goes to
 * the accounting only when it is configured, with no route asked back.
 */
#include "service/inbound/inbound_log.h"

#include "service/core/accounting.h"

namespace kel::inbound {

void LogReceived(const ReceivedLogEntry& e) {
  core::LogInbound(e.sender, e.connection, e.recipient, e.content, e.receipt_id, e.receipt_id_orig);
  core::Accounting& accounting = core::AccountingCalls();
  if (!accounting.configured()) return;
  core::AccountingEvent event;
  event.type = core::kAccountingSmsIn;
  event.account = e.account;
  event.recipient = e.recipient;
  event.sender = e.sender;
  event.content = e.content;
  event.smsc_receipt_message_id = e.receipt_id;
  event.smsc_receipt_message_id_orig = e.receipt_id_orig;
  event.smsc_name = e.connection;
  accounting.Notify(event, nullptr);
}

}  // namespace kel::inbound
