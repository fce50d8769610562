/*
 * Converts hole punch messages to and from protobuf and picks the addresses worth dialling.
 * Decoding drops unparsable addresses but does not judge the rest; that is left to
 * FilterPunchAddrs, which callers apply both to what they offer and to what they receive.
 */
#include "p2p/protocols/dcutr/message.h"

#include <algorithm>

#include "holepunch.pb.h"

namespace emberlane::p2p::dcutr {

std::string EncodeMessage(const Message& m) {
  pb::HolePunch p;
  p.set_type(m.type == MessageType::kSync ? pb::HolePunch::SYNC : pb::HolePunch::CONNECT);
  for (const auto& a : m.addrs) p.add_obsaddrs(a.bytes().data(), a.bytes().size());
  return p.SerializeAsString();
}

Result<Message> DecodeMessage(ByteSpan body) {
  pb::HolePunch p;
  // Unknown enum values of a required field leave it unset, so the check
  // fails. ParseFromArray would also complain on standard error about the
  // missing field, a line any peer could write at will: parse partially
  // and check quietly.
  if (!p.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) || !p.IsInitialized())
    return Fail("malformed hole punch message", ErrorKind::kInvalid);
  Message m;
  switch (p.type()) {
    case pb::HolePunch::CONNECT: m.type = MessageType::kConnect; break;
    case pb::HolePunch::SYNC: m.type = MessageType::kSync; break;
    default: return Fail("unknown hole punch message type", ErrorKind::kInvalid);
  }
  for (const auto& raw : p.obsaddrs()) {
    auto a = Multiaddr::FromBytes(AsBytes(raw));
    if (a) m.addrs.push_back(std::move(*a));
  }
  return m;
}

namespace {

bool Punchable(const Multiaddr& a, bool allow_loopback) {
  // Dialling a circuit address would only yield another relayed connection.
  if (a.IsCircuit()) return false;
  auto ep = a.ToTcpEndpoint();
  if (!ep || ep->port == 0) return false;
  const Bytes& ip = ep->ip;
  if (!ep->ipv6) {
    if (ip.size() != 4) return false;
    // The upper test covers multicast (224 to 239) and the reserved block from 240, broadcast
    // included.
    if (ip[0] == 0 || ip[0] >= 224) return false;            // unspecified, multicast, reserved
    if (ip[0] == 169 && ip[1] == 254) return false;          // link-local
    if (ip[0] == 127) return allow_loopback;
    return true;
  }
  if (ip.size() != 16) return false;
  if (std::all_of(ip.begin(), ip.end(), [](uint8_t b) { return b == 0; })) return false;  // ::
  // Matches ::1, fifteen zero bytes followed by a one.
  bool loopback = std::all_of(ip.begin(), ip.end() - 1, [](uint8_t b) { return b == 0; }) && ip[15] == 1;
  if (loopback) return allow_loopback;
  if (ip[0] == 0xff) return false;                           // multicast
  // Link-local is fe80::/10, so only the top two bits of the second byte count: 0xbf masks to 0x80
  // and matches, 0xc0 stays 0xc0 and does not.
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace

std::vector<Multiaddr> FilterPunchAddrs(const std::vector<Multiaddr>& addrs, bool allow_loopback) {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    // Counts accepted addresses, so unusable or repeated ones take no place.
    if (out.size() >= kMaxAddrs) break;
    // Without the peer id, the same address written with and without it compares equal.
    Multiaddr plain = a.WithoutPeerId();
    if (!Punchable(plain, allow_loopback)) continue;
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(std::move(plain));
  }
  return out;
}

}  // namespace emberlane::p2p::dcutr
