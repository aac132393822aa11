// IPv4 address patterns and the address restrictions of the web server.
//
// A pattern is a dotted quad of up to four parts, each 0-255 or '*' (any
// value); missing trailing parts count as 0. Leading spaces are skipped and
// trailing characters of code 32 or below removed; any other character, more
// than three dots or a part above 255 makes the pattern invalid, and an
// invalid pattern matches nothing.
//
// Pure functions.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::core {

// Each part 0-255, or -1 for '*'.
using IpPattern = std::array<int, 4>;

std::optional<IpPattern> ParseIpPattern(std::string_view text);
// A dotted IPv4 address (exactly four decimal parts 0-255).
std::optional<std::array<int, 4>> ParseIpv4(std::string_view text);

bool IpMatches(std::string_view pattern, std::string_view address);
bool IpMatchesAny(const std::vector<std::string>& patterns, std::string_view address);

// The server's restriction: "127.0.0.1" is always allowed; otherwise a
// matching blocked pattern refuses, and a non-empty allowed list must match.
bool AddressAllowed(std::string_view address, const std::vector<std::string>& allowed,
                    const std::vector<std::string>& blocked);

// A user's "RestrictIPAddress": patterns separated by ',' or ';', spaces
// ignored; empty allows every address.
bool UserAddressAllowed(std::string_view restrict_list, std::string_view address);

}  // namespace kel::core
