#include "pdulink/extra_parms.h"

#include "platform/text.h"

namespace kel::smpp {

bool AppendExtraParm(std::string* extra, std::string_view item, size_t max_chars) {
  size_t separator = extra->empty() ? 0 : kExtraParmSeparator.size();
  if (extra->size() + separator + item.size() > max_chars) return false;
  if (separator) extra->append(kExtraParmSeparator);
  extra->append(item);
  return true;
}

std::string CleanExtraParmValue(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == ';' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

std::vector<ExtraParm> SplitExtraParms(std::string_view extra) {
  std::vector<ExtraParm> items;
  for (std::string_view piece : kel::Split(extra, ";")) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = kel::TrimBlanks(piece.substr(0, eq));
    if (key.empty()) continue;
    items.push_back({key, kel::TrimBlanks(piece.substr(eq + 1))});
  }
  return items;
}

std::optional<std::string_view> FindExtraParm(std::string_view extra, std::string_view key) {
  for (const ExtraParm& item : SplitExtraParms(extra))
    if (kel::EqualsNoCase(item.key, key)) return item.value;
  return std::nullopt;
}

}  // namespace kel::smpp
