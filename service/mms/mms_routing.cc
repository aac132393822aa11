/*
 * Delivers a retrieved MMS to the target named by a connection's "MMSRouting" key.
 * ResolveMmsRouting turns the setting into a target, checking a local user's web options or that a
 * VASP folder has a protocol. EmbeddedSenderDestination may replace that target with an address
 * taken from the Subject. DeliverInboundMMS then posts to the local MMSC, as a send request built
 * by SendRequestHeaders, for an address with '@', and queues anything else for that VASP with a
 * .ini giving the recipient, sender and message id. MMSC settings are read from the userstore's
 * [MMSC] section on each call.
 */
#include "service/mms/mms_routing.h"

#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"
#include "service/core/log.h"
#include "service/core/paths.h"
#include "service/core/settings.h"
#include "service/mms/mms_header_text.h"
#include "service/mms/mms_pdu.h"
#include "service/outbound/response_reader.h"
#include "service/outbound/retrieve.h"
#include "service/queue/queue.h"
#include "userstore/userstore.h"

namespace kel::inbound {

namespace {

using mms::Octets;

constexpr size_t kMaxSendHeaders = 2048;
constexpr int kMmscAnswerS = 1800;
constexpr int kConnectMs = 120 * 1000;

std::string Mmsc(std::string_view key, std::string_view def = "") {
  return userstore::IniGet(userstore::IniFile::kMmsc, "MMSC", key, def);
}

std::string MmscDomain() {
  std::string domain = Mmsc("DomainName");
  // The domain name is preferred; the host name, which defaults to "kelsms", stands in for it.
  return domain.empty() ? Mmsc("HostName", "kelsms") : domain;
}

bool SafeVaspName(std::string_view name) {
  // The name becomes a folder under VASPOUT/, so it must not be empty or contain path separators
  // or "..".
  return !name.empty() && name.find_first_of("/\\") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// [VASP] Protocol of VASPOUT/<name>/VASP.INI, "" when absent.
std::string VaspProtocol(std::string_view name) {
  if (!SafeVaspName(name)) return {};
  std::string text;
  if (!fs::ReadFile(core::ProgramDataDir() + "VASPOUT/" + std::string(name) + "/VASP.INI", &text)
           .ok())
    return {};
  bool in_section = false;
  for (std::string_view line : Split(text, "\n")) {
    line = TrimBlanks(line);
    if (!line.empty() && line.front() == '[') {
      // Each section header resets the state, so only keys inside [VASP] count.
      in_section = EqualsNoCase(line, "[VASP]");
      continue;
    }
    size_t eq = line.find('=');
    if (in_section && eq != std::string_view::npos &&
        EqualsNoCase(TrimBlanks(line.substr(0, eq)), "Protocol"))
      return std::string(TrimBlanks(line.substr(eq + 1)));
  }
  return {};
}

bool MayReceiveMms(std::string_view user) {
  SMSUserHandle handle = nullptr;
  // A user file that cannot be opened counts as not allowed.
  if (!SMSOpenUserFile(&handle, US_GENERIC_READ)) return false;
  SMSUserRecord record{};
  bool found = SMSFindUserRecord(handle, std::string(user).c_str(), &record) != 0;
  SMSCloseUserFile(handle);
  uint8_t o = record.WebOptions;
  // record is zero-initialised, and `found` must also hold, so a user that is not found is
  // rejected.
  return found && (o == US_WEBOPT_ALL || o == US_WEBOPT_SMS_MMS || o == US_WEBOPT_SMS_MMS_WAPMM);
}

// The whole field `code` of the first PDU that has it.
std::optional<Octets> FieldOf(uint8_t code, std::initializer_list<Octets> pdus) {
  for (Octets pdu : pdus)
    if (std::optional<mms::Field> f = mms::FindField(pdu, code))
      return pdu.substr(f->start, f->end - f->start);
  return std::nullopt;
}

std::string AddressOfFrom(Octets message) {
  std::optional<mms::Field> f = mms::FindField(message, mms::kFrom);
  if (!f) return {};
  size_t i = f->value, length;
  // The From value must be a value length of at least 2 whose first octet is 0x80; any other form
  // gives no address.
  if (!mms::ReadValueLength(message, &i, &length) || length < 2 || mms::At(message, i) != 0x80)
    return {};
  size_t k = 1;
  std::string charset, text;
  // k starts at 1 to skip that first octet, and the read is bounded to the slice of the value's
  // length.
  if (!mms::ReadEncodedText(message.substr(i, length), &k, &charset, &text)) return {};
  // Text in a character set other than UTF-8 is kept as "?charset?text".
  return charset.empty() || charset == "utf-8" ? text : "?" + charset + "?" + text;
}

std::string WithVaspType(std::string_view address, std::string_view destination) {
  size_t type = FindNoCase(address, "/TYPE=");
  // Example: "123/TYPE=PLMN" with destination "acme" gives "123/TYPE=VASP:acme"; without "/TYPE="
  // the whole address is kept.
  return std::string(address.substr(0, type)) + "/TYPE=VASP:" + std::string(destination);
}

bool RouteToVasp(std::string_view destination, std::string_view recipient, Octets notification,
                 Octets message) {
  constexpr const char* kSource = "RouteInboundMMSToVASP";
  core::DebugLinef(kSource, "Routing inbound MMS to VASP:  %s", std::string(destination).c_str());
  if (!SafeVaspName(destination)) return false;
  std::string dir = core::VaspQueueDir();
  Status error;
  // The message goes into a new work file first, and its .ini is written beside it afterwards.
  std::string path = queue::CreateWorkFile(dir, "mms", message, &error);
  if (path.empty()) {
    core::DebugLinef(kSource, "Unable to create VASP queue file: %s", error.message().c_str());
    return false;
  }
  std::optional<uint8_t> type = mms::ShortValue(message, mms::kMessageType);
  if (!type) type = mms::ShortValue(notification, mms::kMessageType);
  // A message type missing from both PDUs, or a delivery report, is treated as a report.
  bool report = !type || *type == mms::kDeliveryInd;
  std::string to = mms::TextValue(message, mms::kTo).value_or("");
  std::string recip, sender;
  // For a report, the queue recipient is the entry's recipient and the sender is the message's To.
  // Otherwise one address (the recipient, else To) serves both, and the sender is replaced by From
  // below.
  if (report && !recipient.empty()) {
    recip = WithVaspType(recipient, destination);
    sender = to;
  } else {
    std::string text = recipient.empty() ? to : std::string(recipient);
    recip = WithVaspType(text, destination);
    sender = text;
  }
  if (report) {
    // The sender's type suffix is dropped, and an address without '@' is marked as PLMN.
    sender = sender.substr(0, FindNoCase(sender, "/TYPE="));
    if (sender.find('@') == std::string::npos) sender += "/TYPE=PLMN";
  } else {
    sender = AddressOfFrom(message);
  }
  std::string ini = "[Recipients]\r\nRecip1=" + queue::OneLine(recip) + "\r\n[Routing]\r\n";
  if (!sender.empty()) ini += "SenderAddress=" + queue::OneLine(sender) + "\r\n";
  std::optional<std::string> id = mms::TextValue(message, mms::kMessageId);
  if (!id) id = mms::TextValue(notification, mms::kMessageId);
  if (id) ini += "MessageID=" + queue::OneLine(CutTo(*id, 499)) + "\r\n";
  // The .ini takes the work file's path with its last four characters replaced by ".ini".
  Status s = fs::ReplaceFile(path.substr(0, path.size() - 4) + ".ini", ini);
  if (!s.ok())
    core::DebugLinef(kSource, "Unable to write %s.ini: %s", path.c_str(), s.message().c_str());
  return s.ok();
}

bool RouteToEmail(std::string_view destination, Octets notification, Octets message) {
  constexpr const char* kSource = "RouteInboundMMSToEMail";
  core::DebugLinef(kSource, "Routing inbound MMS to e-mail address:  %s",
                   std::string(destination).c_str());
  std::string headers = SendRequestHeaders(destination, notification, message);
  std::optional<size_t> body_at = mms::BodyOffset(message);
  // An empty block means the message is not a retrieve-conf, so nothing is posted.
  if (headers.empty()) return false;
  Octets body = body_at ? message.substr(*body_at) : Octets();
  std::string address = Mmsc("IPAddress", "127.0.0.1");
  // A WebPort that reads as 0 (empty or not a number) falls back to 80.
  uint16_t port = static_cast<uint16_t>(ParseLeadingUInt(Mmsc("WebPort", "80")));
  if (port == 0) port = 80;
  outbound::UrlLink link;
  std::string error;
  if (!link.Connect(address, port, kConnectMs, &error)) {
    core::DebugLinef(kSource, "Unable to connect to %s:%u", address.c_str(), port);
    return false;
  }
  std::string request =
      "POST /localSystem=QZVK HTTP/1.0\r\n"
      "Content-type: application/vnd.wap.mms-message\r\n"
      "Content-length: " +
      std::to_string(headers.size() + body.size()) + "\r\n\r\n" + headers;
  request.append(body);
  outbound::ResponseReader reader(false, 64 * 1024);
  if (!link.SendAll(request) ||
      outbound::WaitForResponse(link, &reader, kMmscAnswerS, &error) == 0) {
    core::DebugLine(kSource, "Invalid response from MMSC");
    return false;
  }
  const std::string& answer = reader.message();
  size_t blank = answer.find(' ');
  // The status is the number after the first space of the answer's status line; an answer without
  // a space gives 0.
  unsigned status = blank == std::string::npos ? 0 : ParseLeadingUInt(answer.substr(blank + 1));
  // A status of 0 (unreadable) is accepted along with 200; any other number fails the delivery.
  if (status != 0 && status != 200) {
    core::DebugLinef(kSource, "Error code %u from MMSC", status);
    return false;
  }
  return true;
}

}  // namespace

std::string ResolveMmsRouting(std::string_view routing) {
  std::string target(routing);
  if (StartsWithNoCase(target, "localuser:")) {
    std::string user = target.substr(10);
    // A local user without MMS in the web options yields no target, so the message goes to MMS-IN
    // files.
    if (!MayReceiveMms(user)) return {};
    target = user + "@" + MmscDomain();
  }
  // A name without '@' must be a VASP folder whose VASP.INI gives a Protocol; otherwise there is
  // no target.
  if (target.find('@') == std::string::npos && VaspProtocol(target).empty()) return {};
  return target;
}

std::string EmbeddedSenderDestination(std::string_view message, std::string destination) {
  if (!ParseBool(Mmsc("EmbedSenderAddressEnabled"))) return destination;
  std::optional<mms::Field> f = mms::FindField(message, mms::kSubject);
  if (!f) return destination;
  size_t i = f->value;
  std::string charset, subject;
  // The read is bounded to the end of the Subject field, so it cannot run into the next field.
  if (!mms::ReadEncodedText(message.substr(0, f->end), &i, &charset, &subject)) return destination;
  core::DebugLine("CheckEmbedSenderAddress", subject);
  size_t at = subject.find("(FM:");
  if (at == std::string::npos) return destination;
  size_t k = at + 4;
  while (k < subject.size() && subject[k] == ' ') ++k;
  size_t end = k;
  // The address starts after "(FM:" and its spaces and runs to the first control octet, blank or
  // ')', for at most 149 characters. Example: "Hi (FM: bob)" gives "bob".
  while (end < subject.size() && end - k < 149 && static_cast<unsigned char>(subject[end]) > 32 &&
         subject[end] != ')')
    ++end;
  std::string address = subject.substr(k, end - k);
  if (address.empty()) return destination;
  if (address.find('@') == std::string::npos) {
    std::string domain = Mmsc("EmbedSenderDefaultDomain");
    if (domain.empty()) domain = Mmsc("DomainName");
    // Without either domain the bare name is returned, and DeliverInboundMMS then treats it as a
    // VASP name.
    if (!domain.empty()) address += "@" + domain;
  }
  return address;
}

std::string SendRequestHeaders(std::string_view destination, Octets notification, Octets message) {
  std::optional<uint8_t> type = mms::ShortValue(message, mms::kMessageType);
  if (!type) type = mms::ShortValue(notification, mms::kMessageType);
  // Only a retrieve-conf becomes a send request, typed by the message or, failing that, by the
  // notification.
  if (!type || *type != mms::kRetrieveConf) return {};
  // A Message-type field with the short value 0x80 opens the block.
  std::string block = "\x8C\x80";
  auto copy = [&](uint8_t code) {
    if (std::optional<Octets> f = FieldOf(code, {message, notification}))
      if (block.size() + f->size() <= kMaxSendHeaders) block.append(*f);
  };
  copy(mms::kTransactionId);
  copy(mms::kMmsVersion);
  // To is replaced by the destination as a text value with its NUL.
  std::string to = "\x97" + std::string(destination) + '\0';
  if (block.size() + to.size() <= kMaxSendHeaders) block += to;
  copy(mms::kFrom);
  // The remaining codes from 0x81 up to Transaction-id (0x98), in order. PlacedApart with
  // to_replaced true skips the fields already written and Content-Type, which must come last.
  // Codes above 0x98 are not copied.
  for (unsigned code = 0x81; code <= mms::kTransactionId; ++code)
    if (!mms::PlacedApart(static_cast<uint8_t>(code), true)) copy(static_cast<uint8_t>(code));
  // Content-Type is taken from the notification first, then from the message, and ends the header
  // block.
  if (std::optional<Octets> f = FieldOf(mms::kContentType, {notification, message}))
    if (block.size() + f->size() <= kMaxSendHeaders) block.append(*f);
  return block;
}

bool DeliverInboundMMS(std::string_view destination, std::string_view recipient,
                       std::string_view notification, std::string_view message) {
  // Any destination containing '@' goes to the MMSC as e-mail; every other destination is taken as
  // a VASP name.
  if (destination.find('@') != std::string_view::npos)
    return RouteToEmail(destination, notification, message);
  return RouteToVasp(destination, recipient, notification, message);
}

}  // namespace kel::inbound
