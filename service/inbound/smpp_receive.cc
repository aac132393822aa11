#include "service/inbound/smpp_receive.h"

#include <string>

#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/inbound/extra_items.h"
#include "service/inbound/inbound_log.h"
#include "service/inbound/inbound_store.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "SMPPReceiveMessageCallback";
constexpr size_t kMaxReceiptIdOrig = 149;

std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

void LogArrival(const ReceivedMessage& m) {
  if (!core::Settings().debug) return;
  std::string line =
      "inbound message:  sender=" + std::string(m.sender) + ", recip=" + std::string(m.recipient);
  char numbers[80];
  std::snprintf(numbers, sizeof numbers, ", pid=%X, dcs=%X, msgFlags=%X", m.pid, m.dcs,
                static_cast<unsigned>(m.flags));
  line += numbers;
  line += ", udh=" + std::string(m.udh) + ", msg=" + std::string(m.data);
  if (!m.extra.empty()) line += ", extraParms=" + std::string(m.extra);
  core::DebugLine(kSource, line);
}

void LogAndReport(const ReceivedMessage& m) {
  std::string orig = ExtraValue(m.extra, "ReceiptMsgIdOrig", kMaxReceiptIdOrig);
  ReceivedLogEntry entry{m.connection,      m.sender, m.recipient, m.content(),
                         m.smsc_message_id, orig,     ""};
  LogReceived(entry);
}

}  // namespace

int32_t SmppReceiveMessageCallback(const char* connection, const char* sender, const char* recip,
                                   int32_t pid, int32_t dcs, const char* udh, const char* msg,
                                   SMPPMessageFlags msg_flags, int32_t binary, const char* msg_id,
                                   const char* extra_parms) {
  try {
    ReceivedMessage m;
    m.connection = Text(connection);
    m.sender = Text(sender);
    m.recipient = Text(recip);
    m.pid = static_cast<uint8_t>(pid);
    m.dcs = static_cast<uint8_t>(dcs);
    m.udh = Text(udh);
    m.data = Text(msg);
    m.flags = msg_flags;
    m.binary = binary != 0;
    m.smsc_message_id = Text(msg_id);
    m.extra = Text(extra_parms);
    LogArrival(m);
    if (!Store(m).stored) return 0;
    if (!ParseBool(ExtraValue(m.extra, "ResolveReceiptID"))) LogAndReport(m);
    return 1;
  } catch (...) {
    return 0;  // nothing stored: the SMSC keeps the message
  }
}

}  // namespace kel::inbound
