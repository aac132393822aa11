// The listener on which a CIMD SMSC connects to deliver
// (ThreadProcessCIMDReceive), started by a "CIMD - " connection with
// "Receive" on and stopped at the end of its outer pass.
//
// With "ReceivePort" 0 it ends at once. Otherwise it listens on "BindIP"
// (any address when empty) and "ReceivePort" with a backlog of 100; socket,
// bind and listen failures ("CIMD Receive Failure -- ...") go to the
// outbound log ("System") and the debug log and end the listener for this
// pass. Each accepted link is served on its own thread
// (ThreadProcessCIMDReceiveConnection) by libcdwire.so, which hands what
// arrives to the receive callbacks with an empty connection name, until the
// SMSC closes the link or the service stops.
//
// Only the SMSC may deliver: a link is accepted from the addresses the
// connection's host resolves to, and from those listed in the connection's
// "ReceiveAllowedIP" (dotted IPv4 addresses separated by "," or ";");
// anyone else is refused with a debug line, since what arrives here becomes
// inbound messages that can reach users and 2-way commands.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/connections/hooks.h"

namespace kel::connections {

std::unique_ptr<ReceiverThread> StartCimdListener(std::string_view connection);

// The peers a listener accepts: the host's IPv4 addresses and the allowed
// list, dotted.
std::vector<std::string> AllowedPeers(std::string_view host, std::string_view allowed_list);

}  // namespace kel::connections
