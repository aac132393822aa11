// Daily message logs "SMSOUT-", "SMSIN-", "SMSWEB-" and "CALLBACK-" +
// "YYYYMMDD.LOG" (log directory). Each switches files at the first line of a new day; any thread
// may write, one lock per log guards its file. A line is echoed to standard
// output when "Debug" is on.
#pragma once

#include <cstdint>
#include <string_view>

#include "charset/message_content.h"

namespace kel::core {

void LogOutbound(std::string_view message_id, std::string_view submitted_by,
                 std::string_view recipient, std::string_view status, const ContentView& content,
                 std::string_view submit_user, std::string_view smsc_message_id,
                 std::string_view sender);
void LogInbound(std::string_view sender, std::string_view route, std::string_view recipient,
                const ContentView& content, std::string_view smsc_receipt_id,
                std::string_view smsc_receipt_id_orig);
void LogWeb(std::string_view client, std::string_view account, std::string_view target,
            std::string_view kind);

// One line in "CALLBACK-YYYYMMDD.LOG" for each event of a callback to an
// application, written whether or not "Debug" is on:
//   <date time>,<message id>,<event>,<method>,<url>,<detail>
// <event> is "queued", "answered", "failed" or "given up"; <detail> is the
// answer or the reason ("HTTP 200", "attempt 2: HTTP status 500", ...).
// The caller passes the URL as it may be shown (passwords masked); commas in
// it are written as "%2C", so the detail is all that follows the fifth comma.
// Line breaks in any field are escaped.
void LogCallback(std::string_view message_id, std::string_view event, std::string_view method,
                 std::string_view url_for_log, std::string_view detail);

// Opens today's "SMSOUT-" log at start-up (unless "DisableOutLog").
void OpenOutboundLog();
// Closes the daily logs; the next line opens its file again.
void CloseMessageLogs();

}  // namespace kel::core
