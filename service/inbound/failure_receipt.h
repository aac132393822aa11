// The receipt a submitter gets when its message failed for good and asked
// for a receipt: an inbound file (".in") addressed to the message's sender,
// from its recipient, with the conventional receipt text
// ("id:<gateway id> sub:001 dlvrd:000 submit date:... done date:...
// stat:REJECTD err:<code, 3 hex digits> text:<first 19 characters of the
// reason>"), "ReceiptFailed=Yes" and the message's id.
#pragma once

#include <string>

#include "platform/clock.h"
#include "service/connections/hooks.h"

namespace kel::inbound {

// The file content for `receipt` (`now`: the "done date").
std::string FailureReceiptContent(const connections::FailureReceipt& receipt, const LocalTime& now);

// Writes it into the inbound queue; false when it could not be written (the
// reason is logged).
bool WriteFailureReceipt(const connections::FailureReceipt& receipt);

// The connection engine's hand-off for failure receipts.
class FailureReceiptHandOff : public connections::MessageHandOff {
 public:
  void WriteFailureReceipt(const connections::FailureReceipt& receipt) override {
    (void)inbound::WriteFailureReceipt(receipt);
  }
};

}  // namespace kel::inbound
