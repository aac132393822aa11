#include "service/core/forced_sender.h"

#include <vector>

#include "platform/text.h"

namespace kel::core {

std::string ApplyForcedSender(std::string_view sender, std::string_view forced_list) {
  if (forced_list.empty()) return std::string(sender);
  std::vector<std::string_view> entries = Split(forced_list, ",");
  for (std::string_view e : entries)
    if (EqualsNoCase(TrimBlanks(e), sender)) return std::string(sender);
  return std::string(TrimBlanks(entries.front()));
}

}  // namespace kel::core
