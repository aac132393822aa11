#include "service/core/ip_filter.h"

#include "platform/text.h"

namespace kel::core {

std::optional<IpPattern> ParseIpPattern(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  text = TrimRightControl(text);
  IpPattern parts{0, 0, 0, 0};
  size_t index = 0;
  int value = 0;
  bool wildcard = false;
  bool digits = false;
  auto finish_part = [&]() -> bool {
    if (wildcard && digits) return false;
    parts[index] = wildcard ? -1 : value;
    return true;
  };
  for (char c : text) {
    if (c == '.') {
      if (!finish_part() || ++index > 3) return std::nullopt;
      value = 0;
      wildcard = digits = false;
    } else if (c == '*') {
      if (wildcard || digits) return std::nullopt;
      wildcard = true;
    } else if (c >= '0' && c <= '9') {
      if (wildcard) return std::nullopt;
      digits = true;
      value = value * 10 + (c - '0');
      if (value > 255) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!finish_part()) return std::nullopt;
  return parts;
}

std::optional<std::array<int, 4>> ParseIpv4(std::string_view text) {
  std::array<int, 4> parts{};
  size_t index = 0;
  int value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0 || index == 3) return std::nullopt;
      parts[index++] = value;
      value = digits = 0;
    } else if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || index != 3) return std::nullopt;
  parts[3] = value;
  return parts;
}

bool IpMatches(std::string_view pattern, std::string_view address) {
  std::optional<IpPattern> p = ParseIpPattern(pattern);
  std::optional<std::array<int, 4>> a = ParseIpv4(address);
  if (!p || !a) return false;
  for (size_t i = 0; i < 4; ++i)
    if ((*p)[i] != -1 && (*p)[i] != (*a)[i]) return false;
  return true;
}

bool IpMatchesAny(const std::vector<std::string>& patterns, std::string_view address) {
  for (const std::string& p : patterns)
    if (IpMatches(p, address)) return true;
  return false;
}

bool AddressAllowed(std::string_view address, const std::vector<std::string>& allowed,
                    const std::vector<std::string>& blocked) {
  if (address == "127.0.0.1") return true;
  if (IpMatchesAny(blocked, address)) return false;
  return allowed.empty() || IpMatchesAny(allowed, address);
}

bool UserAddressAllowed(std::string_view restrict_list, std::string_view address) {
  std::string compact;
  for (char c : restrict_list)
    if (c != ' ') compact.push_back(c);
  if (compact.empty()) return true;
  for (std::string_view p : Split(compact, ",;"))
    if (!p.empty() && IpMatches(p, address)) return true;
  return false;
}

}  // namespace kel::core
