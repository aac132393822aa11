/*
 * Turns a WAP push carrying an MMS notification into a queued [MMSINQ] work file. NotificationPdu
 * hex-decodes the message data, checks the push PDU type and content type, and returns the MMS
 * body after the push headers. HandleWapPush then finds the Message-type and Content-location
 * headers with FindHeader and drops a location already known for the connection. Otherwise it
 * writes the file into the connection's waiting directory and records the location. True means
 * written or duplicate; false means not handled as a notification.
 */
#include "service/inbound/wap_push.h"

#include <optional>
#include <string>

#include "charset/septets.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/queue/queue.h"
#include "userstore/userstore.h"

namespace kel::inbound {

namespace {

constexpr const char* kSource = "ThreadProcessInboundSMS";
// Caps the decoding at 16384 hex characters of the message data.
constexpr size_t kMaxPushOctets = 8192;
constexpr std::string_view kMmsType = "application/vnd.wap.mms-message";
constexpr uint8_t kMmsTypeCode = 0x3E;
constexpr uint8_t kMessageType = 0x8C;
constexpr uint8_t kContentLocation = 0x83;
constexpr uint8_t kNotificationInd = 0x82;

using Octets = std::string_view;

uint8_t At(Octets o, size_t i) { return static_cast<uint8_t>(o[i]); }

// Text up to NUL from `i`; *next after the NUL.
std::string TextAt(Octets o, size_t i, size_t* next) {
  // Without a NUL the text runs to the end and *next becomes size + 1, past the data.
  size_t end = o.find('\0', i);
  if (end == Octets::npos) end = o.size();
  *next = end + 1;
  return std::string(o.substr(i, end - i));
}

// Reads a uintvar; false when it runs off the end.
bool UintVar(Octets o, size_t* i, uint32_t* value) {
  *value = 0;
  // At most five octets; each gives 7 bits, and a clear high bit ends the value, so 0x81 0x00
  // reads as 128.
  for (int n = 0; n < 5 && *i < o.size(); ++n) {
    uint8_t b = At(o, (*i)++);
    *value = (*value << 7) | (b & 0x7F);
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Skips one header value; false when it runs off the end.
bool SkipValue(Octets o, size_t* i) {
  if (*i >= o.size()) return false;
  uint8_t b = At(o, *i);
  // From 0x80 up the value is a one-octet short integer, from 32 to 127 it is text up to NUL, and
  // below 32 it is a length (31: a uintvar length follows).
  if (b >= 0x80) {
    ++*i;
    return true;
  }
  if (b >= 32) {
    size_t next;
    TextAt(o, *i, &next);
    *i = next;
    return *i <= o.size() + 1;
  }
  uint32_t len = b;
  ++*i;
  if (b == 31 && !UintVar(o, i, &len)) return false;
  // A length longer than the octets left ends the walk instead of jumping past the data.
  if (len > o.size() - std::min(*i, o.size())) return false;
  *i += len;
  return true;
}

// The content type of a push at `i`.
std::string ContentType(Octets o, size_t i) {
  // A length-prefixed value is read from its first octet after the length. Code 0x3E maps to the
  // MMS content type name, and other codes are returned as "0x" plus their hex.
  if (i >= o.size()) return {};
  uint8_t b = At(o, i);
  if (b < 32) {
    ++i;
    uint32_t len = b;
    if (b == 31 && !UintVar(o, &i, &len)) return {};
    if (i >= o.size()) return {};
    b = At(o, i);
  }
  if (b >= 0x80)
    return (b & 0x7F) == kMmsTypeCode ? std::string(kMmsType) : "0x" + HexEncode(o.substr(i, 1));
  size_t next;
  return TextAt(o, i, &next);
}

// Offset of the value of MMS header `code`, or nullopt.
std::optional<size_t> FindHeader(Octets body, uint8_t code) {
  // Returns the offset just after the matching field code, where its value starts.
  size_t i = 0;
  while (i < body.size()) {
    uint8_t field = At(body, i++);
    if (field == code) return i;
    if (field < 0x80) return std::nullopt;  // not a well-known header: stop
    if (!SkipValue(body, &i)) return std::nullopt;
  }
  return std::nullopt;
}

// Replaces ':', '/', '\', '*' and '?' with '-', so "a/b" becomes "a-b", and prefixes "_" to "." or
// ".." so the name cannot point at the current or parent directory.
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
  // Octet 1 must be the WSP push PDU type 6; octet 0 is not checked.
  if (o.size() < 3 || At(o, 1) != 6) {
    core::DebugLine(kSource, "WAP Push header is missing");
    return std::nullopt;
  }
  // The push headers' length is read as a single octet at offset 2.
  size_t headers = At(o, 2);
  // At least one body octet must follow the headers; for example, a headers length of 10 needs
  // more than 13 octets.
  if (headers + 3 >= o.size()) {
    core::DebugLine(kSource, "WAP Push data missing");
    return std::nullopt;
  }
  // The content type opens the headers at offset 3.
  std::string type = ContentType(o, 3);
  if (!EqualsNoCase(type, kMmsType)) {
    core::DebugLinef(kSource, "Content type not processed:  %s", type.c_str());
    return std::nullopt;
  }
  core::DebugLine(kSource, "Processing MMS message");
  return o.substr(3 + headers);
}

}  // namespace

// With no connection, or when its directory cannot be created, files go into the shared MMSINQ/
// directory.
std::string MmsWaitingDir(std::string_view connection) {
  std::string base = core::PrivateDataDir() + "MMSINQ/";
  if (connection.empty()) return base;
  std::string dir = base + SafeDirName(connection) + "/";
  return fs::MakeDirs(dir).ok() ? dir : base;
}

bool HandleWapPush(const queue::SmsMessage& m) {
  std::optional<std::string> pdu = NotificationPdu(m);
  if (!pdu) return false;
  std::optional<size_t> type_at = FindHeader(*pdu, kMessageType);
  // A Message-type code that is the PDU's last octet has no value and is treated as missing.
  if (!type_at || *type_at >= pdu->size()) {
    core::DebugLine(kSource, "MMS Message-type header missing");
    return false;
  }
  uint8_t type = At(*pdu, *type_at);
  if (type != kNotificationInd) {
    core::DebugLinef(kSource, "MMS Message-type %u invalid, should be m-notification-ind", type);
    return false;
  }
  std::optional<size_t> at = FindHeader(*pdu, kContentLocation);
  if (!at) {
    core::DebugLine(kSource, "MMS Content-location header missing");
    return false;
  }
  // The location must start with a text octet from 32 to 127.
  if (*at >= pdu->size() || At(*pdu, *at) < 32 || At(*pdu, *at) > 127) {
    core::DebugLine(kSource, "MMS Content-location is invalid");
    return false;
  }
  size_t next;
  std::string location = TextAt(*pdu, *at, &next);
  core::DebugLinef(kSource, "MMS Content-location: %s", location.c_str());
  // A duplicate is reported as handled, so no new file is written for it.
  if (MMSNotificationExist(m.modem_name.c_str(), location.c_str())) {
    core::DebugLine(kSource, "MMS Notification is a duplicate, discarding...");
    core::DebugLine(kSource, location);
    return true;
  }
  std::string content = "[MMSINQ]\r\n";
  if (!m.phone_number.empty()) content += "To=" + queue::OneLine(m.phone_number) + "/TYPE=PLMN\r\n";
  if (!m.modem_name.empty()) content += "ModemName=" + queue::OneLine(m.modem_name) + "\r\n";
  // The whole MMS body is stored in hex, not only the location.
  content += "Notification=" + HexEncode(*pdu) + "\r\n";
  content += "ContentLocation=" + queue::OneLine(location) + "\r\n";
  Status error;
  std::string path = queue::CreateWorkFile(MmsWaitingDir(m.modem_name), "Q", content, &error);
  if (path.empty()) {
    core::DebugLinef(kSource, "Unable to create MMS notification file: %s",
                     error.message().c_str());
    return false;
  }
  // The location is recorded only after the file exists, so a failed write leaves a later copy of
  // the push free to be tried again.
  MMSNotificationAdd(m.modem_name.c_str(), location.c_str());
  return true;
}

}  // namespace kel::inbound
