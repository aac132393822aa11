#include "service/inbound/cimd_receive.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "service/core/log.h"
#include "service/inbound/extra_items.h"
#include "service/inbound/inbound_log.h"
#include "service/inbound/inbound_store.h"

namespace kel::inbound {
namespace {

std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

ReceivedMessage Message(const char* connection, const char* sender, const char* recip, int32_t pid,
                        int32_t dcs, const char* udh, const char* msg, int32_t binary) {
  ReceivedMessage m;
  m.connection = Text(connection);
  m.sender = Text(sender);
  m.recipient = Text(recip);
  m.pid = static_cast<uint8_t>(pid);
  m.dcs = static_cast<uint8_t>(dcs);
  m.udh = Text(udh);
  m.data = Text(msg);
  m.binary = binary != 0;
  return m;
}

int32_t StoreAndLog(const ReceivedMessage& m) {
  if (!Store(m).stored) return 0;
  // A receipt whose id is still to be resolved is logged once it is.
  if (ParseBool(ExtraValue(m.extra, "ResolveReceiptID"))) return 1;
  LogReceived(ReceivedLogEntry{m.connection, m.sender, m.recipient, m.content(), m.smsc_message_id,
                               "", ""});
  return 1;
}

}  // namespace

int32_t CimdReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   int32_t binary) {
  try {
    ReceivedMessage m = Message(connection, sender, recip, pid, dcs, udh, msg, binary);
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, ", pid=%X, dcs=%X", m.pid, m.dcs);
    core::DebugLine("CIMDReceiveMessageCallback",
                    "inbound message:  sender=" + std::string(m.sender) + numbers +
                        ", udh=" + std::string(m.udh) + ", msg=" + std::string(m.data));
    return StoreAndLog(m);
  } catch (...) {
    return 0;  // nothing stored: the SMSC keeps the message
  }
}

int32_t CimdReceiveMessageCallbackEx(const char* connection, const char* sender, const char* recip,
                                     int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                     uint32_t msg_flags, int32_t binary, const char* msg_id,
                                     const char* extra_parms) {
  try {
    ReceivedMessage m = Message(connection, sender, recip, pid, dcs, udh, msg, binary);
    m.flags = msg_flags;
    m.smsc_message_id = Text(msg_id);
    m.extra = Text(extra_parms);
    char numbers[80];
    std::snprintf(numbers, sizeof numbers, ", pid=%X, dcs=%X, msgFlags=%X", m.pid, m.dcs, m.flags);
    std::string line = "inbound message:  sender=" + std::string(m.sender) +
                       ", recip=" + std::string(m.recipient) + numbers +
                       ", udh=" + std::string(m.udh) + ", msg=" + std::string(m.data);
    if (!m.extra.empty()) line += ", extraParms=" + std::string(m.extra);
    core::DebugLine("CIMDReceiveMessageCallbackEx", line);
    return StoreAndLog(m);
  } catch (...) {
    return 0;
  }
}

}  // namespace kel::inbound
