/*
 * Hands an incoming message to the service's receive callback, first turning a receipt's SMSC
 * reference into the gateway's id where one is recorded under the connection name. ResolveReceipt
 * adds "; "-separated name=value items to the extra text that goes with the id. Messages not
 * flagged as receipts go with an empty id and empty extra text.
 */
#include "bridges/emiwire/receive.h"

#include <string>

#include "bridges/emiwire/debug_log.h"
#include "userstore/userstore.h"

namespace kel::emi {
namespace {

void AddItem(std::string* extra, std::string_view name, std::string_view value) {
  if (!extra->empty()) extra->append("; ");
  extra->append(name).append("=").append(value);
}

// Receipt id resolution; returns the id the callback gets.
std::string ResolveReceipt(std::string_view connection, const IncomingMessage& m,
                           std::string* extra) {
  // The buffers start zeroed so that an empty account reads as none. The lookup is tried only with
  // a connection name, because references are recorded under that name.
  char gateway[US_ID_SIZE] = {0}, account[US_ID_SIZE] = {0};
  std::string section(connection);
  if (!section.empty() && SMSCMessageIdGet2(section.c_str(), m.smsc_id.c_str(), gateway, account,
                                            nullptr, nullptr, nullptr)) {
    if (account[0]) AddItem(extra, "RouteToLocalUser", account);
    AddItem(extra, "ReceiptMsgIdOrig", m.smsc_id);
    return gateway;
  }
  AddItem(extra, "ResolveReceiptID", "Yes");
  return m.smsc_id;
}

}  // namespace

bool HandToCallback(UCPReceiveCallback callback, std::string_view connection,
                    const IncomingMessage& m) {
  if (!callback) {
    DebugWrite("ReceiveMessage", "no receive callback: message from " + m.sender + " refused");
    return false;
  }
  std::string extra;
  std::string id;
  if (m.flags & kFlagIsReceipt) id = ResolveReceipt(connection, m, &extra);
  std::string name(connection);
  return callback(name.c_str(), m.sender.c_str(), m.recipient.c_str(), m.pid, m.dcs, m.udh.c_str(),
                  m.data.c_str(), m.flags, m.binary ? 1 : 0, id.c_str(), extra.c_str()) != 0;
}

}  // namespace kel::emi
