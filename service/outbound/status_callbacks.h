// The callbacks that changes of a message's status ask for, queued as
// durable callback files (callback_queue.h):
//  - a message with a `receipt_url` that is in a final state: a POST of
//    {"id", "to", "from", "status", "smsc_message_id", "done_at", "error",
//    "reference"} (times in RFC 3339, UTC; absent values null);
//  - a message with a `report_url` whose `report_mask` holds the change's
//    report type: a GET of the URL with its escapes filled in.
//
// The listener runs on the thread that stores status records and returns
// once the files are written; it never waits for an application.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/message_status.h"
#include "service/outbound/callback_queue.h"

namespace kel::outbound {

// The JSON body of a receipt callback.
std::string ReceiptJson(const core::MessageStatus& status);

// "2026-12-14T06:41:00Z"; "" for 0.
std::string Rfc3339(int64_t unix_seconds);

// The report URL with its escapes replaced: %d the report type, %p the
// recipient, %P the sender, %i the connection, %I the gateway's message id,
// %A the SMSC's answer or receipt text, %T the Unix time `now`, %t `now` as
// local "YYYY-MM-DD HH:MM:SS". Every value is percent-encoded except letters,
// digits and "-._~", so no value can add a parameter, a path or a fragment.
// Other '%' sequences stay as they are.
std::string FillReportUrl(std::string_view url, const core::MessageStatus& status, int report_type,
                          std::string_view answer, int64_t now);

// Letters, digits and "-._~" as they are, every other octet as "%XX".
std::string PercentEncode(std::string_view value);

// The callbacks one change asks for.
std::vector<Callback> CallbacksFor(const core::MessageStatus& status, int report_type,
                                   std::string_view answer, int64_t now);

// Registers the listener (start-up, before the service threads run).
void InstallStatusCallbacks();

}  // namespace kel::outbound
