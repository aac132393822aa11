// Reading the extra parameters of a received message: items "name=value"
// separated by ";". A value is the text after "=" and leading blanks, up to
// the next ";"; names compare ignoring case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kel::inbound {

struct ExtraItem {
  std::string_view name;
  std::string_view value;
};

std::vector<ExtraItem> SplitExtraItems(std::string_view extra);

// The value of the first item called `name`, cut at max_chars; "" when none.
std::string ExtraValue(std::string_view extra, std::string_view name, size_t max_chars = 99);

// "SMPPOption_<name>=<value>" items whose name `known` accepts, joined by
// "; " (names and values at most 99 characters, the whole at most 499).
std::string KnownSmppOptions(std::string_view extra, bool (*known)(std::string_view name));

}  // namespace kel::inbound
