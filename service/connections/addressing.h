// The addresses a connection submits, the same for every kind that takes
// them as text.
#pragma once

#include <string>
#include <string_view>

#include "service/connections/key_table.h"

namespace kel::connections {

// The recipient as submitted: a leading '+' kept, everything from the last
// ':' cut, every other non-digit removed.
std::string NormaliseRecipient(std::string_view recipient);

// The sender to submit: the message's own when it has one and the
// connection allows it ("SenderAddressOverride", or the address is one of
// "SenderAddress"), otherwise the connection's default sender.
std::string ChooseSender(std::string_view message_sender, const SenderList& senders,
                         bool sender_override);

}  // namespace kel::connections
