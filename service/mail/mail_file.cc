/*
 * Turns a stored e-mail file into an SMTP envelope and the text sent after DATA. Lines splits the
 * file, and ParseMailFile treats everything before the first empty line as headers. It unfolds
 * each header with its continuation lines and passes it to the finish lambda. That lambda sends
 * To, Cc and Bcc values through AddressesOf and TakeEntry, and takes the sender from the first
 * usable From header. The same pass copies every line except Bcc headers into data with CR LF
 * endings.
 */
#include "service/mail/mail_file.h"

#include <algorithm>

#include "platform/text.h"

namespace kel::mail {
namespace {

// Splits at CR LF, a lone CR or a lone LF. A final line without a line
// ending is kept; a final line ending adds no empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    out.push_back(text.substr(start, i - start));
    // A CR directly followed by LF counts as one line ending, so "a\r\nb\n" gives "a", "b", while
    // "a\r\r" gives "a" and one empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

bool IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The header name of a line ("" when it has no colon).
std::string_view NameOf(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : TrimBlanks(line.substr(0, colon));
}

bool IsPlainAddress(std::string_view a) {
  size_t at = a.find('@');
  if (a.empty() || at == std::string_view::npos || at == 0 || at + 1 == a.size()) return false;
  return std::none_of(a.begin(), a.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u <= 32 || u == 127 || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' ||
           c == '(' || c == ')';
  });
}

// One list entry: the part in angle brackets when there is one.
void TakeEntry(std::string_view entry, std::vector<std::string>* out,
               std::vector<std::string>* rejected) {
  entry = TrimBlanks(entry);
  if (entry.empty()) return;
  // rfind takes the last '<', so in A <x> <y@z> the address read is y@z; a '<' with no later '>'
  // puts the whole entry in rejected.
  size_t open = entry.rfind('<');
  std::string_view address = entry;
  if (open != std::string_view::npos) {
    size_t close = entry.find('>', open);
    if (close == std::string_view::npos) {
      rejected->emplace_back(entry);
      return;
    }
    address = TrimBlanks(entry.substr(open + 1, close - open - 1));
  } else if (entry.back() == ':' && entry.find('@') == std::string_view::npos) {
    return;  // a group's name ("undisclosed-recipients:")
  }
  if (IsPlainAddress(address))
    out->emplace_back(address);
  else
    rejected->emplace_back(entry);
}

}  // namespace

std::vector<std::string> AddressesOf(std::string_view value, std::vector<std::string>* rejected) {
  std::vector<std::string> out;
  bool quoted = false;
  int angle = 0;
  size_t start = 0;
  // The loop runs one step past the end with a virtual ',' so the last entry is flushed, and at
  // that step it splits even inside an unclosed '<'. For example, "Doe, J" <j@x>, k@y gives the
  // entries "Doe, J" <j@x> and k@y, because the quoted comma is skipped.
  for (size_t i = 0; i <= value.size(); ++i) {
    char c = i < value.size() ? value[i] : ',';
    // Quotes toggle only outside angle brackets, so a '"' inside <...> does not start a quoted
    // run.
    if (c == '"' && angle == 0) quoted = !quoted;
    if (quoted && i < value.size()) continue;
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if ((c == ',' || c == ';') && (angle == 0 || i == value.size())) {
      TakeEntry(value.substr(start, i - start), &out, rejected);
      start = i + 1;
    }
  }
  return out;
}

MailEnvelope ParseMailFile(std::string_view file) {
  MailEnvelope env;
  std::vector<std::string_view> lines = Lines(file);
  // Without an empty line, every line is a header and there is no body.
  size_t body = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) {
      body = i;
      break;
    }
  }
  // Header lines with their continuations, unfolded for reading.
  bool dropping = false;
  std::string header;
  auto finish = [&env](std::string_view h) {
    std::string_view name = NameOf(h);
    // With no colon, find returns npos, npos + 1 wraps to 0 and the whole text becomes the value,
    // but the empty name then matches nothing.
    std::string_view value = h.substr(std::min(h.size(), h.find(':') + 1));
    if (EqualsNoCase(name, "To") || EqualsNoCase(name, "Cc") || EqualsNoCase(name, "Bcc")) {
      // Recipients are compared exactly, so an address repeated across To, Cc and Bcc is sent
      // once, but "A@x" and "a@x" are both kept.
      for (std::string& a : AddressesOf(value, &env.rejected))
        if (std::find(env.recipients.begin(), env.recipients.end(), a) == env.recipients.end())
          env.recipients.push_back(std::move(a));
    } else if (EqualsNoCase(name, "From") && env.sender.empty()) {
      // Only the first From header that yields an address sets the sender, and the rejected
      // entries of a From header are never reported.
      std::vector<std::string> ignored;
      std::vector<std::string> from = AddressesOf(value, &ignored);
      if (!from.empty()) env.sender = from.front();
    }
  };
  for (size_t i = 0; i < body; ++i) {
    std::string_view line = lines[i];
    if (!IsContinuation(line)) {
      if (!header.empty()) finish(header);
      header.assign(line);
      // The continuation lines of a Bcc header keep dropping set, so they leave the data along
      // with the header.
      dropping = EqualsNoCase(NameOf(line), "Bcc");
    } else {
      header.append(" ").append(TrimBlanks(line));
    }
    if (!dropping) env.data.append(line).append("\r\n");
  }
  if (!header.empty()) finish(header);
  // Copying starts at the empty separator line itself, so the data keeps the blank line between
  // headers and body.
  for (size_t i = body; i < lines.size(); ++i) env.data.append(lines[i]).append("\r\n");
  return env;
}

bool IsAlertMail(std::string_view file) {
  for (std::string_view line : Lines(file)) {
    if (line.empty()) return false;
    if (EqualsNoCase(NameOf(line), "X-MMSC-RCPT-TO")) return true;
  }
  return false;
}

}  // namespace kel::mail
