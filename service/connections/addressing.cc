/*
 * Normalises recipients and picks the sender address for connections that take addresses as text.
 */
#include "service/connections/addressing.h"

#include "platform/text.h"

namespace kel::connections {

// Example: "+49 170-123:5" loses ":5" and becomes "+49170123".
std::string NormaliseRecipient(std::string_view recipient) {
  size_t colon = recipient.rfind(':');
  if (colon != std::string_view::npos) recipient = recipient.substr(0, colon);
  std::string out;
  for (size_t i = 0; i < recipient.size(); ++i) {
    char c = recipient[i];
    if ((c >= '0' && c <= '9') || (c == '+' && i == 0)) out.push_back(c);
  }
  return out;
}

std::string ChooseSender(std::string_view message_sender, const SenderList& senders,
                         bool sender_override) {
  if (!message_sender.empty()) {
    if (sender_override) return std::string(message_sender);
    // Entries of senders.all are compared case-insensitively after trimming blanks; no match falls
    // back to senders.first.
    for (std::string_view allowed : Split(senders.all, ","))
      if (EqualsNoCase(TrimBlanks(allowed), message_sender)) return std::string(message_sender);
  }
  return senders.first;
}

}  // namespace kel::connections
