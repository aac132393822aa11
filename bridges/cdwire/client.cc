/*
 * Builds the CIMD2 submit frame of a message, records the SMSC id after an accepted submit,
 * connects a socket to the SMSC and turns result codes into text. SubmitFrame decides which sender
 * parameter to use, and AddBody decides how the body is carried: header plus unpacked septets,
 * octets as hex, UCS-2 as hex, or default-alphabet text. RecordSmscId acts only when the extra
 * parameters carry "OurMsgId". It stores an id made by SmscId, the same function inbound status
 * reports use, so a later report can be matched to its submission. ErrorText keeps link-level
 * (negative) results as fixed texts and puts the number in front of SMSC codes.
 */
#include "bridges/cdwire/client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "bridges/cdwire/cdwire.h"
#include "bridges/cdwire/debug_log.h"
#include "bridges/cdwire/inbound.h"
#include "bridges/cdwire/text.h"
#include "charset/dcs.h"
#include "charset/septets.h"
#include "charset/ucs2.h"
#include "platform/net.h"
#include "platform/text.h"
#include "userstore/userstore.h"

namespace kel::cimd {
namespace {

// An alphanumeric sender is cut to this many characters before conversion; the frame's limit for
// parameter 027 leaves room for multi-octet spellings.
constexpr size_t kMaxAlphaSender = 11;
constexpr const char* kAllReports = "62";      // expired, failed, delivered, cancelled, deleted
constexpr const char* kFailureReports = "54";  // the same without delivered

// Accepts one optional leading '+' and then at least one digit and nothing else: "+358" and "12"
// are numbers, while "", "+" and "12a" are not.
bool IsNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Control characters never go into a frame (TAB, STX and ETX frame it).
std::string Visible(std::string_view s) {
  std::string out;
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x20) out += c;
  return out;
}

// The header always goes first, and only when CleanHex leaves something. The data is read by the
// branch chosen by the binary flag and the coding scheme.
void AddBody(const MessageContent& c, Frame* f) {
  std::string udh = CleanHex(c.udh);
  if (!udh.empty()) f->Add(kUserDataHeader, udh);
  if (c.binary) {
    if (gsm::IsGsmDefaultCoding(c.dcs)) {
      std::string septets;
      // Binary data in the default coding arrives packed as hex. It is unpacked at a fill phase
      // taken from the header length in octets, which is two hex digits per octet: "050003010201"
      // is 12 digits, so 6 octets.
      gsm::UnpackSeptetsHex(CleanHex(c.data), gsm::FillPhase(udh.size() / 2), &septets);
      f->Add(kUserData, SeptetsToCimd(septets));
    } else {
      f->Add(kUserDataBinary, CleanHex(c.data));
    }
  } else if (gsm::IsUcs2Coding(c.dcs)) {
    // UCS-2 text arrives as UTF-8 and travels as the hex of its UCS-2 octets in "User data
    // binary".
    f->Add(kUserDataBinary, HexEncode(gsm::Utf8ToUcs2(c.data)));
  } else {
    f->Add(kUserData, Utf8ToCimd(c.data));
  }
}

}  // namespace

Frame SubmitFrame(const Submission& s) {
  Frame f;
  f.op = kSubmit;
  f.Add(kDestinationAddress, Visible(s.recip));
  std::string sender = Visible(s.sender);
  // A numeric sender goes in 023 and any other non-empty sender in 027. An empty sender adds no
  // originator parameter at all.
  if (IsNumber(sender))
    f.Add(kOriginatingAddress, sender);
  else if (!sender.empty())
    f.Add(kAlphaOriginatingAddress, Utf8ToCimd(CutTo(sender, kMaxAlphaSender)));
  // A zero pid or dcs is left out of the frame, so the SMSC's defaults apply.
  if (s.content.pid) f.Add(kProtocolIdentifier, std::to_string(s.content.pid));
  if (s.content.dcs) f.Add(kDataCodingScheme, std::to_string(s.content.dcs));
  AddBody(s.content, &f);
  // When both receipt flags are set, the requested receipt wins and all final states are reported.
  if (s.flags & CIMD_FLAG_RECEIPT_REQUESTED)
    f.Add(kStatusReportRequest, kAllReports);
  else if (s.flags & CIMD_FLAG_RECEIPT_ON_FAILURE)
    f.Add(kStatusReportRequest, kFailureReports);
  return f;
}

// An absent item and an empty value both give "", so callers cannot tell them apart.
std::string ExtraItem(std::string_view extra, std::string_view name) {
  return std::string(FindExtraItem(extra, name).value_or(""));
}

