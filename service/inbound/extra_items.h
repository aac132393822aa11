// Reading the extra parameters of a received message (items "name=value"
// separated by ";", read by kel::SplitExtraItems).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace kel::inbound {

using kel::ExtraItem;
using kel::SplitExtraItems;

// The value of the first item called `name`, cut at max_chars; "" when none.
std::string ExtraValue(std::string_view extra, std::string_view name, size_t max_chars = 99);

// "SMPPOption_<name>=<value>" items whose name `known` accepts, joined by
// "; " (names and values at most 99 characters, the whole at most 499).
std::string KnownSmppOptions(std::string_view extra, bool (*known)(std::string_view name));

}  // namespace kel::inbound
