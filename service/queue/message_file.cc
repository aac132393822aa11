/*
 * Reads and writes queued message files: text with a header line, key=value lines, and an optional
 * error-detail section. FindSection locates a header; ReadSection then matches each key against a
 * table, ignoring case, and Apply stores the value through the entry's member pointer under the
 * entry's rule. Loading reads at most kMaxLoadBytes, from a descriptor or from a claimed file's
 * preloaded text. A failed read yields a message marked with the load-error number and route.
 * MessageFileBuilder writes the header and then fields from the same table, escaping Data so that
 * Unescape recovers it.
 */
#include "service/queue/message_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/text.h"
#include "service/core/connection_names.h"
#include "service/core/log.h"

namespace kel::queue {
namespace {

using M = SmsMessage;

// Text builds an entry for a string field cut to `limit` characters. FlagKey builds one whose
// "yes" value ORs `flag` into option_flags.
constexpr MessageKey Text(std::string_view name, size_t limit, std::string M::*field) {
  return {.name = name, .rule = KeyRule::kText, .limit = limit, .text = field};
}
constexpr MessageKey FlagKey(std::string_view name, uint32_t flag) {
  return {.name = name, .rule = KeyRule::kFlag, .flag = flag};
}

// Fields writes keys in this order; only Data uses the escaped kData rule.
constexpr MessageKey kMessageKeyTable[] = {
    Text("PhoneNumber", 149, &M::phone_number),
    Text("Sender", 149, &M::sender),
    {.name = "Data", .rule = KeyRule::kData, .limit = kDataLimit, .text = &M::data},
    {.name = "Binary", .rule = KeyRule::kBool, .boolean = &M::binary},
    Text("UDH", 499, &M::udh),
    {.name = "PID", .rule = KeyRule::kHex8, .octet = &M::pid},
    {.name = "DCS", .rule = KeyRule::kHex8, .octet = &M::dcs},
    Text("SMSCRoute", 99, &M::smsc_route),
    Text("ModemName", 149, &M::modem_name),
    Text("SubmitUser", 249, &M::submit_user),
    Text("SubmittedBy", 499, &M::submitted_by),
    Text("ServiceType", 99, &M::service_type),
    Text("SMPPOptions", 499, &M::smpp_options),
    Text("Validity", 49, &M::validity),
    Text("BillingInfo", 49, &M::billing_info),
    Text("ReceivedSMSC", 49, &M::received_smsc),
    Text("RouteToLocalUser", 99, &M::route_to_local_user),
    Text("ReceiptMessageId", 149, &M::receipt_message_id),
    Text("MessageId", 149, &M::message_id),
    FlagKey("ReplyRequested", kFlagReplyRequested),
    FlagKey("ReceiptRequested", kFlagReceiptRequested),
    FlagKey("ReceiptDelivered", kFlagReceiptDelivered),
    FlagKey("ReceiptIntransit", kFlagReceiptIntransit),
    FlagKey("ReceiptFailed", kFlagReceiptFailed),
    FlagKey("NonDelReceiptRequested", kFlagNonDelReceiptRequested),
    {.name = "UTF8", .rule = KeyRule::kIgnored},
};

// These keys are read only after the error-detail header, and Fields never writes them.
constexpr MessageKey kErrorDetailKeyTable[] = {
    {.name = "RetryCount", .rule = KeyRule::kDecimal, .number = &M::retry_count},
    {.name = "LastRetryTime", .rule = KeyRule::kTime, .time = &M::last_retry_time},
    Text("LastErrorInfo", 499, &M::last_error_info),
    {.name = "FirstAttemptTime", .rule = KeyRule::kTime, .time = &M::first_attempt_time},
};

// Iterates the lines of a text: CR, LF or both end a line; leading
// characters of code 0 to 32 are skipped; blank lines are not returned.
class LineReader {
 public:
  explicit LineReader(std::string_view text, size_t from = 0) : text_(text), pos_(from) {}

