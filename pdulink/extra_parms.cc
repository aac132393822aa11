/*
 * Builds, cleans and reads the extraParms text: AppendExtraParm checks the length cap before it
 * writes anything, CleanExtraParmValue blanks peer characters that could end an item or a line,
 * and the split and lookup functions pass the parsing to the platform's item parser.
 */
#include "pdulink/extra_parms.h"

#include "platform/text.h"

namespace kel::smpp {

bool AppendExtraParm(std::string* extra, std::string_view item, size_t max_chars) {
  size_t separator = extra->empty() ? 0 : kExtraParmSeparator.size();
  // The separator counts only when text is already there: with 245 characters in extra, a
  // 4-character item needs 245 + 2 + 4 = 251 > 250, so it is refused and extra stays unchanged.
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
  for (const kel::ExtraItem& item : kel::SplitExtraItems(extra))
    items.push_back({item.name, item.value});
  return items;
}

std::optional<std::string_view> FindExtraParm(std::string_view extra, std::string_view key) {
  return kel::FindExtraItem(extra, key);
}

}  // namespace kel::smpp
