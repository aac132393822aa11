// The record of a received message once it is stored: the inbound message
// log line and the "SMSIN" notification (which the accounting sends only
// when "AccountingExtended" is on).
#pragma once

#include <string_view>

#include "service/core/log.h"

namespace kel::inbound {

struct ReceivedLogEntry {
  std::string_view connection;
  std::string_view sender;
  std::string_view recipient;
  ContentView content;
  std::string_view receipt_id;       // the receipt's message id, when one
  std::string_view receipt_id_orig;  // the SMSC's id when it was replaced
  std::string_view account;          // the local user it is for, when known
};

void LogReceived(const ReceivedLogEntry& entry);

}  // namespace kel::inbound
