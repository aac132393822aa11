// Reading received messages and status reports out of the modem's storage.
#include <vector>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/connections/modem_session.h"
#include "service/core/log.h"
#include "service/core/threads.h"

namespace kel::connections {
namespace {

constexpr const char* kSource = "ThreadProcessModem";
// Wait passed to WaitOk and Command for listings and for the AT+CPMS=? query.
constexpr int kListWait = 60;
// Caps how many times the "does not support polling" line is logged.
constexpr uint32_t kMaxNoPollReports = 20;

struct ListedMessage {
  unsigned index = 0;
  std::string header;
  std::string body;
};

// The "+CMGL:" entries of a listing: each header line and the line after it.
std::vector<ListedMessage> ParseListing(const std::string& text) {
  std::vector<ListedMessage> out;
  std::vector<std::string> lines;
  size_t at = 0;
  // Splits at CR or LF and drops empty pieces, so CRLF pairs leave no blank lines.
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("+CMGL:", 0) != 0) continue;
    ListedMessage m;
    m.header = lines[i];
    // The index follows "+CMGL:" with at most one blank skipped: "+CMGL: 3,..." gives 3.
    m.index = ParseLeadingUInt(
        std::string_view(lines[i]).substr(6 + (lines[i].size() > 6 && lines[i][6] == ' ')));
    // The next line is the body unless it is another header or the final OK; a header without a
    // body is still returned, with an empty body.
    if (i + 1 < lines.size() && lines[i + 1].rfind("+CMGL:", 0) != 0 && lines[i + 1] != "OK") {
      m.body = lines[i + 1];
      ++i;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The third field of a text-mode "+CMGL:" header, its quotes removed.
std::string TextSender(const std::string& header) {
  size_t a = header.find(',');
  size_t b = a == std::string::npos ? a : header.find(',', a + 1);
  if (b == std::string::npos) return "";
  size_t c = header.find(',', b + 1);
  std::string field = header.substr(b + 1, c == std::string::npos ? c : c - b - 1);
  std::string out;
  // Quotes and blanks are removed anywhere in the field, not only at its ends.
  for (char ch : field)
    if (ch != '"' && ch != ' ') out.push_back(ch);
  return out;
}

}  // namespace

// Each entry is deleted with AT+CMGD only after it was stored, so a failed store leaves it for the
// next poll. refused is set when a non-OK answer contains ERROR, and the result is false if any
// store or delete failed.
bool ModemSession::ReadListing(const std::string& command, const std::string& storage,
                               bool* refused) {
  if (!port_.Write(command)) return false;
  std::string answer = port_.WaitOk(kListWait);
  if (!IsOk(answer)) {
    if (refused) *refused = answer.find("ERROR") != std::string::npos;
    return false;
  }
  bool ok = true;
  for (const ListedMessage& m : ParseListing(answer)) {
    core::DebugLinef(kSource, "Decoding received message index %u from message storage %s", m.index,
                     storage.c_str());
    bool stored;
    // PDU mode stores the body; text mode stores the header as a status report when it parses as
    // one, and otherwise the body as text from the header's third field.
    if (!text_mode_) {
      stored = StoreModemPdu(receiver_, m.body);
    } else if (std::optional<std::string_view> report =
                   TextListedReport(std::string_view(m.header).substr(6))) {
      stored = StoreModemTextReport(receiver_, *report);
    } else {
      stored = StoreModemText(receiver_, TextSender(m.header), m.body);
    }
    if (!stored) {
      ok = false;  // left in the modem for the next poll
      continue;
    }
    if (!port_.Command("AT+CMGD=" + std::to_string(m.index) + "\r", 30)) ok = false;
  }
  return ok;
}

bool ModemSession::PollStorage(const std::string& storage) {
  // An empty storage name skips AT+CPMS and lists whatever storage is current.
  if (!storage.empty() && !port_.Command("AT+CPMS=\"" + storage + "\"\r", 30)) return false;
  bool ok;
  if (text_mode_) {
    bool refused = false;
    // When the modem refuses "REC UNREAD" with ERROR, the listing is retried with "UREAD".
    ok = ReadListing("AT+CMGL=\"REC UNREAD\"\r", storage, &refused);
    if (refused) ok = ReadListing("AT+CMGL=\"UREAD\"\r", storage);
    if (ParseBool(s_.config.Connection(s_.name, "ProcessReadMessages", "Yes", 9)))
      ok = ReadListing("AT+CMGL=\"REC READ\"\r", storage) && ok;
    return ok;
  }
  // PDU-mode status 0 lists unread messages and 1 lists read ones.
  ok = ReadListing("AT+CMGL=0\r", storage);
  if (ParseBool(s_.config.Connection(s_.name, "ProcessReadMessages", "Yes", 9)))
    ok = ReadListing("AT+CMGL=1\r", storage) && ok;
  return ok;
}

bool ModemSession::Poll() {
  poll_due_ = false;
  last_poll_ = TickMs();
  const std::string& to = settings_.receive_to;
  // "Direct" in ReceiveTo turns polling off.
  if (EqualsNoCase(to, "Direct")) return true;
  std::string offered;
  (void)port_.Command("AT+CPMS=?\r", kListWait, &offered);
  bool has_me = offered.find("\"ME\"") != std::string::npos;
  bool has_sm = offered.find("\"SM\"") != std::string::npos;
  // An answer with no quote lists no storages; this is logged up to kMaxNoPollReports times and
  // counts as success unless the port is broken.
  if (offered.find('"') == std::string::npos) {
    if (no_poll_reports_ < kMaxNoPollReports) {
      ++no_poll_reports_;
      core::DebugLine(kSource, "Modem does not support polling for received messages");
    }
    return !port_.broken();
  }
  std::vector<std::string> passes;
  // An explicit ReceiveTo is polled alone; otherwise ME when offered and SM when not, and both
  // when both are offered.
  if (!to.empty()) {
    passes.push_back(to);
  } else {
    passes.push_back(has_me ? "ME" : "SM");
    if (has_me && has_sm) passes.push_back("SM");
  }
  bool ok = true;
  for (const std::string& storage : passes)
    if (!core::StopRequested()) ok = PollStorage(storage) && ok;
  return ok;
}

}  // namespace kel::connections
