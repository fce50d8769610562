/*
 * Converts AutoNAT dial requests and responses between plain structs and serialized protobuf, and
 * decides whether an IP address counts as publicly reachable. Both decoders first parse the bytes,
 * then check the message type and the presence of the parts they need, and only then copy values
 * out. The address check stands apart from them: it works on raw address bytes and refuses known
 * special ranges.
 */
#include "p2p/protocols/autonat/message.h"

#include <algorithm>

#include "autonat.pb.h"

namespace emberlane::p2p::autonat {

std::string EncodeDialRequest(const DialRequest& r) {
  pb::AutoNat m;
  m.set_type(pb::AutoNat::DIAL);
  auto* peer = m.mutable_dial()->mutable_peer();
  peer->set_id(r.peer_id.data(), r.peer_id.size());
  for (const auto& a : r.addrs) peer->add_addrs(a.bytes().data(), a.bytes().size());
  return m.SerializeAsString();
}

Result<DialRequest> DecodeDialRequest(ByteSpan body) {
  pb::AutoNat m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return Fail("malformed autonat message", ErrorKind::kInvalid);
  if (!m.has_type() || m.type() != pb::AutoNat::DIAL) return Fail("expected a DIAL message", ErrorKind::kInvalid);
  if (!m.has_dial() || !m.dial().has_peer()) return Fail("DIAL without peer", ErrorKind::kInvalid);
  DialRequest r;
  const auto& peer = m.dial().peer();
  r.peer_id.assign(peer.id().begin(), peer.id().end());
  for (const auto& raw : peer.addrs()) {
    // An address that does not parse is dropped and the rest are kept, so addrs can come back
    // shorter than what was sent, or empty.
    auto a = Multiaddr::FromBytes(AsBytes(raw));
    if (a) r.addrs.push_back(std::move(*a));
  }
  return r;
}

std::string EncodeDialResponse(const DialResponse& r) {
  pb::AutoNat m;
  m.set_type(pb::AutoNat::DIAL_RESPONSE);
  auto* resp = m.mutable_dialresponse();
  // Always present: OK is 0, and an absent status must not read as success by accident.
  resp->set_status(static_cast<pb::AutoNat::ResponseStatus>(r.status));
  if (!r.text.empty()) resp->set_statustext(r.text);
  if (r.addr) resp->set_addr(r.addr->bytes().data(), r.addr->bytes().size());
  return m.SerializeAsString();
}

Result<DialResponse> DecodeDialResponse(ByteSpan body) {
  pb::AutoNat m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return Fail("malformed autonat message", ErrorKind::kInvalid);
  if (!m.has_type() || m.type() != pb::AutoNat::DIAL_RESPONSE || !m.has_dialresponse() ||
      !m.dialresponse().has_status())
    return Fail("expected a DIAL_RESPONSE message", ErrorKind::kInvalid);
  DialResponse r;
  // Status crosses the wire by number in both directions, so its values have to match those of the
  // protobuf enum.
  r.status = static_cast<Status>(m.dialresponse().status());
  r.text = m.dialresponse().statustext();
  if (m.dialresponse().has_addr()) {
    auto a = Multiaddr::FromBytes(AsBytes(m.dialresponse().addr()));
    // Here a bad address fails the whole message, unlike in a request, since a response carries
    // just one.
    if (!a) return Fail(a.error().Wrap("dial response address"));
    r.addr = *a;
  }
  return r;
}

// The length selects the family: 4 bytes for IPv4, 16 for IPv6, in network order. Any other
// length, including empty, is not public.
bool IsPublicIp(const Bytes& ip) {
  if (ip.size() == 4) {
    uint8_t a = ip[0], b = ip[1];
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    // The mask keeps the top two bits of the second byte, so 64 to 127 match.
    if (a == 100 && (b & 0xc0) == 64) return false;  // 100.64.0.0/10
    if (a == 169 && b == 254) return false;
    // Matches a second byte of 16 to 31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    if (a == 172 && (b & 0xf0) == 16) return false;
    if (a == 192 && b == 168) return false;
    if (a == 192 && b == 0 && (ip[2] == 0 || ip[2] == 2)) return false;  // 192.0.0.0/24, 192.0.2.0/24
    if (a == 198 && (b & 0xfe) == 18) return false;                      // 198.18.0.0/15
    if (a == 198 && b == 51 && ip[2] == 100) return false;
    if (a == 203 && b == 0 && ip[2] == 113) return false;
    return true;
  }
  if (ip.size() == 16) {
    bool zero_prefix = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t x) { return x == 0; });
    if (zero_prefix && ip[10] == 0xff && ip[11] == 0xff) return IsPublicIp(Bytes(ip.begin() + 12, ip.end()));
    if (std::all_of(ip.begin(), ip.end() - 1, [](uint8_t x) { return x == 0; })) return false;  // :: and ::1
    if ((ip[0] & 0xfe) == 0xfc) return false;                     // unique local
    // Ten prefix bits are compared, which covers fe80 through febf.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;    // link-local
    if (ip[0] == 0xff) return false;                              // multicast
    if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0d && ip[3] == 0xb8) return false;  // documentation
    return true;
  }
  return false;
}

}  // namespace emberlane::p2p::autonat
