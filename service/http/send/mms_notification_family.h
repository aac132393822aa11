// MMS notification push from the send interface: a request with "MMSURL"
// tells the handset that an MMS waits at that address, in an
// m-notification-ind pushed to the MMS user agent (WSP content type
// application/vnd.wap.mms-message, X-Wap-Application-Id 4, WAP push port):
//
//   MMSURL                  the content location; "http://" is put in front
//                           when it has no "://"
//   Text                    the subject (UTF-8 when not plain ASCII)
//   MMSMessageSize          the message's size in octets (default 0)
//   MMSExpiry               seconds the message is kept (default 7 days)
//   MMSTransactionID        the transaction id (default: 16 random hex digits)
//   MMSNotificationHeaders  further header fields in hexadecimal, placed
//                           before the content location; without MMSURL
//                           they are the whole notification, which must then
//                           begin with its message type (8C 82)
//
// A request whose notification cannot be built (bad hex, a header block
// that is not a notification) gets the invalid-parameter page "Invalid push
// content" and nothing is queued. Delivery, quotas, files and the result
// page are those of the other push families.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/http/server/web_request.h"

namespace kel::http {

struct MmsNotification {
  std::string content_location;  // completed URL; "" when only raw headers are given
  std::string subject;           // UTF-8
  uint64_t message_size = 0;
  uint64_t expiry_seconds = 7 * 24 * 3600;
  std::string transaction_id;
  std::string extra_headers;  // octets
};

// The m-notification-ind octets; "" when `n` cannot make one.
std::string MmsNotificationPdu(const MmsNotification& n);

void HandleMmsNotification(WebRequest& r);

}  // namespace kel::http
