// The exit policy: which destinations an exit refuses to open a TCP
// connection to. The exit resolves the requested host itself and asks the
// policy about every resolved address, then dials exactly the address that
// passed; so a host name, or a numeric spelling such as "2130706433" or
// "0x7f.1", is judged by the address the resolver turned it into.
//
// A Policy is built once and then only read; it needs no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "common/prefix.h"

namespace emberlane::exitpolicy {

struct Policy {
  std::set<int> blocked_ports;       // destination ports that are refused
  std::vector<Prefix> blocked_nets;  // destination networks that are refused, in order
  // Refuse the exit machine's own interface addresses: a connection to one
  // is delivered locally, past firewall rules that trust local traffic,
  // whatever range the address is in.
  bool block_own_addrs = false;

  // False when port is in blocked_ports.
  bool AllowPort(int port) const;

  // False when any entry of blocked_nets contains ip. An IPv4-mapped address
  // (::ffff:a.b.c.d) is judged as its IPv4 form. An IPv6 address of a form
  // that carries traffic to an embedded IPv4 address (IPv4-compatible
  // ::a.b.c.d, NAT64 64:ff9b::a.b.c.d, 6to4 2002:AABB:CCDD::/48, Teredo
  // 2001:0::/32) is refused as well when that IPv4 address is refused.
  bool AllowIP(const boost::asio::ip::address& ip) const;
};

// A fresh policy: ports 25, 465 and 587; the private, loopback, shared,
// link-local, multicast and "this host" networks of IPv4 and IPv6, the
// local-use NAT64 prefix, and the machine's own addresses.
Policy Default();

// Whether ip is an address of one of this machine's interfaces (IPv4-mapped
// addresses as their IPv4 form).
bool IsOwnAddress(const boost::asio::ip::address& ip);

// The fixed prefix texts, parsed in order. A text that does not parse is a
// programming error and aborts.
std::vector<Prefix> ParsePrefixes(const std::vector<std::string_view>& texts);

// An IPv4-mapped IPv6 address as IPv4; every other address unchanged.
boost::asio::ip::address Unmap(const boost::asio::ip::address& ip);

// The IPv4 address that ip delivers to through a transition mechanism
// (IPv4-compatible, NAT64 well-known prefix, 6to4, Teredo client), if any.
std::optional<boost::asio::ip::address_v4> EmbeddedIPv4(const boost::asio::ip::address_v6& ip);

}  // namespace emberlane::exitpolicy
