// What the SMSC delivers, handed to the service's receive callback.
//
// A delivery notification names the message it reports on by the SMSC's
// reference; the reference the submit recorded (SMSCMessageIdAdd, under the
// connection name) turns it into the gateway's id here, with
// "ReceiptMsgIdOrig=" keeping the SMSC's and "RouteToLocalUser=" naming the
// submitting account. A reference not (yet) known goes on as it is with
// "ResolveReceiptID=Yes", so the service resolves it later.
#pragma once

#include <string_view>

#include "bridges/emiwire/emiwire.h"
#include "bridges/emiwire/message.h"

namespace kel::emi {

// True when the callback stored the message; false without a callback.
bool HandToCallback(UCPReceiveCallback callback, std::string_view connection,
                    const IncomingMessage& message);

}  // namespace kel::emi