  // *start is the offset of the line's first non-blank character.
  bool Next(std::string_view* line, size_t* start = nullptr) {
    while (pos_ < text_.size()) {
      while (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) <= 32) ++pos_;
      if (pos_ >= text_.size()) break;
      size_t begin = pos_;
      while (pos_ < text_.size() && text_[pos_] != '\r' && text_[pos_] != '\n') ++pos_;
      *line = text_.substr(begin, pos_ - begin);
      if (start) *start = begin;
      return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t pos_;
};

// The "Data" escapes: "\r" is CR, "\n" is LF, and "\\" is one backslash
// when it comes before 'r', 'n' or another backslash (only the writer puts
// it there); every other backslash is itself. Files written before the
// doubled form existed read exactly as they always did, except where they
// held "\\r", "\\n" or "\\\\".
std::string Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // For example, the file text a,\,\,r,b reads back as a,\,r,b: the doubled backslash yields one
  // backslash and the 'r' stays literal. A trailing lone backslash is kept as itself.
  for (size_t i = 0; i < value.size(); ++i) {
    char next = i + 1 < value.size() ? value[i + 1] : '\0';
    char after = i + 2 < value.size() ? value[i + 2] : '\0';
    if (value[i] != '\\') {
      out.push_back(value[i]);
    } else if (next == 'r' || next == 'n') {
      out.push_back(next == 'r' ? '\r' : '\n');
      ++i;
    } else if (next == '\\' && (after == 'r' || after == 'n' || after == '\\')) {
      out.push_back('\\');
      ++i;
    } else {
      out.push_back('\\');
    }
  }
  return out;
}

void Apply(const MessageKey& key, std::string_view value, SmsMessage* m) {
  switch (key.rule) {
    case KeyRule::kText:
      (m->*key.text).assign(CutTo(value, key.limit));
      break;
    case KeyRule::kData:
      // The cut happens before unescaping, so the limit counts characters as written in the file,
      // the same width DataThatFits measures.
      m->*key.text = Unescape(CutTo(value, key.limit));
      break;
    case KeyRule::kBool:
      m->*key.boolean = ParseBool(value);
      break;
    case KeyRule::kHex8:
      // Only the low 8 bits are kept; "1FF" gives 0xFF.
      m->*key.octet = static_cast<uint8_t>(ParseLeadingHex(value) & 0xFF);
      break;
    case KeyRule::kFlag:
      // Flags are only ever set, never cleared, so a "No" line leaves a bit set by an earlier
      // line.
      if (ParseBool(value)) m->option_flags |= key.flag;
      break;
    case KeyRule::kDecimal:
      m->*key.number = ParseLeadingUInt(value);
      break;
    case KeyRule::kTime:
      m->*key.time = MessageTime::Parse(value);
      break;
    case KeyRule::kIgnored:
      break;
  }
}

// Reads key lines after the header at `from` until a line that begins "[".
void ReadSection(std::string_view text, size_t from, std::span<const MessageKey> keys,
                 SmsMessage* m) {
  LineReader lines(text, from);
  std::string_view line;
  while (lines.Next(&line)) {
    // A '[' line ends the section; the next header is not consumed here.
    if (line.front() == '[') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    for (const MessageKey& key : keys) {
      // The first matching key wins; the length test skips the case-insensitive compare for names
      // of a different length.
      if (key.name.size() == name.size() && EqualsNoCase(key.name, name)) {
        std::string_view value = line.substr(eq + 1);
        Apply(key, value, m);
        // Tests the uncut length, so a 150-character number is stored cut to 149 and flagged,
        // which UnusableReason reports.
        if (key.text == &M::phone_number) m->phone_number_too_long = value.size() > key.limit;
        break;
      }
    }
  }
}

// Offset just after the first line that begins, ignoring case, with `first`
// (or with `second` when that is not empty), or npos. *line_start receives
// the offset of that line's first non-blank character.
size_t FindSection(std::string_view text, std::string_view first, std::string_view second,
                   size_t* line_start = nullptr) {
  LineReader lines(text);
  std::string_view line;
  size_t start = 0;
  while (lines.Next(&line, &start)) {
    // Matches by prefix, so a header line may carry trailing text. The returned offset is the end
    // of that line, so reading starts on the next one.
    if (StartsWithNoCase(line, first) || (!second.empty() && StartsWithNoCase(line, second))) {
      if (line_start) *line_start = start;
      return start + line.size();
    }
  }
  return std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Returns true for an empty string; MessageTime::Parse checks the length first.
  return true;
}

int Digits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
  return v;
}

// The rest of the message stays default (kind kNone); only these two fields mark the failure.
SmsMessage LoadFailed(const char* what, int err) {
  core::DebugLinef("LoadSMSMessage", "Error %u from %s", static_cast<unsigned>(err), what);
  SmsMessage m;
  m.phone_number = kLoadErrorNumber;
  m.smsc_route = kLoadErrorRoute;
  return m;
}

SmsMessage LoadFromText(std::string_view text) {
  SmsMessage m = ParseMessage(text.substr(0, kMaxLoadBytes));
  // ParseMessage has already set route_name to modem_name; the connection's configured RouteName
  // replaces it only when that is not empty.
  if (!m.modem_name.empty()) {
    std::string route = core::ConnectionKey(m.modem_name, "RouteName", "", 99);
    if (!route.empty()) m.route_name = std::move(route);
  }
  return m;
}

SmsMessage LoadOfSize(int fd, off_t size) {
  size_t want = static_cast<size_t>(std::min<off_t>(size, kMaxLoadBytes));
  std::string text(want, '\0');
  size_t got = 0;
  while (got < want) {
    // pread reads at an explicit offset and leaves the descriptor's file position untouched; an
    // EINTR retries the same read.
    ssize_t n = ::pread(fd, text.data() + got, want - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LoadFailed("ReadFile", errno);
    }
    if (n == 0) break;  // shrank meanwhile; parse what is there
    got += static_cast<size_t>(n);
  }
  text.resize(std::min(got, kMaxLoadBytes));
  return LoadFromText(text);
}

}  // namespace

