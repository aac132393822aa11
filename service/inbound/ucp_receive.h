// The UCP receive callback: what a UCP SMSC delivers (52) or notifies (53),
// on a connection's own link or on the UCP receive listener, as libemiwire
// decoded it. Its arrival is always logged; the rest is the common path of
// library_receive.h (1 when stored, 0 when not: the library refuses it).
#pragma once

#include <cstdint>

namespace kel::inbound {

int32_t UcpReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                  int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                  uint32_t msg_flags, int32_t binary, const char* msg_id,
                                  const char* extra_parms);

}  // namespace kel::inbound
