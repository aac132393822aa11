// The account log "SMS-YYYYMMDD.LOG" in the account's directory: one line per
// message an account sent or received. Any thread may write; one lock guards
// the open file, which follows the account and the day of the line.
#pragma once

#include <string_view>

#include "service/core/message_log.h"

namespace kel::core {

void LogAccount(std::string_view account, std::string_view action, std::string_view recipient,
                std::string_view sender, std::string_view message_id, std::string_view kind,
                const ContentView& content, std::string_view detail_sender);

// Closes the open account log; the next line opens its file again.
void CloseAccountLog();

}  // namespace kel::core
