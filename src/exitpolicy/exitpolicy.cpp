#include "exitpolicy/exitpolicy.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace emberlane::exitpolicy {

namespace ip = boost::asio::ip;

std::vector<Prefix> ParsePrefixes(const std::vector<std::string_view>& texts) {
  std::vector<Prefix> out;
  out.reserve(texts.size());
  for (auto t : texts) {
    auto p = Prefix::ParseNetwork(t);
    if (!p) {
      std::fprintf(stderr, "exitpolicy: %s\n", p.error().message().c_str());
      std::abort();
    }
    out.push_back(*p);
  }
  return out;
}

ip::address Unmap(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

std::optional<ip::address_v4> EmbeddedIPv4(const ip::address_v6& addr) {
  auto b = addr.to_bytes();
  auto v4_at = [&](size_t i) { return ip::address_v4(ip::address_v4::bytes_type{b[i], b[i + 1], b[i + 2], b[i + 3]}); };
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  // IPv4-compatible ::a.b.c.d (::/96): an automatic tunnel sends it to a.b.c.d.
  if (zero(0, 12)) return v4_at(12);
  // NAT64 well-known prefix 64:ff9b::/96: the translator connects to a.b.c.d.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return v4_at(12);
  // 6to4 2002:AABB:CCDD::/48: the packets go to the 6to4 router at AA.BB.CC.DD.
  if (b[0] == 0x20 && b[1] == 0x02) return v4_at(2);
  // Teredo 2001:0::/32: the client's IPv4 address is the last 32 bits, inverted.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) {
    return ip::address_v4(ip::address_v4::bytes_type{static_cast<uint8_t>(~b[12]), static_cast<uint8_t>(~b[13]),
                                                     static_cast<uint8_t>(~b[14]), static_cast<uint8_t>(~b[15])});
  }
  return std::nullopt;
}

bool Policy::AllowPort(int port) const { return blocked_ports.count(port) == 0; }

bool Policy::AllowIP(const ip::address& addr) const {
  auto a = Unmap(addr);
  for (const auto& n : blocked_nets) {
    if (n.Contains(a)) return false;
  }
  if (a.is_v6()) {
    if (auto v4 = EmbeddedIPv4(a.to_v6())) {
      ip::address inner(*v4);
      for (const auto& n : blocked_nets) {
        if (n.Contains(inner)) return false;
      }
    }
  }
  return true;
}

Policy Default() {
  Policy p;
  p.blocked_ports = {25, 465, 587};
  p.blocked_nets = ParsePrefixes({
      "10.0.0.0/8",
      "172.16.0.0/12",
      "192.168.0.0/16",
      "127.0.0.0/8",
      "169.254.0.0/16",
      "100.64.0.0/10",
      "224.0.0.0/4",
      "::1/128",
      "fc00::/7",
      "fe80::/10",
      "ff00::/8",
      // A connection to 0.0.0.0 or to :: lands on the local host.
      "0.0.0.0/8",
      "::/128",
      // The local-use NAT64 prefix: a translator on the exit's own network
      // carries it to IPv4 addresses of any range, private ones included.
      "64:ff9b:1::/48",
  });
  p.block_own_addrs = true;
  return p;
}

bool IsOwnAddress(const ip::address& addr) {
  const ip::address a = Unmap(addr);
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return false;
  bool own = false;
  for (ifaddrs* i = ifs; i && !own; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      own = ip::address_v4(b) == a.to_v4();
    } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // Compare the bytes alone: a link-local address matches on any zone.
      own = b == a.to_v6().to_bytes();
    }
  }
  ::freeifaddrs(ifs);
  return own;
}

}  // namespace emberlane::exitpolicy
