// Multiaddresses (https://github.com/multiformats/multiaddr): self-describing
// network addresses such as /ip4/192.0.2.1/tcp/4001/p2p/12D3KooW...
//
//   text:   (/<protocol name>[/<value>])+
//   binary: (<uvarint protocol code><value>)+ where the value has a fixed
//           size or, for variable-size protocols, a uvarint length prefix.
//
// Peers exchange the binary form (identify, relay, DCUtR); the text form is
// for people and configuration. A Multiaddr is always valid: it can only be
// made by Parse or FromBytes (or the helpers built on them), it keeps the
// canonical binary form, and ToString() of it parses back to the same bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::p2p {

// Protocol codes from multiformats/multiaddr protocols.csv (the ones we read
// and write; any other code is rejected).
namespace ma {
inline constexpr uint32_t kIp4 = 4;
inline constexpr uint32_t kTcp = 6;
inline constexpr uint32_t kDccp = 33;
inline constexpr uint32_t kIp6 = 41;
inline constexpr uint32_t kIp6Zone = 42;
inline constexpr uint32_t kIpCidr = 43;
inline constexpr uint32_t kDns = 53;
inline constexpr uint32_t kDns4 = 54;
inline constexpr uint32_t kDns6 = 55;
inline constexpr uint32_t kDnsAddr = 56;
inline constexpr uint32_t kSctp = 132;
inline constexpr uint32_t kUdp = 273;
inline constexpr uint32_t kP2pWebrtcStar = 275;
inline constexpr uint32_t kP2pWebrtcDirect = 276;
inline constexpr uint32_t kP2pStardust = 277;
inline constexpr uint32_t kWebrtcDirect = 280;
inline constexpr uint32_t kWebrtc = 281;
inline constexpr uint32_t kP2pCircuit = 290;
inline constexpr uint32_t kUdt = 301;
inline constexpr uint32_t kUtp = 302;
inline constexpr uint32_t kUnix = 400;
inline constexpr uint32_t kP2p = 421;  // also read as "ipfs"
inline constexpr uint32_t kHttps = 443;
inline constexpr uint32_t kTls = 448;
inline constexpr uint32_t kSni = 449;
inline constexpr uint32_t kNoise = 454;
inline constexpr uint32_t kQuic = 460;
inline constexpr uint32_t kQuicV1 = 461;
inline constexpr uint32_t kWebtransport = 465;
inline constexpr uint32_t kCerthash = 466;
inline constexpr uint32_t kWs = 477;
inline constexpr uint32_t kWss = 478;
inline constexpr uint32_t kP2pWebsocketStar = 479;
inline constexpr uint32_t kHttp = 480;
}  // namespace ma

// The name a protocol code is printed with, or empty for a code we do not know.
std::string_view MultiaddrProtocolName(uint32_t code);

struct MultiaddrComponent {
  uint32_t code = 0;
  std::string_view name;  // canonical name ("p2p", never "ipfs")
  std::string value;      // text form of the value; empty for protocols without one
  Bytes raw;              // binary value, without the length prefix

  bool operator==(const MultiaddrComponent& o) const { return code == o.code && raw == o.raw; }
};

// A TCP address taken apart, free of any socket library's types.
struct TcpEndpoint {
  bool ipv6 = false;
  Bytes ip;          // 4 or 16 bytes, network order
  std::string host;  // "192.0.2.1", "2001:db8::1" (no brackets, no zone)
  std::string zone;  // IPv6 zone from /ip6zone, if any
  uint16_t port = 0;
};

class Multiaddr {
 public:
  // The empty address: no components. Parse and FromBytes never return it.
  Multiaddr() = default;

  // Errors have kind kInvalid and name the offending part.
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(ByteSpan bytes);
  // /ip4/<ip>/tcp/<port> or /ip6/<ip>/tcp/<port> (with /ip6zone/<zone> first
  // when zone is set) from the raw IP bytes.
  static Result<Multiaddr> FromTcpEndpoint(const TcpEndpoint& ep);
  // /p2p/<id> (kInvalid for an empty or malformed ID).
  static Result<Multiaddr> ForPeer(const PeerId& id);

  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }
  std::string ToString() const;
  const std::vector<MultiaddrComponent>& components() const { return components_; }

  // this followed by inner. A /unix path takes the rest of the text form, so
  // encapsulating after one gives an address whose text reads as a longer
  // path (and which FromBytes refuses); do not do that.
  Multiaddr Encapsulate(const Multiaddr& inner) const;
  // The address up to the last occurrence of inner's components (so
  // /ip4/1.2.3.4/tcp/1/ws minus /tcp/1 is /ip4/1.2.3.4); unchanged when
  // inner does not occur or is empty.
  Multiaddr Decapsulate(const Multiaddr& inner) const;
  // The address up to the last component with this code; unchanged if none.
  Multiaddr DecapsulateCode(uint32_t code) const;

  bool HasProtocol(uint32_t code) const;
  // Text value of the first component with this code.
  std::optional<std::string> ValueForProtocol(uint32_t code) const;

  // The peer ID of a trailing /p2p component, if the address ends with one.
  std::optional<PeerId> GetPeerId() const;
  // The address without its trailing /p2p component (unchanged if none).
  Multiaddr WithoutPeerId() const;
  // The address ending in /p2p/<id>: appended when there is no trailing
  // /p2p, kept when it names the same peer, an error when it names another.
  Result<Multiaddr> WithPeerId(const PeerId& id) const;

  // A relayed address: contains /p2p-circuit.
  bool IsCircuit() const { return HasProtocol(ma::kP2pCircuit); }

  // For an address of the form ip4|ip6 (with an optional /ip6zone before
  // ip6), then tcp, then an optional /p2p: the IP and port. Anything else
  // (dns names, websockets, circuits) is kInvalid.
  Result<TcpEndpoint> ToTcpEndpoint() const;

  bool operator==(const Multiaddr& o) const { return bytes_ == o.bytes_; }
  std::strong_ordering operator<=>(const Multiaddr& o) const { return bytes_ <=> o.bytes_; }

 private:
  static Multiaddr FromComponents(std::vector<MultiaddrComponent> components);

  Bytes bytes_;
  std::vector<MultiaddrComponent> components_;
};

}  // namespace emberlane::p2p

template <>
struct std::hash<emberlane::p2p::Multiaddr> {
  size_t operator()(const emberlane::p2p::Multiaddr& a) const noexcept {
    return std::hash<std::string_view>()(emberlane::AsString(a.bytes()));
  }
};
