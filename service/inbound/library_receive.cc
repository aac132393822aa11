/*
 * Copies one library arrival into a ReceivedMessage, logs the arrival when the source or the debug
 * setting asks for it, and stores it. Only a successful store leads to the received-message log
 * entry, which is skipped while the receipt id still has to be resolved. A failed store or any
 * exception returns 0, so the message stays with the sender.
 */
#include "service/inbound/library_receive.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/settings.h"
#include "service/inbound/extra_items.h"
#include "service/inbound/inbound_log.h"
#include "service/inbound/inbound_store.h"

namespace kel::inbound {
namespace {

constexpr size_t kMaxReceiptIdOrig = 149;

// A null pointer from the library becomes an empty view; the views point into the Arrival's own
// strings, so the ReceivedMessage is only usable while `in` lives.
std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

void LogArrival(const connections::ReceiveSource& source, const ReceivedMessage& m) {
  // The short form leaves out the recipient, the flags word and the extra items.
  if (source.short_line) {
    // pid and dcs are bytes, so each prints as at most two hex digits and fits in 48 bytes; the
    // long form's buffer also holds eight digits of msgFlags.
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, ", pid=%X, dcs=%X", m.pid, m.dcs);
    core::DebugLine(source.name, "inbound message:  sender=" + std::string(m.sender) + numbers +
                                     ", udh=" + std::string(m.udh) +
                                     ", msg=" + std::string(m.data));
    return;
  }
  std::string line =
      "inbound message:  sender=" + std::string(m.sender) + ", recip=" + std::string(m.recipient);
  char numbers[80];
  std::snprintf(numbers, sizeof numbers, ", pid=%X, dcs=%X, msgFlags=%X", m.pid, m.dcs,
                static_cast<unsigned>(m.flags));
  line += numbers;
  line += ", udh=" + std::string(m.udh) + ", msg=" + std::string(m.data);
  if (!m.extra.empty()) line += ", extraParms=" + std::string(m.extra);
  core::DebugLine(source.name, line);
}

void LogAndReport(const ReceivedMessage& m) {
  std::string orig = ExtraValue(m.extra, "ReceiptMsgIdOrig", kMaxReceiptIdOrig);
  ReceivedLogEntry entry{m.connection,      m.sender, m.recipient, m.content(),
                         m.smsc_message_id, orig,     ""};
  LogReceived(entry);
}

}  // namespace

int32_t ReceiveFromLibrary(const connections::ReceiveSource& source,
                           const connections::Arrival& in) {
  // Nothing may escape to the library: any exception is answered with 0.
  try {
    ReceivedMessage m;
    m.connection = Text(in.connection);
    m.sender = Text(in.sender);
    m.recipient = Text(in.recipient);
    m.pid = static_cast<uint8_t>(in.pid);
    m.dcs = static_cast<uint8_t>(in.dcs);
    m.udh = Text(in.udh);
    m.data = Text(in.data);
    m.flags = in.flags;
    m.binary = in.binary != 0;
    m.smsc_message_id = Text(in.msg_id);
    m.extra = Text(in.extra_parms);
    if (source.always_log || core::Settings().debug) LogArrival(source, m);
    // An unstored message is neither logged nor reported.
    if (!Store(m).stored) return 0;
    // With ResolveReceiptID set, the entry is written later by the receipt thread, so logging here
    // would write it twice.
    if (!ParseBool(ExtraValue(m.extra, "ResolveReceiptID"))) LogAndReport(m);
    return 1;
  } catch (...) {
    return 0;  // nothing stored: the SMSC keeps the message
  }
}

}  // namespace kel::inbound
