/*
 * Translates between TCP multiaddresses and Asio endpoints. An address that cannot be converted
 * comes back as an error, while the reverse direction falls back to a default-constructed
 * Multiaddr.
 */
#include "p2p/transport/endpoint.h"

#include <array>

namespace emberlane::p2p {

Result<tcp::endpoint> ToEndpoint(const Multiaddr& a) {
  EMB_TRY(ep, a.WithoutPeerId().ToTcpEndpoint());
  boost::system::error_code ec;
  // This does no name lookup, so a host that is no IP literal is an error.
  auto ip = asio::ip::make_address(ep.host, ec);
  if (ec) return Fail("bad address " + a.ToString(), ErrorKind::kInvalid);
  return tcp::endpoint(ip, ep.port);
}

Multiaddr FromEndpoint(const tcp::endpoint& ep) {
  TcpEndpoint t;
  auto addr = ep.address();
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    t.ip.assign(b.begin(), b.end());
  } else if (addr.to_v6().is_v4_mapped()) {
    auto b = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_bytes();
    t.ip.assign(b.begin(), b.end());
  } else {
    t.ipv6 = true;
    auto b = addr.to_v6().to_bytes();
    t.ip.assign(b.begin(), b.end());
  }
  t.host = t.ipv6 ? addr.to_string() : asio::ip::address_v4(std::array<unsigned char, 4>{t.ip[0], t.ip[1], t.ip[2], t.ip[3]}).to_string();
  t.port = ep.port();
  auto m = Multiaddr::FromTcpEndpoint(t);
  return m ? *m : Multiaddr();
}

}  // namespace emberlane::p2p
