#include "service/inbound/cimd_receive.h"

#include "service/inbound/library_receive.h"

namespace kel::inbound {

int32_t CimdReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   int32_t binary) {
  static constexpr ReceiveSource kSource{"CIMDReceiveMessageCallback", true, true};
  return ReceiveFromLibrary(
      kSource, {connection, sender, recip, pid, dcs, udh, msg, 0, binary, nullptr, nullptr});
}

int32_t CimdReceiveMessageCallbackEx(const char* connection, const char* sender, const char* recip,
                                     int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                     uint32_t msg_flags, int32_t binary, const char* msg_id,
                                     const char* extra_parms) {
  static constexpr ReceiveSource kSource{"CIMDReceiveMessageCallbackEx", true};
  return ReceiveFromLibrary(kSource, {connection, sender, recip, pid, dcs, udh, msg, msg_flags,
                                      binary, msg_id, extra_parms});
}

}  // namespace kel::inbound
