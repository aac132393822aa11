#include "service/mms/wap_push.h"

#include <optional>
#include <string>

#include "charset/septets.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/connection_names.h"
#include "service/core/counters.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/shared_store.h"
#include "service/mms/mms_files.h"
#include "service/mms/mms_pdu.h"
#include "service/mms/mms_routing.h"
#include "service/queue/queue.h"
#include "userstore/userstore.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "ThreadProcessInboundSMS";
constexpr size_t kMaxPushOctets = 8192;
constexpr std::string_view kMmsType = "application/vnd.wap.mms-message";
constexpr uint8_t kMmsTypeCode = 0x3E;

MmsRetrievalStarter g_starter = nullptr;  // set once before the threads start

using mms::At;
using mms::Octets;

// Text up to NUL from `i`; *next after the NUL.
std::string TextAt(Octets o, size_t i, size_t* next) {
  size_t end = o.find('\0', i);
  if (end == Octets::npos) end = o.size();
  *next = end + 1;
  return std::string(o.substr(i, end - i));
}

// The content type of a push at `i`.
std::string ContentType(Octets o, size_t i) {
  if (i >= o.size()) return {};
  uint8_t b = At(o, i);
  if (b < 32) {
    ++i;
    uint32_t len = b;
    if (b == 31 && !mms::ReadUintVar(o, &i, &len)) return {};
    if (i >= o.size()) return {};
    b = At(o, i);
  }
  if (b >= 0x80)
    return (b & 0x7F) == kMmsTypeCode ? std::string(kMmsType) : "0x" + HexEncode(o.substr(i, 1));
  size_t next;
  return TextAt(o, i, &next);
}

std::string SafeDirName(std::string_view connection) {
  std::string out;
  for (char c : connection)
    out += std::string_view(":/\\*?").find(c) != std::string_view::npos ? '-' : c;
  if (out == "." || out == "..") out.insert(0, "_");
  return out;
}

// The MMS PDU of a push, or nullopt after the log line saying why not.
std::optional<std::string> NotificationPdu(const queue::SmsMessage& m) {
  core::DebugLine(kSource, "Processing WAP Push Message");
  std::string o;
  gsm::AppendHexDecoded(std::string_view(m.data).substr(0, 2 * kMaxPushOctets), &o);
  if (o.size() < 3 || At(o, 1) != 6) {
    core::DebugLine(kSource, "WAP Push header is missing");
    return std::nullopt;
  }
  size_t headers = At(o, 2);
  if (headers + 3 >= o.size()) {
    core::DebugLine(kSource, "WAP Push data missing");
    return std::nullopt;
  }
  std::string type = ContentType(o, 3);
  if (!EqualsNoCase(type, kMmsType)) {
    core::DebugLinef(kSource, "Content type not processed:  %s", type.c_str());
    return std::nullopt;
  }
  core::DebugLine(kSource, "Processing MMS message");
  return o.substr(3 + headers);
}

}  // namespace

void SetMmsRetrievalStarter(MmsRetrievalStarter starter) { g_starter = starter; }

std::string MmsWaitingDir(std::string_view connection) {
  std::string base = core::PrivateDataDir() + "MMSINQ/";
  if (connection.empty()) return base;
  std::string dir = base + SafeDirName(connection) + "/";
  return fs::MakeDirs(dir).ok() ? dir : base;
}

namespace {

// With the shared SQL store, a report's Message-ID (the id the MMSC gave the
// reported message, perhaps when another gateway of the group sent it) is
// translated to the gateway's own id, rewritten in *pdu when it differs. The
// VASP the store names for the message is returned when it is usable here;
// "" otherwise.
std::string TranslateReportId(std::string* pdu) {
  if (!core::SharedStoreInUse()) return {};
  std::optional<mms::Field> field = mms::FindField(*pdu, mms::kMessageId);
  std::optional<std::string> mms_id = mms::TextValue(*pdu, mms::kMessageId);
  if (!field || !mms_id || mms_id->empty()) return {};
  std::string gateway_id, vasp;
  int found = core::LookUpMmsMessageId(*mms_id, &gateway_id, &vasp);
  if (found != 1) {
    if (found < 0) core::DebugLine(kSource, "MMS id store unavailable, report routed as received");
    return {};
  }
  core::DebugLinef(kSource, "MMS report for Message-ID %s: message %s of VASP %s", mms_id->c_str(),
                   gateway_id.c_str(), vasp.c_str());
  if (!gateway_id.empty() && gateway_id != *mms_id) {
    std::string value(1, static_cast<char>(mms::kMessageId));
    if (static_cast<uint8_t>(gateway_id[0]) >= 0x80) value.push_back('\x7F');  // quoted text
    value += gateway_id;
    value.push_back('\0');
    pdu->replace(field->start, field->end - field->start, value);
  }
  // A VASP name is a folder name under VASPOUT/; anything that would be read
  // as another kind of destination is not one.
  if (vasp.empty() || vasp.find_first_of("@:") != std::string::npos) return {};
  return ResolveMmsRouting(vasp);
}

}  // namespace