// ---- MessageTime --------------------------------------------------------------

MessageTime MessageTime::Parse(std::string_view text) {
  // With fewer than 14 leading digits, a fixed default time is returned. Characters after the 14
  // digits are ignored, and field values are not range-checked.
  if (text.size() < 14 || !AllDigits(text.substr(0, 14))) return {2000, 1, 1, 0, 0, 0};
  return {Digits(text, 0, 4), Digits(text, 4, 2),  Digits(text, 6, 2),
          Digits(text, 8, 2), Digits(text, 10, 2), Digits(text, 12, 2)};
}

int64_t MessageTime::ToUnix() const { return FromLocal(year, month, day, hour, minute, second); }

// ---- Tables -------------------------------------------------------------------

std::span<const MessageKey> MessageKeys() { return kMessageKeyTable; }
std::span<const MessageKey> ErrorDetailKeys() { return kErrorDetailKeyTable; }

// ---- Reading ------------------------------------------------------------------

SmsMessage ParseMessage(std::string_view text) {
  SmsMessage m;
  // Editors on other systems put a byte-order mark before "[SMS]".
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t header_start = 0;
  size_t body = FindSection(text, kOutboundHeader, kInboundHeader, &header_start);
  if (body != std::string_view::npos) {
    // The kind comes from whichever of the two headers prefixes the matched line.
    m.kind = StartsWithNoCase(text.substr(header_start), kInboundHeader) ? MessageKind::kInbound
                                                                         : MessageKind::kOutbound;
    ReadSection(text, body, kMessageKeyTable, &m);
    m.route_name = m.modem_name;
  }
  // The detail section is searched from the start of the text, independently of the main section,
  // and uses its own key table.
  size_t detail = FindSection(text, kErrorDetailHeader, {});
  if (detail != std::string_view::npos) ReadSection(text, detail, kErrorDetailKeyTable, &m);
  return m;
}

SmsMessage LoadSMSMessage(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return LoadFailed("GetFileSize", errno);
  return LoadOfSize(fd, st.st_size);
}

SmsMessage LoadSMSMessage(const fs::ClaimedFile& file) {
  if (const std::string* text = file.preloaded()) return LoadFromText(*text);
  return LoadOfSize(file.fd(), file.size_at_claim());
}

std::string UnusableReason(const SmsMessage& m) {
  // Checks run in order, so a file with no header is reported as such even if it names no
  // recipient.
  if (m.kind == MessageKind::kNone) return "no [SMS] header line (empty or not a message file)";
  if (m.phone_number_too_long) return "recipient longer than 149 characters";
  if (m.phone_number.empty()) return "no recipient (PhoneNumber)";
  return "";
}

size_t ErrorDetailOffset(std::string_view text) {
  size_t start = 0;
  // Returns where the detail header line starts, or text.size() when there is none, so the text
  // before that offset is everything except the detail section.
  if (FindSection(text, kErrorDetailHeader, {}, &start) == std::string_view::npos)
    return text.size();
  return start;
}

