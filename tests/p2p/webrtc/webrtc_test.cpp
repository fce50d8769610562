// The WebRTC-direct pieces that work on bytes alone: STUN messages, the
// stream framing, the Noise prologue and address parsing. The connection
// itself is exercised against go-libp2p in tests/interop.
#include <gtest/gtest.h>

#include "common/encoding.h"
#include "p2p/webrtc/conn.h"
#include "p2p/webrtc/framing.h"
#include "p2p/webrtc/stun.h"
#include "p2p/webrtc/transport.h"

namespace emberlane::p2p::webrtc {
namespace {

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ' || h[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// RFC 5769 2.1: a binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED,
// USERNAME, MESSAGE-INTEGRITY and FINGERPRINT.
TEST(Stun, Rfc5769RequestChecksOut) {
  Bytes msg = Hex("000100582112a442b7e7a701bc34d686fa87dfae");
  const Bytes software = Hex("802200105354554e207465737420636c69656e74");
  msg.insert(msg.end(), software.begin(), software.end());
  for (auto part : {"002400046e0001ff", "80290008932ff9b151263b36", "000600096576746a3a68367659202020",
                    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2", "80280004e57a3bcf"}) {
    const Bytes b = Hex(part);
    msg.insert(msg.end(), b.begin(), b.end());
  }
  auto m = stun::Parse(msg);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, stun::kBindingRequest);
  ASSERT_NE(m->Find(stun::kUsername), nullptr);
  EXPECT_EQ(std::string(m->Find(stun::kUsername)->value.begin(), m->Find(stun::kUsername)->value.end()), "evtj:h6vY");
  EXPECT_TRUE(stun::CheckFingerprint(msg, *m));
  EXPECT_TRUE(stun::CheckIntegrity(msg, *m, "VOkJxbRl1RmTxUk/WvJxBt"));
  EXPECT_FALSE(stun::CheckIntegrity(msg, *m, "VOkJxbRl1RmTxUk/WvJxBT"));
  Bytes tampered = msg;
  tampered[30] ^= 1;  // inside SOFTWARE
  auto t = stun::Parse(tampered);
  ASSERT_TRUE(t);
  EXPECT_FALSE(stun::CheckFingerprint(tampered, *t));
  EXPECT_FALSE(stun::CheckIntegrity(tampered, *t, "VOkJxbRl1RmTxUk/WvJxBt"));
}

TEST(Stun, BuiltMessagesParseAndCarryTheirAddress) {
  stun::TransactionId tid{};
  for (size_t i = 0; i < tid.size(); ++i) tid[i] = static_cast<uint8_t>(i * 7);
  for (const char* ip : {"127.0.0.1", "2001:db8::5"}) {
    SCOPED_TRACE(ip);
    const asio::ip::udp::endpoint ep(asio::ip::make_address(ip), 40123);
    Bytes msg = stun::Builder(stun::kBindingSuccess, tid).AddXorAddress(ep).Finish("secret-password");
    auto m = stun::Parse(msg);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->tid, tid);
    EXPECT_TRUE(stun::CheckFingerprint(msg, *m));
    EXPECT_TRUE(stun::CheckIntegrity(msg, *m, "secret-password"));
    EXPECT_EQ(stun::XorMappedAddress(*m), ep);
  }
  // Without a key: a fingerprint, and no integrity to pass.
  Bytes plain = stun::Builder(stun::kBindingRequest, tid).Add(stun::kUseCandidate, {}).Finish(std::nullopt);
  auto m = stun::Parse(plain);
  ASSERT_TRUE(m);
  EXPECT_TRUE(stun::CheckFingerprint(plain, *m));
  EXPECT_FALSE(stun::CheckIntegrity(plain, *m, ""));
}

TEST(Stun, MalformedMessagesAreRefused) {
  stun::TransactionId tid{};
  const Bytes good = stun::Builder(stun::kBindingRequest, tid).AddU32(stun::kPriority, 7).Finish("k");
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"header only cut", Bytes(good.begin(), good.begin() + 12)});
  cases.push_back({"length beyond data", Bytes(good.begin(), good.end() - 4)});
  Bytes wrong_cookie = good;
  wrong_cookie[4] ^= 0xff;
  cases.push_back({"wrong magic cookie", wrong_cookie});
  Bytes dtls = good;
  dtls[0] = 22;  // a DTLS handshake record
  cases.push_back({"dtls first byte", dtls});
  // An attribute after FINGERPRINT, the header length grown to cover it.
  Bytes after = good;
  const Bytes extra = Hex("00240004 00000001");
  after.insert(after.end(), extra.begin(), extra.end());
  after[3] = static_cast<uint8_t>(after[3] + 8);
  cases.push_back({"attribute after fingerprint", after});
  // An attribute whose length runs past the end.
  Bytes overrun = stun::Builder(stun::kBindingRequest, tid).Finish(std::nullopt);
  const Bytes attr = Hex("00060040 41414141");
  overrun.insert(overrun.end(), attr.begin(), attr.end());
  overrun[3] = static_cast<uint8_t>(overrun[3] + 8);
  cases.push_back({"attribute overruns", overrun});
  for (const auto& c : cases) {
    EXPECT_FALSE(stun::Parse(c.data)) << c.name;
  }
}

