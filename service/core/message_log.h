// Daily message logs "SMSOUT-", "SMSIN-" and "SMSWEB-" + "YYYYMMDD.LOG" (log
// directory). Each switches files at the first line of a new day; any thread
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

// Opens today's "SMSOUT-" log at start-up (unless "DisableOutLog").
void OpenOutboundLog();
// Closes the three daily logs; the next line opens its file again.
void CloseMessageLogs();

}  // namespace kel::core