// A delivery or read report: to the VASP that sent the reported message
// (known through the shared store), else to the connection's MMS routing
// target, else written as MMS-IN files. Not accepted (kept as ordinary text)
// when none works.
static bool HandleReport(const queue::SmsMessage& m, std::string pdu) {
  std::string target = TranslateReportId(&pdu);
  std::string routing = m.modem_name.empty() || !target.empty()
                            ? std::string()
                            : core::ConnectionKey(m.modem_name, "MMSRouting", "", 149);
  if (!routing.empty()) target = ResolveMmsRouting(routing);
  core::AddCounter(core::Counter::kMmsInModem);
  target = EmbeddedSenderDestination(pdu, target);
  if (!target.empty()) return DeliverInboundMMS(target, "", pdu, pdu);
  if (ParseInboundMMS("", pdu, pdu).empty()) {
    core::DebugLine("ThreadProcessInboundMMS", "ParseInboundMMS failed");
    return false;
  }
  return true;
}

bool HandleWapPush(const queue::SmsMessage& m) {
  std::optional<std::string> pdu = NotificationPdu(m);
  if (!pdu) return false;
  std::optional<mms::Field> type_field = mms::FindField(*pdu, mms::kMessageType);
  if (!type_field) {
    core::DebugLine(kSource, "MMS Message-type header missing");
    return false;
  }
  uint8_t type = At(*pdu, type_field->value);
  if (type == mms::kDeliveryInd || type == mms::kReadOrigInd) return HandleReport(m, *pdu);
  if (type != mms::kNotificationInd) {
    core::DebugLinef(kSource, "MMS Message-type %u invalid, should be m-notification-ind", type);
    return false;
  }
  std::optional<mms::Field> at = mms::FindField(*pdu, mms::kContentLocation);
  if (!at) {
    core::DebugLine(kSource, "MMS Content-location header missing");
    return false;
  }
  std::string location;
  size_t i = at->value;
  if (At(*pdu, i) < 32 || At(*pdu, i) > 127 || !mms::ReadText(*pdu, &i, &location)) {
    core::DebugLine(kSource, "MMS Content-location is invalid");
    return false;
  }
  core::DebugLinef(kSource, "MMS Content-location: %s", location.c_str());
  if (MMSNotificationExist(m.modem_name.c_str(), location.c_str())) {
    core::DebugLine(kSource, "MMS Notification is a duplicate, discarding...");
    core::DebugLine(kSource, location);
    return true;
  }
  std::string content = "[MMSINQ]\r\n";
  if (!m.phone_number.empty()) content += "To=" + queue::OneLine(m.phone_number) + "/TYPE=PLMN\r\n";
  if (!m.modem_name.empty()) content += "ModemName=" + queue::OneLine(m.modem_name) + "\r\n";
  content += "Notification=" + HexEncode(*pdu) + "\r\n";
  content += "ContentLocation=" + queue::OneLine(location) + "\r\n";
  Status error;
  std::string dir = MmsWaitingDir(m.modem_name);
  std::string path = queue::CreateWorkFile(dir, "Q", content, &error);
  if (path.empty()) {
    core::DebugLinef(kSource, "Unable to create MMS notification file: %s",
                     error.message().c_str());
    return false;
  }
  MMSNotificationAdd(m.modem_name.c_str(), location.c_str());
  if (g_starter) g_starter(dir);
  return true;
}

}  // namespace kel::inbound
