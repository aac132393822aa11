// Which servers the gateway may be made to fetch from on behalf of outside
// input (the content location of an MMS notification, which any phone can
// send). The check is made on the address actually connected to: the URL
// client looks the host up once, checks each address and connects only to
// one that passed, and every redirect is checked again, so neither a DNS
// answer nor a redirect can swap the server after the check.
//
// A list (the "MMSFetchAllow" value): entries separated by ',', each a host
// name (matching the URL's host, ignoring case, whatever it resolves to), a
// numeric IPv4 or IPv6 address, or a CIDR range ("10.0.0.0/8"). Only what
// the list names is allowed. An empty list allows every address except
// loopback, link-local, unspecified, multicast and this machine's own
// interface addresses (read when the guard is made).
//
// Immutable after construction; any thread may use it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ip_address.h"

namespace kel::outbound {

class FetchGuard {
 public:
  explicit FetchGuard(std::string_view list);

  bool Allows(std::string_view host, const net::IpAddress& address) const;
  // Entries of the list that are neither an address, a range nor a host name.
  const std::vector<std::string>& bad_entries() const { return bad_entries_; }

 private:
  bool listed_ = false;
  std::vector<std::string> hosts_;
  std::vector<net::IpRange> ranges_;
  std::vector<net::IpAddress> own_;  // the default rule only
  std::vector<std::string> bad_entries_;
};

}  // namespace kel::outbound
