/*
 * Splits the PhoneNumber value into entries, expands the entries the caller's lookup knows as
 * distribution lists, and passes each resulting recipient through one check: dotted IPv4 addresses
 * are kept as written, a refused entry is skipped and only the first refusal text is kept, and the
 * rest are normalised to digits with their port taken out.
 */
#include "service/http/send/recipients.h"

#include "platform/text.h"

namespace kel::http {
namespace {

constexpr size_t kEntryMax = 100;
constexpr size_t kListLineMax = 250;

}  // namespace

bool IsDottedIpv4(std::string_view text) {
  int dots = 0;
  int value = 0;
  int digits = 0;
  int first = -1;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      if (first < 0) first = value;
      ++dots;
      value = digits = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0 && first > 0;
}

std::string NormaliseRecipient(std::string_view text, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    // Example: "+49 (30) 123:5000" gives "+4930123" and port 5000, unless an earlier recipient
    // already set a port.
    if (*port == 0) *port = static_cast<uint16_t>(ParseLeadingUInt(text.substr(colon + 1)));
    text = text.substr(0, colon);
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= '0' && c <= '9') || (c == '+' && i == 0)) out.push_back(c);
  }
  return out;
}

std::string RecipientFailure(std::string_view entry) {
  if (IsDottedIpv4(entry)) return "";
  // Without a ':', rfind returns npos and the whole entry is checked.
  std::string_view number = entry.substr(0, entry.rfind(':'));
  std::string quoted(entry);
  for (char c : number)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      return "Invalid format for telephone number. " + quoted +
             " is neither a number nor a distribution list.";
  size_t digits = 0;
  for (char c : number)
    if (c >= '0' && c <= '9') ++digits;
  if (digits > kAddressDigitsMax)
    return "Invalid format for telephone number. " + quoted + " has " + std::to_string(digits) +
           " digits; a number has at most " + std::to_string(kAddressDigitsMax) + ".";
  return "";
}

std::vector<std::string> ListMembers(std::string_view content) {
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  std::vector<std::string> members;
  for (std::string_view line : Split(content, "\n")) {
    line = CutTo(line, kListLineMax);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = line.substr(0, line.find(' '));
    line = TrimBlanks(line);
    if (!line.empty()) members.emplace_back(line);
  }
  return members;
}

RecipientList ParseRecipients(std::string_view value, const ListLookup& lookup) {
  RecipientList list;
  auto add = [&](std::string_view raw) {
    if (IsDottedIpv4(raw)) {
      list.recipients.emplace_back(raw);
      return;
    }
    if (std::string failure = RecipientFailure(raw); !failure.empty()) {
      if (list.refused.empty()) list.refused = std::move(failure);
      return;
    }
    std::string normalised = NormaliseRecipient(raw, &list.dest_port);
    if (!normalised.empty()) list.recipients.push_back(std::move(normalised));
  };
  size_t at = 0;
  while (at < value.size()) {
    size_t end = at;
    // Bytes of code 32 or below end an entry like ',' and ';'; the unsigned cast keeps bytes from
    // 128 up inside the entry.
    while (end < value.size() && value[end] != ',' && value[end] != ';' &&
           static_cast<unsigned char>(value[end]) > 32)
      ++end;
    std::string_view entry = TrimRightControl(CutTo(value.substr(at, end - at), kEntryMax));
    at = end + 1;
    if (entry.empty()) continue;
    // List members go straight to add and are not looked up again, so lists do not nest.
    std::optional<std::vector<std::string>> members = lookup ? lookup(entry) : std::nullopt;
    if (members) {
      for (const std::string& m : *members) add(m);
    } else {
      add(entry);
    }
  }
  return list;
}

}  // namespace kel::http
