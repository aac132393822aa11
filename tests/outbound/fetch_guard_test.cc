// Which servers a guarded fetch may reach: the default rule (no loopback,
// link-local, unspecified, multicast or own address) and an operator's list
// of hosts, addresses and ranges, in both address families.
#include "service/outbound/fetch_guard.h"

#include <gtest/gtest.h>

namespace kel::outbound {
namespace {

net::IpAddress Ip(const char* text) {
  std::optional<net::IpAddress> a = net::ParseIpAddress(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(net::IpAddress{});
}

struct Case {
  const char* list;
  const char* host;
  const char* address;
  bool allowed;
};

TEST(FetchGuardTest, DefaultAndListedRules) {
  const Case cases[] = {
      // The default: public and private networks yes, this machine and its link no.
      {"", "mmsc.example.com", "198.51.100.7", true},
      {"", "mmsc", "10.1.2.3", true},
      {"", "x", "2001:db8::1", true},
      {"", "127.0.0.1", "127.0.0.1", false},
      {"", "localhost", "127.0.0.1", false},  // a name is judged by its address
      {"", "x", "127.200.0.1", false},
      {"", "x", "::1", false},
      {"", "x", "::ffff:127.0.0.1", false},  // IPv4 mapped into IPv6
      {"", "x", "169.254.169.254", false},   // the cloud metadata service
      {"", "x", "fe80::1", false},
      {"", "x", "0.0.0.0", false},
      {"", "x", "::", false},
      {"", "x", "224.0.0.1", false},
      {"", "x", "239.255.255.250", false},
      {"", "x", "ff02::1", false},
      // A list allows what it names and nothing else.
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "x", "127.0.0.2", false},
      {"127.0.0.1", "x", "198.51.100.7", false},
      {" 10.0.0.0/8 , mmsc.example.com ", "x", "10.255.0.1", true},
      {"10.0.0.0/8,mmsc.example.com", "x", "11.0.0.1", false},
      {"10.0.0.0/8,mmsc.example.com", "MMSC.example.COM", "127.0.0.1", true},
      {"10.0.0.0/8,mmsc.example.com", "other.example.com", "127.0.0.1", false},
      {"192.168.4.0/22", "x", "192.168.7.255", true},
      {"192.168.4.0/22", "x", "192.168.8.0", false},
      {"2001:db8::/32", "x", "2001:db8:1::5", true},
      {"2001:db8::/32", "x", "2001:db9::5", false},
      {"127.0.0.1", "x", "::ffff:127.0.0.1", true},
      // Unusable entries are reported, and never widen the list.
      {"10.0.0.0/33", "x", "10.0.0.1", false},
      {"a b", "a b", "198.51.100.7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " | " + c.host + " | " + c.address);
    FetchGuard guard(c.list);
    EXPECT_EQ(guard.Allows(c.host, Ip(c.address)), c.allowed);
  }
}

TEST(FetchGuardTest, ThisMachinesOwnAddressesAreRefusedByDefault) {
  FetchGuard guard("");
  std::vector<net::IpAddress> own = net::InterfaceAddresses();
  ASSERT_FALSE(own.empty());
  for (const net::IpAddress& a : own) EXPECT_FALSE(guard.Allows("x", a)) << net::ToText(a);
}

TEST(FetchGuardTest, BadEntriesAreNamed) {
  FetchGuard guard("10.0.0.0/33, ok.example.com, 1.2.3.4/x, a b");
  EXPECT_EQ(guard.bad_entries(), (std::vector<std::string>{"10.0.0.0/33", "1.2.3.4/x", "a b"}));
}

TEST(IpRangeTest, ParsesAddressesAndPrefixes) {
  EXPECT_EQ(net::ParseIpRange("10.0.0.0/8")->prefix, 8u);
  EXPECT_EQ(net::ParseIpRange("10.0.0.1")->prefix, 32u);
  EXPECT_EQ(net::ParseIpRange("::1")->prefix, 128u);
  EXPECT_EQ(net::ParseIpRange("0.0.0.0/0")->prefix, 0u);
  for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/1000", "::/129", "host/8",
                          "10.0.0.256", "1.2.3.4/8/8"})
    EXPECT_FALSE(net::ParseIpRange(bad).has_value()) << bad;
  EXPECT_EQ(net::ToText(Ip("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(net::ToText(Ip("2001:db8::1")), "2001:db8::1");
}

}  // namespace
}  // namespace kel::outbound
