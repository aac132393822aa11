// Delivery of a user's queue (USERS/<user>/Q/*.REQ, and the *.REQ of its
// batch levels USERS/<user>/Q/<8 hex digits>/ that inbound batching writes)
// to a bound receiver or transceiver session as deliver_sm.
//
// Files go oldest first (creation time, then name); batch levels found
// drained are removed as the round passes them (queue/account_queue.h). A
// file is claimed while it is sent, so two sessions of one user never send
// it twice. Accepted by the client: deleted. Refused with a temporary status
// (throttled 0x58, queue full 0x14; written to the debug log) or not
// answered: kept with a retry record, and sent again once the retry delay
// has passed; a link that died stops the round. Any other refusal, a file
// without a recipient, or more than RetryMaxAttempts failures: deleted.
// Nothing is deleted before the client has answered, so a service stop at
// any moment loses nothing.
#pragma once

#include <string>

#include "pdulink/pdulink.h"
#include "service/core/user_queue.h"
#include "service/queue/message_file.h"

namespace kel::smppserver {

// One pass over the user's queue; false when the link is no longer usable.
bool DeliverUserQueue(const std::string& user, core::UserQueueEntry* entry, SMPPSocket fd,
                      SMPPTlsSession tls);

// extraParms for a queued message: its SMPPOptions value, then
// "ServiceType=" and "SMSCRouteInfo=" items when set, joined by "; ", at most
// 750 characters.
std::string DeliveryExtraParms(const queue::SmsMessage& m);

}  // namespace kel::smppserver
