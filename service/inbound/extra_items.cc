/*
 * Pulls single values and the accepted SMPP option items out of a message's extra parameters,
 * cutting each option name and value to 99 characters and the joined option text to 499.
 */
#include "service/inbound/extra_items.h"

#include "platform/text.h"

namespace kel::inbound {

namespace {

constexpr std::string_view kOptionPrefix = "SMPPOption_";
constexpr size_t kMaxOptionPart = 99;
constexpr size_t kMaxOptionsText = 499;

}  // namespace

std::string ExtraValue(std::string_view extra, std::string_view name, size_t max_chars) {
  // A missing item gives "" rather than an error.
  return std::string(CutTo(FindExtraItem(extra, name).value_or(""), max_chars));
}

std::string KnownSmppOptions(std::string_view extra, bool (*known)(std::string_view name)) {
  std::string out;
  for (const ExtraItem& item : SplitExtraItems(extra)) {
    // The prefix is matched without regard to case but always written back as "SMPPOption_", and
    // the name is cut before `known` sees it.
    if (!StartsWithNoCase(item.name, kOptionPrefix)) continue;
    std::string_view name = CutTo(item.name.substr(kOptionPrefix.size()), kMaxOptionPart);
    if (name.empty() || !known(name)) continue;
    std::string piece = std::string(kOptionPrefix) + std::string(name) + "=" +
                        std::string(CutTo(item.value, kMaxOptionPart));
    size_t added = piece.size() + (out.empty() ? 0 : 2);
    // Stops at the first piece that does not fit, so later, shorter pieces are dropped too: with
    // 480 characters joined, a 20-character piece needs 22 and would reach 502.
    if (out.size() + added > kMaxOptionsText) break;
    if (!out.empty()) out += "; ";
    out += piece;
  }
  return out;
}

}  // namespace kel::inbound
