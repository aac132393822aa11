// The forced sender of an account: a user whose record lists sender
// addresses may send only from one of them.
#pragma once

#include <string>
#include <string_view>

namespace kel::core {

// `sender` when the list (',' separated, blanks trimmed, case ignored) is
// empty or holds it; otherwise the list's first entry.
std::string ApplyForcedSender(std::string_view sender, std::string_view forced_list);

}  // namespace kel::core
