// The separate receiver bind of an SMPP connection (ThreadProcessSMPPReceive):
// started by the connection's session when "Receive" is on, neither
// "ReceiveSingleConnection" (the transceiver form) nor receive-only, and
// stopped at the end of the connection's outer pass.
//
// The link runs on the shared session loop as a companion link: a socket
// bound locally when "BindIP" or the local part of "ReceiverPort" is set;
// connected to the remote part of "ReceiverPort", else the connection's
// port; TLS with "UseSSL"; bound as receiver with the connection's
// credentials. Bound, it serves what the SMSC delivers (the library calls
// the receive callback) and probes the link every "KeepAlive" seconds. A
// failed or dropped link is reported to the outbound log ("System") and the
// debug log - never to the connection's status file, which belongs to the
// sending link - and reconnected after the "InitRetryDelay" wait for its
// own count of failures in a row.
//
// Thread-safe handle: RequestStop() may come from the connection thread
// while the receiver runs; the receiver's state outlives the handle.
#pragma once

#include <memory>
#include <string_view>

#include "service/connections/hooks.h"

namespace kel::connections {

std::unique_ptr<ReceiverThread> StartSmppReceiver(std::string_view connection);

}  // namespace kel::connections
