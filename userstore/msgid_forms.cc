#include "userstore/msgid_forms.h"

#include <cstdint>
#include <optional>

#include "platform/text.h"
#include "userstore/internal.h"
#include "userstore/userstore.h"

namespace userstore::msgid {

namespace {

// The value of `digits` in `base` (10 or 16); nullopt when a character is
// not a digit of that base or the value does not fit 64 bits.
std::optional<uint64_t> ValueIn(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d = kel::HexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    if (value > (UINT64_MAX - static_cast<unsigned>(d)) / base) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
  }
  return value;
}

}  // namespace

std::vector<std::string> NumericAliases(std::string_view id) {
  std::vector<std::string> aliases;
  for (unsigned base : {16u, 10u}) {
    std::optional<uint64_t> value = ValueIn(id, base);
    if (!value) continue;
    std::string alias = "#" + std::to_string(*value);
    if (aliases.empty() || aliases.front() != alias) aliases.push_back(alias);
  }
  return aliases;
}

bool NumericMatching(std::string_view connection) {
  return kel::EqualsNoCase(kel::TrimBlanks(IniGet(IniFile::kMain, connection, "ReceiptIdMatch")),
                           "Auto");
}

}  // namespace userstore::msgid
