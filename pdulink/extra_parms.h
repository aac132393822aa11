// extraParms: the "; "-separated key=value text that travels with submitted
// and received messages ("ServiceType=WAP; SMPPOption_billing=12; ...").
//
// A value ends at the next ";". Values that come from a peer are cleaned
// with CleanExtraParmValue() before they are added, so a peer can never
// smuggle in an item of its own (a "; RouteToLocalUser=..." inside an
// option value) or a line break into the message files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::smpp {

// Longest extraParms text a received message carries.
inline constexpr size_t kMaxExtraParms = 250;
inline constexpr std::string_view kExtraParmSeparator = "; ";
inline constexpr std::string_view kOptionItemPrefix = "SMPPOption_";

// Appends one "key=value" item, separated by "; ". An item that would make
// the text longer than max_chars is left out whole (a cut item would carry a
// wrong value); returns whether it was added.
bool AppendExtraParm(std::string* extra, std::string_view item, size_t max_chars = kMaxExtraParms);

// The value with ';' and control characters (CR, LF, ...) replaced by blanks.
std::string CleanExtraParmValue(std::string_view value);

struct ExtraParm {
  std::string_view key;
  std::string_view value;
};

// Items in order; blanks around keys and values are trimmed; pieces without
// "=" are skipped.
std::vector<ExtraParm> SplitExtraParms(std::string_view extra);

// Value of the first item whose key equals `key` (ignoring case).
std::optional<std::string_view> FindExtraParm(std::string_view extra, std::string_view key);

}  // namespace kel::smpp