// Uses the destination address the response echoes, or else the recipient we sent to, plus the
// response's time stamp or an empty one. With address "123" and stamp "456" the id is "456-123".
void RecordSmscId(const std::string& connection, const Frame& response, std::string_view recip,
                  std::string_view sender, std::string_view extra_parms) {
  std::string ours = ExtraItem(extra_parms, "OurMsgId");
  if (ours.empty()) return;
  auto address = response.Get(kDestinationAddress);
  auto scts = response.Get(kServiceCentreTimeStamp);
  std::string id = SmscId(address ? *address : std::string(recip), scts ? *scts : "");
  std::string user = ExtraItem(extra_parms, "LocalUser");
  std::string from(sender), to(recip);
  // A failed store is only logged; the submit's own result stays unchanged.
  if (!SMSCMessageIdAdd(connection.c_str(), id.c_str(), ours.c_str(), user.c_str(), from.c_str(),
                        to.c_str()))
    Problem("CIMDSubmitMessage", "SMSCMessageIdAdd failed for " + id);
}

// Anything from '#' on is dropped from the host, so "host#2" becomes "host". A port outside
// 1-65535 or an empty host fails before any lookup. Each resolved address is tried in turn, each
// with kConnectTimeoutMs, and the first success gives 0.
int32_t ConnectSocket(int socket, std::string_view host_text, int32_t port) {
  std::string host(host_text);
  size_t hash = host.find('#');
  if (hash != std::string::npos) host.resize(hash);
  if (port <= 0 || port > 0xFFFF || host.empty()) return CIMD_RESULT_CONNECT_FAILED;
  for (const net::StreamAddress& a : net::AddressesFor(socket, host, static_cast<uint16_t>(port)))
    if (net::ConnectWithin(socket, reinterpret_cast<const sockaddr*>(&a.address), a.length,
                           kConnectTimeoutMs))
      return 0;
  return CIMD_RESULT_CONNECT_FAILED;
}

const char* ErrorText(int32_t code) {
  struct Text {
    int32_t code;
    const char* text;
  };
  static constexpr Text kTexts[] = {
      {CIMD_RESULT_CONNECT_FAILED, "Unable to connect to the SMSC"},
      {CIMD_RESULT_SEND_FAILED, "CIMD link failed"},
      {CIMD_RESULT_TIMEOUT, "No response from the SMSC in time"},
      {0, "No error"},
      {1, "Unexpected operation"},
      {2, "Syntax error"},
      {3, "Unsupported parameter error"},
      {4, "Connection to SMS Center lost"},
      {5, "No response from SMS Center"},
      {6, "General system error"},
      {7, "Cannot find information"},
      {8, "Parameter formatting error"},
      {9, "Requested operation failed"},
      {10, "Temporary congestion error"},
      {100, "Invalid login"},
      {101, "Incorrect access type"},
      {102, "Too many users with this login ID"},
      {103, "Login refused by SMS Center"},
      {104, "Invalid window size"},
      {105, "Windowing disabled"},
      {106, "Virtual SMS Center-based barring"},
      {107, "Invalid subaddr"},
      {108, "Alias account, login refused"},
      {300, "Incorrect destination address"},
      {301, "Incorrect number of destination addresses"},
      {302, "Syntax error in user data parameter"},
      {303, "Incorrect bin/head/normal user data parameter combination"},
      {304, "Incorrect dcs parameter usage"},
      {305, "Incorrect validity period parameters usage"},
      {306, "Incorrect originator address usage"},
      {307, "Incorrect PID parameter usage"},
      {308, "Incorrect first delivery parameter usage"},
      {309, "Incorrect reply path usage"},
      {310, "Incorrect status report request parameter usage"},
      {311, "Incorrect cancel enabled parameter usage"},
      {312, "Incorrect priority parameter usage"},
      {313, "Incorrect tariff class parameter usage"},
      {314, "Incorrect service description parameter usage"},
      {315, "Incorrect transport type parameter usage"},
      {316, "Incorrect message type parameter usage"},
      {318, "Incorrect MMs parameter usage"},
      {319, "Incorrect operation timer parameter usage"},
      {320, "Incorrect dialogue ID parameter usage"},
      {321, "Incorrect alpha originator address usage"},
      {322, "Invalid data for alpha numeric originator"},
  };
  // The loop does not stop at a match. Codes missing from the table give "Unknown error".
  const char* text = "Unknown error";
  for (const Text& t : kTexts)
    if (t.code == code) text = t.text;
  // Negative results are the link's own codes and come back as static text. An SMSC code becomes,
  // for example, "CIMD error 300: Incorrect destination address".
  if (code < 0) return text;
  // SMSC codes carry their number, so the failure records show it.
  thread_local std::string buffer;
  // The pointer stays valid only until the next ErrorText call on the same thread.
  buffer = "CIMD error " + std::to_string(code) + ": " + text;
  return buffer.c_str();
}

}  // namespace kel::cimd
