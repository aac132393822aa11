// The receive side of every connection kind: what becomes of a message or
// receipt that a connection received (receive_sink.h), whatever its protocol.
// Log its arrival, store it (inbound_store.h), and only once it is stored
// write it to the inbound message log and report "SMSIN" (unless its receipt
// id is still to be resolved, "ResolveReceiptID=Yes": the receipt thread
// logs it then).
//
// The result is 1 when the message was stored and 0 when not; the library
// then refuses it so that the SMSC delivers it again. Any number of threads
// may call at once.
#pragma once

#include <cstdint>

#include "service/connections/hooks.h"

namespace kel::inbound {

int32_t ReceiveFromLibrary(const connections::ReceiveSource& source,
                           const connections::Arrival& message);

// The inbound queue as the connections' receive side.
class InboundReceiveSide : public connections::ReceiveSide {
 public:
  int32_t Receive(const connections::ReceiveSource& source,
                  const connections::Arrival& arrival) override {
    return ReceiveFromLibrary(source, arrival);
  }
};

}  // namespace kel::inbound
