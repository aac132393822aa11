// What the SMSC delivers, as the receive callbacks take it: deliver message
// (20) and deliver status report (23) frames turned into the callback's
// arguments, the SMSC id that ties a status report to its submission, and
// the registered callbacks.
//
// Body rules (the same as for the gateway's other links): "User data" text
// becomes UTF-8 when there is no header, and packed septets (hex, binary)
// at the header's fill phase behind one; "User data binary" stays hex.
// A status report's text is "id:<smsc id> sub:001 dlvrd:<n> submit
// date:<yyMMddhhmm> done date:<yyMMddhhmm> stat:<state> err:<nnn>" and its
// flags carry the state: delivered (status 4), in transit (1, 5) or failed;
// its extra parameters ask the gateway to resolve the id
// ("ResolveReceiptID=Yes").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridges/cdwire/cdwire.h"
#include "bridges/cdwire/frame.h"

namespace kel::cimd {

struct Delivered {
  std::string sender;
  std::string recip;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string udh;
  std::string msg;
  uint32_t flags = 0;
  bool binary = false;
  std::string msg_id;
  std::string extra_parms;
};

// The SMSC id of a submission: its destination address and the service
// centre time stamp the SMSC gave it, "<scts>-<address>".
std::string SmscId(std::string_view address, std::string_view scts);

Delivered FromDeliverMessage(const Frame& frame);
Delivered FromStatusReport(const Frame& frame);

void SetCallback(CIMDReceiveMessageCallbackFn callback);
void SetCallbackEx(CIMDReceiveMessageCallbackExFn callback);
// Hands the message to the extended callback, else the plain one; false when
// none is set or the callback could not take it.
bool HandOn(std::string_view connection, const Delivered& d);

}  // namespace kel::cimd
