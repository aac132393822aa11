#include "service/inbound/extra_items.h"

#include "platform/text.h"

namespace kel::inbound {

namespace {

constexpr std::string_view kOptionPrefix = "SMPPOption_";
constexpr size_t kMaxOptionPart = 99;
constexpr size_t kMaxOptionsText = 499;

}  // namespace

std::vector<ExtraItem> SplitExtraItems(std::string_view extra) {
  std::vector<ExtraItem> items;
  for (std::string_view piece : Split(extra, ";")) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = TrimBlanks(piece.substr(0, eq));
    std::string_view value = piece.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (!name.empty()) items.push_back({name, value});
  }
  return items;
}

std::string ExtraValue(std::string_view extra, std::string_view name, size_t max_chars) {
  for (const ExtraItem& item : SplitExtraItems(extra))
    if (EqualsNoCase(item.name, name)) return std::string(CutTo(item.value, max_chars));
  return {};
}

std::string KnownSmppOptions(std::string_view extra, bool (*known)(std::string_view name)) {
  std::string out;
  for (const ExtraItem& item : SplitExtraItems(extra)) {
    if (!StartsWithNoCase(item.name, kOptionPrefix)) continue;
    std::string_view name = CutTo(item.name.substr(kOptionPrefix.size()), kMaxOptionPart);
    if (name.empty() || !known(name)) continue;
    std::string piece = std::string(kOptionPrefix) + std::string(name) + "=" +
                        std::string(CutTo(item.value, kMaxOptionPart));
    size_t added = piece.size() + (out.empty() ? 0 : 2);
    if (out.size() + added > kMaxOptionsText) break;
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

}  // namespace kel::inbound
