/*
 * Turns deliver message and status report frames into Delivered records and hands them to the
 * registered callback. The callbacks sit in atomics, so setting one on one thread while another
 * delivers does not race on the pointer. Value, Octet and Address read a parameter and give an
 * empty string when it is absent. StateOf and SmscId shape a report's flags, text and id.
 */
#include "bridges/cdwire/inbound.h"

#include <atomic>
#include <cstdio>

#include "bridges/cdwire/text.h"
#include "charset/dcs.h"
#include "charset/septets.h"
#include "platform/text.h"

namespace kel::cimd {
namespace {

std::atomic<CIMDReceiveMessageCallbackFn> g_callback{nullptr};
std::atomic<CIMDReceiveMessageCallbackExFn> g_callback_ex{nullptr};

std::string Value(const Frame& f, uint16_t code) {
  auto v = f.Get(code);
  return v ? std::string(*v) : std::string();
}

// Only the leading digits count, and the low eight bits are kept: "300" gives 44.
uint8_t Octet(const Frame& f, uint16_t code) {
  return static_cast<uint8_t>(ParseLeadingUInt(Value(f, code)) & 0xFF);
}

// Keeps only octets above space, so spaces and control octets fall out of addresses.
std::string Address(const Frame& f, uint16_t code) {
  std::string out;
  for (char c : Value(f, code))
    if (c > ' ') out += c;
  return out;
}

struct ReportState {
  uint32_t flag;
  const char* stat;
};

// Status 4 is delivered with no extra flag; 1 and 5 are in transit; 2 is expired; 7, 8 and 9 are
// deleted. Every other status counts as failed, "UNDELIV".
ReportState StateOf(unsigned status) {
  switch (status) {
    case 4:
      return {0, "DELIVRD"};
    case 1:
    case 5:
      return {CIMD_FLAG_RECEIPT_INTRANSIT, "ENROUTE"};
    case 2:
      return {CIMD_FLAG_RECEIPT_FAILED, "EXPIRED"};
    case 7:
    case 8:
    case 9:
      return {CIMD_FLAG_RECEIPT_FAILED, "DELETED"};
    default:
      return {CIMD_FLAG_RECEIPT_FAILED, "UNDELIV"};
  }
}

}  // namespace

// The same function builds the id at submit time and from a report, so the two match only when
// address and time stamp agree.
std::string SmscId(std::string_view address, std::string_view scts) {
  return std::string(scts) + "-" + std::string(address);
}

// The numeric originator wins over the alphanumeric one. "User data binary" wins over "User data".
// Text without a header becomes UTF-8, and text behind a header becomes hex packed septets with
// binary set.
Delivered FromDeliverMessage(const Frame& f) {
  Delivered d;
  d.recip = Address(f, kDestinationAddress);
  d.sender = Address(f, kOriginatingAddress);
  if (d.sender.empty()) {
    // An alphanumeric sender goes into file lines: no control characters.
    for (char c : CimdToUtf8(Value(f, kAlphaOriginatingAddress)))
      if (static_cast<uint8_t>(c) >= 0x20) d.sender += c;
  }
  d.pid = Octet(f, kProtocolIdentifier);
  d.dcs = Octet(f, kDataCodingScheme);
  d.udh = CleanHex(Value(f, kUserDataHeader));
  if (auto binary = f.Get(kUserDataBinary)) {
    d.binary = true;
    d.msg = CleanHex(*binary);
  } else if (d.udh.empty()) {
    d.msg = CimdToUtf8(Value(f, kUserData));
  } else {
    d.binary = true;
    gsm::PackSeptetsHex(CimdToSeptets(Value(f, kUserData)), gsm::FillPhase(d.udh.size() / 2),
                        &d.msg);
  }
  return d;
}

// The report's destination address becomes the sender and its originating address the recipient.
Delivered FromStatusReport(const Frame& f) {
  Delivered d;
  std::string address = Address(f, kDestinationAddress);
  std::string scts = Value(f, kServiceCentreTimeStamp);
  unsigned status = ParseLeadingUInt(Value(f, kStatusCode));
  unsigned error = ParseLeadingUInt(Value(f, kStatusErrorCode));
  ReportState state = StateOf(status);
  d.sender = address;
  d.recip = Address(f, kOriginatingAddress);
  d.flags = CIMD_FLAG_IS_RECEIPT | state.flag;
  d.msg_id = SmscId(address, scts);
  // The gateway's receipt thread maps the id to its own message.
  d.extra_parms = "ResolveReceiptID=Yes";
  char text[256];
  // %.10s keeps the first ten characters of each time. dlvrd is 001 only for status 4. err is
  // taken modulo 1000 to stay three digits, and snprintf cuts the text at 255 octets.
  std::snprintf(text, sizeof text,
                "id:%s sub:001 dlvrd:%s submit date:%.10s done date:%.10s stat:%s err:%03u",
                d.msg_id.c_str(), status == 4 ? "001" : "000", scts.c_str(),
                Value(f, kDischargeTime).c_str(), state.stat, error % 1000);
  d.msg = text;
  return d;
}

void SetCallback(CIMDReceiveMessageCallbackFn callback) { g_callback = callback; }
void SetCallbackEx(CIMDReceiveMessageCallbackExFn callback) { g_callback_ex = callback; }

// The connection is copied to get a NUL-terminated string. A nonzero callback return means taken.
// The plain callback receives neither flags, msg_id nor extra parameters.
bool HandOn(std::string_view connection, const Delivered& d) {
  std::string name(connection);
  if (auto ex = g_callback_ex.load())
    return ex(name.c_str(), d.sender.c_str(), d.recip.c_str(), d.pid, d.dcs, d.udh.c_str(),
              d.msg.c_str(), d.flags, d.binary ? 1 : 0, d.msg_id.c_str(),
              d.extra_parms.c_str()) != 0;
  if (auto plain = g_callback.load())
    return plain(name.c_str(), d.sender.c_str(), d.recip.c_str(), d.pid, d.dcs, d.udh.c_str(),
                 d.msg.c_str(), d.binary ? 1 : 0) != 0;
  return false;
}

}  // namespace kel::cimd
