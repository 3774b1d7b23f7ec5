/*
 * Checks the address and prefix types: parsing accepts only plain dotted or colon text and prints
 * it back in one canonical form, a mapped address can be unmapped, the global-unicast test follows
 * Go's rule, and a prefix keeps its address as written while masking and containment use only its
 * network bits.
 */
#include "common/ip.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Ip, ParsesAndPrintsCanonically) {
  const std::pair<std::string, std::string> ok[] = {
      {"192.0.2.1", "192.0.2.1"}, {"2001:DB8:0:0::1", "2001:db8::1"}, {"::ffff:1.2.3.4", "::ffff:1.2.3.4"}};
  for (const auto& [in, want] : ok) {
    auto a = IpAddress::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->toString(), want);
  }
  // A leading zero in a part, a zone suffix, a name and a prefix length are all refused by the
  // address parser.
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "fe80::1%eth0", "example.com", "1.2.3.4/8"})
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  EXPECT_EQ(IpAddress::parse("::ffff:10.0.0.1")->unmap().toString(), "10.0.0.1");
}

// A NUL ends a C string, never an address: "::\0/0" must not become ::/0.
TEST(Ip, ANulIsNoPartOfAnAddressOrPrefix) {
  using namespace std::string_literals;
  for (const std::string& bad : {"10.9.8.7\0evil"s, "10.9.8.7\0"s, "::1\0.example"s, "\0"s})
    EXPECT_FALSE(IpAddress::parse(bad)) << bad.size();
  for (const std::string& bad : {"::\0/0"s, "10.0.0.0\0x/8"s, "10.0.0.0/8\0"s})
    EXPECT_FALSE(IpPrefix::parse(bad)) << bad.size();
}

TEST(Ip, GlobalUnicastAsGoDefinesIt) {
  // Private ranges such as 10/8, 192.168/16 and fd00::/8 still count as global here, while the
  // mapped loopback below does not.
  for (const char* g : {"8.8.8.8", "10.1.2.3", "192.168.1.1", "2606:4700::1111", "fd00::1"})
    EXPECT_TRUE(IpAddress::parse(g)->isGlobalUnicast()) << g;
  for (const char* n : {"0.0.0.0", "127.0.0.1", "224.0.0.1", "169.254.1.1", "255.255.255.255", "::", "::1",
                        "fe80::1", "ff02::1", "::ffff:127.0.0.1"})
    EXPECT_FALSE(IpAddress::parse(n)->isGlobalUnicast()) << n;
}

TEST(Ip, PrefixesKeepTheirAddressAsWritten) {
  auto p = IpPrefix::parse("27.34.0.0/12");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->toString(), "27.34.0.0/12");
  // Worked: /12 keeps the top four bits of the second octet; 34 is 0010 0010, which becomes 0010
  // 0000, that is 32, and the range then ends at 32 + 15 = 47, which the two contains checks probe
  // from either side.
  EXPECT_EQ(p->masked().toString(), "27.32.0.0/12");
  EXPECT_TRUE(p->contains(*IpAddress::parse("27.47.255.255")));
  EXPECT_FALSE(p->contains(*IpAddress::parse("27.48.0.0")));
  // Lengths with a leading zero, a sign, nothing after the slash, or past 32 or 128 bits are
  // refused.
  for (const char* bad : {"1.2.3.4/33", "1.2.3.4/", "1.2.3.4/08", "::/129", "x/8", "1.2.3.4/-1"})
    EXPECT_FALSE(IpPrefix::parse(bad)) << bad;
}

}  // namespace
}  // namespace ostrel
