// Delivery receipts generated on request ("ReceiptMessageId"): the stored
// submission is looked up in the message-id store under the connection type
// "HTTP" and a receipt text in the usual "id:... stat:..." form is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "userstore/userstore.h"

namespace kel::http {

enum class ReceiptKind { kDelivered, kIntransit, kFailed };

struct StoredSubmission {
  std::string message_id;
  std::string local_user;
  std::string recipient;
  std::string sender;
  SMSDateTime submit_time{};
};

std::optional<StoredSubmission> LookUpSubmission(std::string_view receipt_id);

// "id:%s sub:001 dlvrd:%03d submit date:... done date:... stat:%s err:%03X".
std::string ReceiptText(std::string_view message_id, ReceiptKind kind, const SMSDateTime& submitted,
                        const LocalTime& done);

}  // namespace kel::http
