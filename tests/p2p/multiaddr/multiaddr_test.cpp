/*
 * Checks the multiaddr type against fixed pairs of canonical text and binary form, in both
 * directions, then its parsing errors, its component access and the operations that join, cut and
 * convert addresses. The same pairs also seed a mutation test, which asks that any input the
 * parser accepts prints and parses back to the same bytes. Two small helpers turn literals into
 * values and record a test failure when a literal is bad. The tests share only constants and these
 * helpers, so they can run in any order.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace emberlane::p2p {
namespace {

// A bad literal records a failure and yields empty bytes, so the calling test carries on instead
// of dereferencing an error.
Bytes Hex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes();
}

// For text that has to parse. The failure message is evaluated only when the check fails, so
// error() is not called on a good result. Tests of rejected text call Parse directly.
Multiaddr Addr(std::string_view text) {
  auto a = Multiaddr::Parse(text);
  EXPECT_TRUE(a) << text << ": " << a.error().message();
  return a ? *a : Multiaddr();
}

// Peer IDs used below, with their binary multihash.
constexpr char kEdPeer[] = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
// The same peer as kEdPeer in its CID spelling; it is accepted as input but printed back as
// kEdPeer.
constexpr char kEdPeerCid[] = "bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6";
// 38 bytes, hence the length 26 (hex) after the p2p code a503 in its vector; the two sha2-256 IDs
// below take 34 bytes, hex 22.
constexpr char kEdPeerHex[] =
    "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr char kRelay[] = "QmdPU7PfRyKehdrP5A3WqmjyD6bhVpU1mLGKppa2FjGDjZ";
constexpr char kRelayHex[] = "1220df98100149311096b2d532b1dfa065a9835993b1e0accbb75c646aa70c31c8cc";
constexpr char kTarget[] = "QmVT6GYwjeeAF5TR485Yc58S3xRF5EFsZ5YAF4VcP3URHt";
constexpr char kTargetHex[] = "122069a831853dfca2f1bcc129355b213b4889439dbe7b2734d7b3ab6b2f4abd630b";

// Both fields are compared exactly, so text that parses but prints differently belongs in
// NonCanonicalTextIsNormalised instead.
struct Vector {
  std::string text;  // canonical text
  std::string hex;   // binary form
};

// Canonical text <-> binary pairs: multiaddr.feature, the multiaddr README,
// the libp2p addressing document, and one case per kind of value.
std::vector<Vector> Vectors() {
  // In the first pair 04 is ip4, c000022a its four address bytes, 06 is tcp and 01bb is port 443,
  // high byte first. Codes above 127 are varints: udp is 273, written 91 02 (17 + 2 * 128). Values
  // of variable size carry a length first, as in 0b for the 11 bytes of example.com.
  return {
      {"/ip4/192.0.2.42/tcp/443", "04c000022a0601bb"},
      {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
      {"/ip4/0.0.0.0/tcp/0", "0400000000060000"},
      {"/ip4/255.255.255.255/tcp/65535", "04ffffffff06ffff"},
      {"/ip6/2001:db8::1/tcp/4001", "2920010db8000000000000000000000001060fa1"},
      {"/ip6/::1/udp/4001/quic-v1", "2900000000000000000000000000000001" "91020fa1cd03"},
      {"/ip6/::ffff:192.0.2.1/tcp/1", "2900000000000000000000ffffc0000201060001"},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/80", "2a0465746830" "29fe800000000000000000000000000001" "060050"},
      {"/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
      {"/dns6/example.com/tcp/443/ws", "370b6578616d706c652e636f6d0601bbdd03"},
      {"/dns/example.com/tcp/443/tls/sni/example.com/ws",
       "350b6578616d706c652e636f6d0601bbc003c1030b6578616d706c652e636f6ddd03"},
      {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
      {"/ip4/1.2.3.4/udp/443/quic", "04010203049102" "01bbcc03"},
      {"/ip4/1.2.3.4/udp/443/quic-v1/webtransport/certhash/"
       "uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw",
       "04010203049102" "01bbcd03d103d20322"
       "1220000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct", "04010203049102" "00019802"},
      {"/webrtc", "9902"},
      {"/p2p-circuit", "a202"},
      {"/unix/tmp/p2p.sock", "90030d2f746d702f7032702e736f636b"},
      {"/ip4/1.2.3.4/tcp/80/unix/a/b", "0401020304060050" "9003042f612f62"},
      {"/ipcidr/24", "2b18"},
      {"/sctp/9/dccp/10/utp/udt", "8401" "0009" "21000a" "ae02" "ad02"},
      {"/noise/http/https", "c603" "e003" "bb03"},
      {"/p2p-webrtc-star/p2p-webrtc-direct/p2p-stardust/p2p-websocket-star", "9302" "9402" "9502" "df03"},
      {std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kEdPeer,
       std::string("0401020304060fa1a50326") + kEdPeerHex},
      {std::string("/ip4/192.0.2.0/tcp/5002/p2p/") + kRelay + "/p2p-circuit/p2p/" + kTarget,
       std::string("04c0000200") + "06138a" + "a50322" + kRelayHex + "a202" + "a50322" + kTargetHex},
  };
}

// Each direction is checked on its own against the literals, so an encoder and a decoder that
// share the same mistake can't hide it from each other.
TEST(Multiaddr, TextAndBinaryFormsMatch) {
  for (const auto& v : Vectors()) {
    auto from_text = Multiaddr::Parse(v.text);
    ASSERT_TRUE(from_text) << v.text << ": " << from_text.error().message();
    EXPECT_EQ(HexEncode(from_text->bytes()), v.hex) << v.text;
    EXPECT_EQ(from_text->ToString(), v.text);

    auto from_bytes = Multiaddr::FromBytes(Hex(v.hex));
    ASSERT_TRUE(from_bytes) << v.hex << ": " << from_bytes.error().message();
    EXPECT_EQ(from_bytes->ToString(), v.text);
    // Equality must not depend on whether an address came from text or from bytes.
    EXPECT_EQ(*from_bytes, *from_text);
  }
}

// Several spellings of one address must end up as one text. Ports lose leading zeros, /ipfs
// becomes /p2p, and a certhash given in base32 (b) or base58 (z) comes out in base64url (u). A
// single trailing slash is dropped, except in a unix path, where it is part of the value.
TEST(Multiaddr, NonCanonicalTextIsNormalised) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {std::string("/ipfs/") + kRelay, std::string("/p2p/") + kRelay},
      {std::string("/p2p/") + kEdPeerCid, std::string("/p2p/") + kEdPeer},
      {"/ip6/2001:0DB8:0:0::0001/tcp/1", "/ip6/2001:db8::1/tcp/1"},
      {"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
      {"/ip4/1.2.3.4/ws/", "/ip4/1.2.3.4/ws"},
      {"/unix/tmp/a/", "/unix/tmp/a/"},  // a path keeps everything
      {"/certhash/bciqaaaicamcakbqhbaequcymbuha6earcijrifiwc4mbsgq3dqor4hy",
       "/certhash/uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw"},
      {"/certhash/zQmNLfbof5rLekrACjeuLk9JmGZD2HDBHCU4z16iYKmx5SE",
       "/certhash/uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Addr(c.in).ToString(), c.out) << c.in;
  }
}

TEST(Multiaddr, ComponentsCarryCodeNameValueAndRawValue) {
  // The component table of multiaddr.feature.
  Multiaddr a = Addr("/ip4/192.0.2.42/tcp/443");
  // Stops the test here if the count is wrong, since the indexing below would run out of range.
  ASSERT_EQ(a.components().size(), 2u);
  const auto& ip = a.components()[0];
  EXPECT_EQ(ip.code, 4u);
  EXPECT_EQ(ip.name, "ip4");
  EXPECT_EQ(ip.value, "192.0.2.42");
  EXPECT_EQ(HexEncode(ip.raw), "c000022a");
  const auto& tcp = a.components()[1];
  EXPECT_EQ(tcp.code, 6u);
  EXPECT_EQ(tcp.name, "tcp");
  EXPECT_EQ(tcp.value, "443");
  EXPECT_EQ(HexEncode(tcp.raw), "01bb");

  // Parsing the /ipfs alias must leave no trace of it: the component itself is named p2p, not just
  // the printed text.
  Multiaddr p = Addr(std::string("/ipfs/") + kRelay + "/p2p-circuit");
  ASSERT_EQ(p.components().size(), 2u);
  EXPECT_EQ(p.components()[0].name, "p2p");
  EXPECT_EQ(p.components()[0].value, kRelay);
  EXPECT_EQ(HexEncode(p.components()[0].raw), kRelayHex);  // no length prefix
  // A protocol without a value still gives a component, with both of its value forms empty.
  EXPECT_EQ(p.components()[1].value, "");
  EXPECT_TRUE(p.components()[1].raw.empty());
}

TEST(Multiaddr, RejectsInvalidText) {
  const char* bad[] = {
      "",
      "ip4/1.2.3.4",
      "/",
      "//ip4/1.2.3.4",
      "/ip4/1.2.3.4//tcp/1",
      "/ip4",
      "/ip4/1.2.3",
      "/ip4/1.2.3.4.5",
      "/ip4/256.0.0.1",
      "/ip4/01.2.3.4",
      "/ip4/1.2.3.",
      "/ip4/1.2.3.4a",
      "/ip4/ 1.2.3.4",
      "/ip6/::g",
      "/ip6/1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/ip6/2001:db8::1::1",
      "/tcp",
      "/tcp/",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/+1",
      "/tcp/0x10",
      "/tcp/99999999999999999999",
      "/udp/abc",
      "/ipcidr/256",
      "/dns4",
      "/dns4/",
      "/ip6zone//ip6/::1",
      "/sni",
      "/unix",
      "/unix/",
      "/p2p",
      "/p2p/",
      "/p2p/notapeerid",
      "/p2p/QmdPU7PfRyKehdrP5A3WqmjyD6bhVpU1mLGKppa2FjGDj0",  // '0' is not base58
      "/certhash",
      "/certhash/xyz",
      "/certhash/uEiA",  // 12 20: a sha2-256 multihash without its digest
      "/foo",
      "/ip4/1.2.3.4/tcp/80/ws/extra",
      "/IP4/1.2.3.4",
      "/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234",  // not supported
  };
  // The first text wrongly accepted ends the test, so entries after it are not tried in that run.
  for (const char* text : bad) {
    auto a = Multiaddr::Parse(text);
    ASSERT_FALSE(a) << "accepted \"" << text << "\" as " << a->ToString();
    EXPECT_TRUE(a.error().is(ErrorKind::kInvalid)) << text;
    EXPECT_NE(a.error().message().find("invalid multiaddr"), std::string::npos) << text;
  }
}

// Varints must be complete, short enough and minimal: e7 07 reads as 103 + 7 * 128 = 999, an
// unknown code, while 84 00 is refused as a longer way to write 4. A huge declared length has to
// come out as truncation, not wrap around. Values that could not be printed unambiguously are
// refused too: a dns name a/b would read back as two components, and anything after a unix path
// would read as more path.
TEST(Multiaddr, RejectsInvalidBytes) {
  struct Case {
    const char* hex;
    const char* why;  // expected in the error message
  } cases[] = {
      {"", "empty"},
      {"04c00002", "ip4: value truncated"},
      {"04c000022a06", "tcp: value truncated"},
      {"04c000022a0601", "tcp: value truncated"},
      {"e707", "unknown protocol code 999"},
      {"ffffffffffffffffff01", "varint too long"},
      {"8400c000022a", "not minimally encoded"},
      {"a5", "truncated varint"},
      {"35", "truncated varint"},
      {"350b6578616d", "dns: value truncated"},
      {"35ffffffffffffff7f61", "dns: value truncated"},
      {"358b00", "not minimally encoded"},
      {"3500", "dns: empty value"},
      {"3503612f62", "contains '/'"},
      {"9003026162", "not absolute"},
      {"9003022f61" "0601bb", "unix: path must be the last component"},
      {"a50300", "p2p: invalid peer id"},
      {"a503031220ff", "p2p: invalid peer id"},
      {"d203021220", "certhash: invalid certhash"},
      {"0401020304ff", "truncated varint"},  // a good component, then garbage
  };
  for (const auto& c : cases) {
    auto a = Multiaddr::FromBytes(Hex(c.hex));
    ASSERT_FALSE(a) << c.hex << " accepted as " << a->ToString();
    EXPECT_TRUE(a.error().is(ErrorKind::kInvalid)) << c.hex;
    // Matching the reason shows that the intended check refused the input, and not an earlier one.
    EXPECT_NE(a.error().message().find(c.why), std::string::npos)
        << c.hex << ": " << a.error().message();
  }
}

// Whatever FromBytes accepts must print as text that parses back to the very
// same bytes; otherwise addresses change as they travel between peers.
void ExpectStableRoundTrip(const Multiaddr& a) {
  // A fatal failure returns from this helper only, so the mutation loop that called it goes on
  // with its next input.
  auto again = Multiaddr::Parse(a.ToString());
  ASSERT_TRUE(again) << HexEncode(a.bytes()) << " printed as " << a.ToString() << ": "
                     << again.error().message();
  EXPECT_EQ(HexEncode(again->bytes()), HexEncode(a.bytes())) << a.ToString();
}

// The generator has a fixed seed and is used without library distributions, so a failure repeats
// on every run. All vectors draw from the one sequence: adding or resizing a vector changes the
// mutations of those after it.
TEST(Multiaddr, SurvivesEveryPrefixAndRandomMutations) {
  std::mt19937 rng(20240611);
  for (const auto& v : Vectors()) {
    Bytes full = Hex(v.hex);
    for (size_t n = 0; n <= full.size(); ++n) {
      auto a = Multiaddr::FromBytes(ByteSpan(full.data(), n));
      // Refusal is a fine outcome for damaged input; only what gets accepted has to be stable.
      if (a) ExpectStableRoundTrip(*a);
    }
    for (int i = 0; i < 2000; ++i) {
      Bytes m = full;
      int edits = 1 + static_cast<int>(rng() % 3);
      // Erasures can empty a short input such as 2b18 before all edits are done; stopping then
      // avoids taking a remainder by zero on the next line.
      for (int e = 0; e < edits && !m.empty(); ++e) {
        size_t at = rng() % m.size();
        switch (rng() % 4) {
          case 0: m[at] = static_cast<uint8_t>(rng()); break;
          case 1: m[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 2: m.insert(m.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng())); break;
          case 3: m.erase(m.begin() + static_cast<ptrdiff_t>(at)); break;
        }
      }
      auto a = Multiaddr::FromBytes(m);
      if (a) ExpectStableRoundTrip(*a);

      std::string t = v.text;
      size_t at = rng() % t.size();
      // The set has exactly 21 characters, so the terminating zero is never picked; keep the
      // divisor in step with the string. Separators, digits and hex letters keep many of the
      // results close to valid.
      t[at] = "/0123456789abcdef:.%-"[rng() % 21];
      auto p = Multiaddr::Parse(t);
      if (p) ExpectStableRoundTrip(*p);
    }
  }
}

TEST(Multiaddr, EncapsulateAndDecapsulate) {
  Multiaddr base = Addr("/ip4/1.2.3.4/tcp/1234/ws");
  EXPECT_EQ(Addr("/ip4/1.2.3.4").Encapsulate(Addr("/tcp/1234/ws")), base);
  // An empty address is the neutral element for joining, although Parse refuses empty text.
  EXPECT_EQ(Multiaddr().Encapsulate(base), base);

  std::string relayed = std::string("/ip4/192.0.2.0/tcp/5002/p2p/") + kRelay + "/p2p-circuit/p2p/" + kTarget;
  struct Case {
    std::string addr, inner, want;
  } cases[] = {
      {"/ip4/1.2.3.4/tcp/1234/ws", "/ws", "/ip4/1.2.3.4/tcp/1234"},
      {"/ip4/1.2.3.4/tcp/1234/ws", "/tcp/1234/ws", "/ip4/1.2.3.4"},
      {"/ip4/1.2.3.4/tcp/1234/ws", "/tcp/1234", "/ip4/1.2.3.4"},
      {"/ip4/1.2.3.4/tcp/1234/ws", "/tcp/1235", "/ip4/1.2.3.4/tcp/1234/ws"},
      {"/ip4/1.2.3.4/tcp/1234/ws", "/ip4/1.2.3.4/tcp/1234/ws/ws", "/ip4/1.2.3.4/tcp/1234/ws"},
      // The last occurrence is removed, with everything after it.
      {"/ip4/1.2.3.4/tcp/1/ip4/5.6.7.8/tcp/1", "/tcp/1", "/ip4/1.2.3.4/tcp/1/ip4/5.6.7.8"},
      {relayed, std::string("/p2p/") + kTarget, std::string("/ip4/192.0.2.0/tcp/5002/p2p/") + kRelay + "/p2p-circuit"},
      {relayed, "/p2p-circuit", std::string("/ip4/192.0.2.0/tcp/5002/p2p/") + kRelay},
      // The bytes of /tcp/258 (06 01 02) occur inside this ip4 value; only
      // whole components match.
      {"/ip4/6.1.2.3", "/tcp/258", "/ip4/6.1.2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Addr(c.addr).Decapsulate(Addr(c.inner)).ToString(), c.want) << c.addr << " - " << c.inner;
  }
  EXPECT_EQ(base.Decapsulate(base).ToString(), "");
  EXPECT_TRUE(base.Decapsulate(base).empty());
  // Cuts by protocol alone, whatever the value, and takes the following /ws along; a protocol that
  // is not present changes nothing.
  EXPECT_EQ(base.DecapsulateCode(ma::kTcp).ToString(), "/ip4/1.2.3.4");
  EXPECT_EQ(base.DecapsulateCode(ma::kUdp), base);
}

TEST(Multiaddr, PeerAndCircuitHelpers) {
  std::string relay_addr = std::string("/ip4/192.0.2.0/tcp/5002/p2p/") + kRelay;
  Multiaddr circuit = Addr(relay_addr + "/p2p-circuit/p2p/" + kTarget);
  Multiaddr plain = Addr("/ip4/192.0.2.0/tcp/5002");
  Multiaddr relay = Addr(relay_addr);

  EXPECT_TRUE(circuit.IsCircuit());
  EXPECT_FALSE(relay.IsCircuit());

  ASSERT_TRUE(circuit.GetPeerId());
  EXPECT_EQ(circuit.GetPeerId()->ToString(), kTarget);  // the trailing one
  EXPECT_EQ(circuit.ValueForProtocol(ma::kP2p), kRelay);  // the first one
  EXPECT_EQ(circuit.ValueForProtocol(ma::kTcp), "5002");
  EXPECT_EQ(circuit.ValueForProtocol(ma::kUdp), std::nullopt);
  EXPECT_EQ(circuit.WithoutPeerId().ToString(), relay_addr + "/p2p-circuit");
  // A circuit address that stops at /p2p-circuit names its relay but no target, so the relay's ID
  // must not be returned as the peer's.
  EXPECT_FALSE(Addr(relay_addr + "/p2p-circuit").GetPeerId());

  EXPECT_EQ(relay.WithoutPeerId(), plain);
  EXPECT_EQ(plain.WithoutPeerId(), plain);
  EXPECT_FALSE(plain.GetPeerId());

  auto relay_id = PeerId::Decode(kRelay);
  auto target_id = PeerId::Decode(kTarget);
  ASSERT_TRUE(relay_id && target_id);
  EXPECT_EQ(plain.WithPeerId(*relay_id), relay);
  // Adding the ID that is already at the end is not an error and does not append it twice.
  EXPECT_EQ(relay.WithPeerId(*relay_id), relay);
  // A different ID is refused instead of replacing or following the existing one.
  auto clash = relay.WithPeerId(*target_id);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(ErrorKind::kInvalid));
  ASSERT_TRUE(Multiaddr::ForPeer(*target_id));
  EXPECT_EQ(Multiaddr::ForPeer(*target_id)->ToString(), std::string("/p2p/") + kTarget);
  EXPECT_FALSE(Multiaddr::ForPeer(PeerId()));
}

TEST(Multiaddr, TcpEndpoints) {
  struct Case {
    std::string addr;
    bool ipv6;
    std::string host, zone;
    uint16_t port;
  } good[] = {
      {"/ip4/192.0.2.1/tcp/4001", false, "192.0.2.1", "", 4001},
      {std::string("/ip4/10.0.0.1/tcp/65535/p2p/") + kEdPeer, false, "10.0.0.1", "", 65535},
      {"/ip6/2001:db8::1/tcp/443", true, "2001:db8::1", "", 443},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/0", true, "fe80::1", "eth0", 0},
  };
  for (const auto& c : good) {
    Multiaddr a = Addr(c.addr);
    auto ep = a.ToTcpEndpoint();
    ASSERT_TRUE(ep) << c.addr << ": " << ep.error().message();
    EXPECT_EQ(ep->ipv6, c.ipv6) << c.addr;
    EXPECT_EQ(ep->host, c.host) << c.addr;
    EXPECT_EQ(ep->zone, c.zone) << c.addr;
    EXPECT_EQ(ep->port, c.port) << c.addr;
    // ip holds the raw address bytes, so its size must agree with the ipv6 flag.
    EXPECT_EQ(ep->ip.size(), c.ipv6 ? 16u : 4u) << c.addr;
    auto back = Multiaddr::FromTcpEndpoint(*ep);
    ASSERT_TRUE(back) << c.addr;
    // An endpoint has no room for a peer ID, so the way back can only give the address without it.
    EXPECT_EQ(*back, a.WithoutPeerId()) << c.addr;
  }
  const char* bad[] = {
      "/dns4/example.com/tcp/1", "/ip4/1.2.3.4/udp/1", "/ip4/1.2.3.4/tcp/1/ws",
      "/ip4/1.2.3.4",            "/tcp/1",             "/ip6zone/eth0/ip4/1.2.3.4/tcp/1",
      "/ip4/1.2.3.4/tcp/1/p2p-circuit",
  };
  // These are all valid multiaddrs, which Addr confirms; only the conversion may fail. Each lacks
  // a literal IP with a TCP port, has a further layer on top, or puts a zone before ip4.
  for (const char* text : bad) {
    auto ep = Addr(text).ToTcpEndpoint();
    ASSERT_FALSE(ep) << text;
    EXPECT_TRUE(ep.error().is(ErrorKind::kInvalid)) << text;
  }
  TcpEndpoint odd;
  // Three bytes are neither an IPv4 nor an IPv6 address.
  odd.ip = {1, 2, 3};
  EXPECT_FALSE(Multiaddr::FromTcpEndpoint(odd));
  // Now the length is right for IPv4, so the next refusal is not about the size of ip.
  odd.ip = {1, 2, 3, 4};
  odd.zone = "eth0";  // zones belong to IPv6
  EXPECT_FALSE(Multiaddr::FromTcpEndpoint(odd));
}

}  // namespace
}  // namespace emberlane::p2p
