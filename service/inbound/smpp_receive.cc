/*
 * Hands every argument of the SMPP library's receive callback unchanged to the shared
 * ReceiveFromLibrary path, tagged with this callback's source name; that path's result is returned
 * as is.
 */
#include "service/inbound/smpp_receive.h"

#include "service/inbound/library_receive.h"

namespace kel::inbound {

int32_t SmppReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   SMPPMessageFlags msg_flags, int32_t binary, const char* msg_id,
                                   const char* extra_parms) {
  static constexpr ReceiveSource kSource{"SMPPReceiveMessageCallback", false};
  return ReceiveFromLibrary(kSource, {connection, sender, recip, pid, dcs, udh, msg, msg_flags,
                                      binary, msg_id, extra_parms});
}

}  // namespace kel::inbound
