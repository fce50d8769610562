// IP network prefixes: the subnets members route and the networks an exit
// refuses.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

namespace emberlane {

// An address and a length in bits. An IPv4 prefix never contains an IPv6
// address and the reverse (an IPv4-mapped address is IPv6 here); an IPv6
// prefix carries no zone, and an address's zone plays no part in matching.
struct Prefix {
  boost::asio::ip::address addr;
  int bits = 0;

  // "address/bits", the address kept as written: 10.1.2.3/8 and 10.0.0.0/8
  // are two keys for the same network. The bits are decimal without
  // leading zeros. Fails (kInvalid) on anything else.
  static Result<Prefix> Parse(std::string_view text);
  // As Parse, and the address must be the network itself (no host bits
  // set, "10.0.0.0/8"), so that ToString gives back the text.
  static Result<Prefix> ParseNetwork(std::string_view text);

  // Same family and the first `bits` bits agree.
  bool Contains(const boost::asio::ip::address& a) const;
  std::string ToString() const;  // "10.0.0.0/8", "fc00::/7"

  friend bool operator<(const Prefix& a, const Prefix& b) {
    return a.addr < b.addr || (a.addr == b.addr && a.bits < b.bits);
  }
  friend bool operator==(const Prefix& a, const Prefix& b) = default;
};

}  // namespace emberlane
