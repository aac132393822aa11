/*
 * Decides which servers a fetch may connect to. A non-empty comma-separated list allows only the
 * listed host names, compared without regard to case, and addresses inside the listed ranges;
 * entries that are neither go to bad_entries_. Without a list, every address is allowed except
 * loopback, link-local, unspecified and multicast ones and this machine's interface addresses,
 * which are read once in the constructor.
 */
#include "service/outbound/fetch_guard.h"

#include <algorithm>

#include "platform/text.h"

namespace kel::outbound {
namespace {

// Letters, digits, '-', '.' and '_': what a host name entry may hold.
bool IsHostName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

FetchGuard::FetchGuard(std::string_view list) {
  // Entries are trimmed and empty ones skipped. Any non-empty entry sets listed_, even a bad one,
  // so a list holding only bad entries allows no server.
  for (std::string_view raw : Split(list, ",")) {
    std::string_view entry = TrimBlanks(raw);
    if (entry.empty()) continue;
    listed_ = true;
    if (std::optional<net::IpRange> range = net::ParseIpRange(entry))
      ranges_.push_back(*range);
    else if (entry.find('/') == std::string_view::npos && IsHostName(entry))
      hosts_.emplace_back(entry);
    else
      bad_entries_.emplace_back(entry);
  }
  if (!listed_) own_ = net::InterfaceAddresses();
}

bool FetchGuard::Allows(std::string_view host, const net::IpAddress& address) const {
  if (listed_) {
    // A listed host name allows its connection whatever address the name resolved to.
    for (const std::string& h : hosts_)
      if (EqualsNoCase(h, host)) return true;
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const net::IpRange& r) { return net::InRange(r, address); });
  }
  if (net::IsLoopback(address) || net::IsLinkLocal(address) || net::IsUnspecified(address) ||
      net::IsMulticast(address))
    return false;
  return std::find(own_.begin(), own_.end(), address) == own_.end();
}

}  // namespace kel::outbound
