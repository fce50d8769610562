// The default exit policy: its ports and networks, the address table of
// refused and allowed destinations (including the address forms that carry
// traffic to an embedded IPv4 address), numeric host spellings as the
// resolver turns them into addresses, and prefix parsing.
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "exitpolicy/exitpolicy.h"

namespace emberlane::exitpolicy {
namespace {

namespace ip = boost::asio::ip;

TEST(Default, PortsAndNetworksInOrder) {
  auto p = Default();
  EXPECT_EQ(p.blocked_ports, (std::set<int>{25, 465, 587}));
  std::vector<std::string> nets;
  for (const auto& n : p.blocked_nets) nets.push_back(n.ToString());
  EXPECT_EQ(nets, (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                            "169.254.0.0/16", "100.64.0.0/10", "224.0.0.0/4", "::1/128",
                                            "fc00::/7", "fe80::/10", "ff00::/8", "0.0.0.0/8", "::/128",
                                            "64:ff9b:1::/48"}));
  EXPECT_TRUE(p.block_own_addrs);
}

TEST(Default, Ports) {
  auto p = Default();
  for (int port : {25, 465, 587}) EXPECT_FALSE(p.AllowPort(port)) << port;
  for (int port : {0, 24, 26, 80, 443, 586, 588, 65535}) EXPECT_TRUE(p.AllowPort(port)) << port;
}

TEST(Default, Addresses) {
  struct Case {
    const char* ip;
    bool allowed;
  };
  const Case cases[] = {
      // Each listed network, at its edges, and just outside it.
      {"10.0.0.0", false}, {"10.1.2.3", false}, {"10.255.255.255", false}, {"11.0.0.0", true},
      {"172.16.0.1", false}, {"172.31.255.255", false}, {"172.15.255.255", true}, {"172.32.0.0", true},
      {"192.168.1.1", false}, {"192.169.0.0", true},
      {"127.0.0.1", false}, {"127.255.255.254", false}, {"128.0.0.0", true},
      {"169.254.169.254", false}, {"100.64.0.1", false}, {"100.127.255.255", false}, {"100.63.255.255", true},
      {"100.128.0.0", true}, {"224.0.0.1", false}, {"239.255.255.255", false},
      {"::1", false}, {"fc00::1", false}, {"fdff::1", false}, {"fe80::1", false}, {"febf::1", false},
      {"ff02::1", false}, {"fec0::1", true},
      // IPv4-mapped addresses are judged as IPv4.
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
      // The local host under "this host" addresses.
      {"0.0.0.0", false}, {"0.1.2.3", false}, {"1.0.0.0", true}, {"::", false},
      // IPv4-compatible ::a.b.c.d.
      {"::127.0.0.1", false}, {"::10.0.0.1", false}, {"::8.8.8.8", true},
      // NAT64 well-known prefix.
      {"64:ff9b::127.0.0.1", false}, {"64:ff9b::10.1.2.3", false}, {"64:ff9b::192.168.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      // The local-use NAT64 prefix, whatever follows it.
      {"64:ff9b:1::808:808", false}, {"64:ff9b:1:ffff::1", false}, {"64:ff9b:2::1", true},
      // 6to4: the embedded address is the 6to4 router the packets go to.
      {"2002:7f00:1::1", false}, {"2002:a00:1::5", false}, {"2002:808:808::1", true},
      // Teredo: the client address is the last 32 bits inverted (~7f000001, ~08080808).
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", false}, {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", true},
      // Ordinary public destinations.
      {"8.8.8.8", true}, {"1.1.1.1", true}, {"2001:4860:4860::8888", true}, {"2606:4700::1111", true},
  };
  auto p = Default();
  for (const auto& tc : cases) {
    EXPECT_EQ(p.AllowIP(ip::make_address(tc.ip)), tc.allowed) << tc.ip;
  }
}

// The exit judges the addresses the system resolver returns, so a numeric
// spelling of a blocked address is judged as that address. This pins down
// that the resolver does turn these spellings into the address (no name
// lookup leaves the machine: each is numeric).
TEST(Default, NumericHostSpellingsResolveToBlockedAddresses) {
  const char* spellings[] = {"2130706433", "0x7f000001", "0x7f.1", "0177.0.0.1", "127.1", "0", "0x0", "012.1",
                             "167772161"};
  boost::asio::io_context ioc;
  ip::tcp::resolver resolver(ioc);
  auto p = Default();
  for (const char* host : spellings) {
    boost::system::error_code ec;
    auto results = resolver.resolve(host, "80", ip::resolver_base::flags(), ec);
    ASSERT_FALSE(ec) << host << ": " << ec.message();
    ASSERT_FALSE(results.empty()) << host;
    for (const auto& r : results) {
      EXPECT_FALSE(p.AllowIP(r.endpoint().address())) << host << " -> " << r.endpoint().address().to_string();
    }
  }
}

TEST(Prefix, FamiliesNeverMix) {
  auto v4all = *Prefix::ParseNetwork("0.0.0.0/0");
  auto v6all = *Prefix::ParseNetwork("::/0");
  EXPECT_TRUE(v4all.Contains(ip::make_address("203.0.113.9")));
  EXPECT_FALSE(v4all.Contains(ip::make_address("::1")));
  EXPECT_FALSE(v4all.Contains(ip::make_address("::ffff:203.0.113.9")));
  EXPECT_TRUE(v6all.Contains(ip::make_address("::ffff:203.0.113.9")));
  EXPECT_FALSE(v6all.Contains(ip::make_address("203.0.113.9")));
}

TEST(Prefix, Parse) {
  for (const char* good : {"10.0.0.0/8", "100.64.0.0/10", "0.0.0.0/0", "1.2.3.4/32", "fc00::/7", "::/128",
                           "2001:db8::/32"}) {
    auto p = Prefix::ParseNetwork(good);
    ASSERT_TRUE(p) << good;
    EXPECT_EQ(p->ToString(), good);
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.1/8", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/", "10.0.0.0/-1",
                          "10.0.0.0/8x", "fe80::1%1/128", ""}) {
    EXPECT_FALSE(Prefix::ParseNetwork(bad)) << bad;
  }
  EXPECT_DEATH(ParsePrefixes({"10.0.0.0/8", "not a prefix"}), "not a prefix");
}

}  // namespace
}  // namespace emberlane::exitpolicy