// ---- Writing ------------------------------------------------------------------

std::string OneLine(std::string_view value) {
  std::string out(value);
  // CR, LF and NUL become spaces so that a value cannot end its line early.
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

MessageFileBuilder::MessageFileBuilder(MessageKind kind) {
  text_.reserve(256);
  text_.append(kind == MessageKind::kInbound ? kInboundHeader : kOutboundHeader).append("\r\n");
}

MessageFileBuilder& MessageFileBuilder::Line(std::string_view key, std::string_view value) {
  text_.append(key).push_back('=');
  size_t at = text_.size();
  text_.append(value);
  for (size_t i = at; i < text_.size(); ++i)
    if (text_[i] == '\r' || text_[i] == '\n' || text_[i] == '\0') text_[i] = ' ';
  text_.append("\r\n");
  return *this;
}

namespace {

// A backslash before these is doubled in "Data=", or it would start an escape.
bool StartsEscape(char next) {
  // CR and LF count because Data writes them as backslash-r and backslash-n. For a backslash
  // followed by LF, the file holds \,\,\,n, which reads back correctly; without the doubling,
  // \,\,n would read as a backslash and a plain 'n'.
  return next == 'r' || next == 'n' || next == '\\' || next == '\r' || next == '\n';
}

}  // namespace

std::string_view DataThatFits(std::string_view data, bool binary) {
  size_t width = 0;
  size_t end = 0;
  for (; end < data.size(); ++end) {
    char c = data[end];
    char next = end + 1 < data.size() ? data[end + 1] : '\0';
    // Each character is measured as Data writes it: CR, LF and an escape-starting backslash take
    // 2. The loop stops before the first character that would exceed kDataLimit.
    size_t w = (c == '\r' || c == '\n' || (c == '\\' && StartsEscape(next))) ? 2 : 1;
    if (width + w > kDataLimit) break;
    width += w;
  }
  if (end == data.size()) return data;
  // Binary data is cut to an even number of characters.
  if (binary) return data.substr(0, end & ~size_t{1});
  while (end > 0 && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) --end;
  return data.substr(0, end);
}

MessageFileBuilder& MessageFileBuilder::Data(std::string_view text) {
  text_.append("Data=");
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\r') {
      text_.append("\\r");
    } else if (c == '\n') {
      text_.append("\\n");
    } else if (c == '\\' && StartsEscape(next)) {
      text_.append("\\\\");  // would otherwise start an escape: doubled
    } else {
      text_.push_back(c == '\0' ? ' ' : c);
    }
  }
  text_.append("\r\n");
  return *this;
}

MessageFileBuilder& MessageFileBuilder::Hex8(std::string_view key, uint8_t value) {
  char hex[4];
  // Two uppercase hex digits: 10 gives "0A". A buffer of 4 holds both digits and the terminator.
  snprintf(hex, sizeof hex, "%02X", value);
  return Line(key, hex);
}

MessageFileBuilder& MessageFileBuilder::Flag(std::string_view key, bool set) {
  // A clear flag writes nothing; the reader leaves absent flags unset.
  return set ? Line(key, "Yes") : *this;
}

MessageFileBuilder& MessageFileBuilder::Fields(const SmsMessage& m) {
  for (const MessageKey& key : kMessageKeyTable) {
    switch (key.rule) {
      case KeyRule::kText:
        // Empty text fields are left out, while kBool and kHex8 keys are always written.
        if (!(m.*key.text).empty()) Line(key.name, m.*key.text);
        break;
      case KeyRule::kData:
        if (!(m.*key.text).empty()) Data(m.*key.text);
        break;
      case KeyRule::kBool:
        Line(key.name, m.*key.boolean ? "1" : "0");
        break;
      case KeyRule::kHex8:
        Hex8(key.name, m.*key.octet);
        break;
      case KeyRule::kFlag:
        // Written only when every bit of key.flag is set.
        Flag(key.name, (m.option_flags & key.flag) == key.flag);
        break;
      case KeyRule::kDecimal:
      case KeyRule::kTime:
      case KeyRule::kIgnored:
        break;
    }
  }
  return *this;
}

}  // namespace kel::queue