TEST(Framing, FramesRoundTripWhateverTheSctpMessageBoundaries) {
  Bytes big(kMaxFramePayload);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  struct Sent {
    std::optional<Flag> flag;
    Bytes payload;
  };
  const std::vector<Sent> sent = {
      {std::nullopt, Bytes{'h', 'i'}}, {Flag::kFin, {}}, {std::nullopt, big}, {Flag::kFinAck, {}},
      {Flag::kStopSending, {}},       {Flag::kReset, {}}};
  Bytes wire;
  for (const auto& s : sent) {
    Bytes f = EncodeFrame(s.flag, s.payload);
    EXPECT_LE(f.size(), kMaxFrame);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // Fed in pieces of 1 byte, 2 bytes (prefixes apart from bodies), 1000
  // bytes and all at once.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{1000}, wire.size()}) {
    SCOPED_TRACE(piece);
    FrameReader r;
    std::vector<Frame> got;
    for (size_t off = 0; off < wire.size(); off += piece) {
      r.Append(ByteSpan(wire).subspan(off, std::min(piece, wire.size() - off)));
      for (;;) {
        auto f = r.Next();
        ASSERT_TRUE(f) << f.error().message();
        if (!*f) break;
        got.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].flag, sent[i].flag) << i;
      EXPECT_EQ(got[i].message, sent[i].payload) << i;
    }
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(Framing, BadFramesAreErrors) {
  struct Case {
    const char* name;
    Bytes wire;
    bool error;
  };
  const Case cases[] = {
      {"length over 16 KiB", Hex("81 80 01"), true},            // 16385
      {"endless varint", Hex("ff ff ff ff ff ff ff ff ff ff ff"), true},
      {"bytes field overruns", Hex("03 12 05 41"), true},
      {"wire type 3", Hex("01 0b"), true},
      // An unknown varint field (errorCode) and an unknown bytes field are
      // skipped; the frame is kept.
      {"unknown fields", Hex("08 18 07 22 02 41 42 08 00"), false},
      {"incomplete prefix", Hex("80"), false},
  };
  for (const auto& c : cases) {
    FrameReader r;
    r.Append(c.wire);
    auto f = r.Next();
    EXPECT_EQ(!f, c.error) << c.name;
  }
  FrameReader r;
  r.Append(Hex("08 18 07 22 02 41 42 08 00"));
  auto f = r.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->flag, Flag::kFin);
  EXPECT_EQ((*f)->error_code, 7u);
}

TEST(WebRtc, NoisePrologueMatchesTheKnownVector) {
  const Bytes client = Hex("12203e79af40d6059617a0d83b83a52ce73b0c1f37a72c6043ad2969e2351bdca870");
  const Bytes server = Hex("122030fc9f469c207419dfdd0aab5f27a86c973c94e40548db9375cca2e915973b99");
  EXPECT_EQ(NoisePrologue(client, server),
            Hex("6c69627032702d7765627274632d6e6f6973653a12203e79af40d6059617a0d83b83a52ce73b0c1f37a72c6043ad2969e2"
                "351bdca870122030fc9f469c207419dfdd0aab5f27a86c973c94e40548db9375cca2e915973b99"));
}

TEST(WebRtc, AddressesItDials) {
  const std::string hash = "uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw";
  struct Case {
    std::string addr;
    bool ok;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/webrtc-direct/certhash/" + hash, true},
      {"/ip6/::1/udp/4001/webrtc-direct/certhash/" + hash + "/certhash/" + hash, true},
      {"/ip4/127.0.0.1/udp/4001/webrtc-direct", false},                        // no certificate hash
      {"/ip4/127.0.0.1/udp/4001/webrtc-direct/certhash/uEQAA", false},         // identity hash only
      {"/ip4/127.0.0.1/udp/0/webrtc-direct/certhash/" + hash, false},          // port 0
      {"/dns4/example.com/udp/4001/webrtc-direct/certhash/" + hash, false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
  };
  WebRtcDirectTransport t;
  for (const auto& c : cases) {
    auto a = Multiaddr::Parse(c.addr);
    if (!a) {
      EXPECT_FALSE(c.ok) << c.addr;
      continue;
    }
    EXPECT_EQ(t.CanDial(*a), c.ok) << c.addr;
  }
  auto a = Multiaddr::Parse(cases[0].addr);
  ASSERT_TRUE(a);
  auto target = ParseWebRtcDirectAddr(*a);
  ASSERT_TRUE(target);
  ASSERT_EQ(target->cert_sha256.size(), 1u);
  EXPECT_EQ(target->cert_sha256[0][1], 1);
  EXPECT_EQ(target->remote.port(), 4001);
}

}  // namespace
}  // namespace emberlane::p2p::webrtc
