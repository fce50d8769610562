// The libp2p handshake between two of our state machines: identities of
// every key type, messages passed through the framing whole and cut at
// every byte, the expected peer ID enforced, and every tampered or
// truncated message refused without harm.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "p2p/noise/frame.h"
#include "p2p/noise/handshake.h"

namespace emberlane::p2p::noise {
namespace {

// Two Handshake objects talk through memory here, without sockets: Exchange takes each message
// from the side whose turn it is, frames it, feeds it to the other side and stops at the first
// error. Once all three have passed, Finish on each side yields a HandshakeResult, whose cipher
// states ExpectTransportWorks tries in both directions. The failure tests use the same path with a
// mangle callback or a wrong expected peer. Checking payloads needs a peer that misbehaves under
// valid encryption, so there a FakeResponder drives the Noise layer directly. A Handshake serves
// one run, so loops build new objects for each case.
constexpr size_t kWhole = std::numeric_limits<size_t>::max();

crypto::PrivateKey Identity(uint8_t seed_byte) {
  auto k = crypto::PrivateKey::Ed25519FromSeed(Bytes(32, seed_byte));
  EXPECT_TRUE(k.has_value());
  return k.value_or(crypto::PrivateKey{});
}

PeerId IdOf(const crypto::PrivateKey& k) {
  auto id = PeerId::FromPublicKey(k.GetPublic());
  EXPECT_TRUE(id.has_value());
  return id.value_or(PeerId{});
}

// Passes the three messages between the sides, each framed and fed to a
// FrameReader in two reads split at cut. mangle may alter a framed
// message on its way.
Result<void> Exchange(Handshake& init, Handshake& resp, size_t cut = kWhole,
                      const std::function<void(int, Bytes&)>& mangle = {}) {
  // The writer alternates with the index: the initiator writes messages 0 and 2, the responder
  // message 1.
  Handshake* sides[2] = {&init, &resp};
  for (int i = 0; i < 3; ++i) {
    Handshake& writer = *sides[i % 2];
    Handshake& reader = *sides[1 - i % 2];
    EXPECT_TRUE(writer.wants_write()) << i;
    EXPECT_FALSE(reader.wants_write()) << i;
    EMB_TRY(msg, writer.WriteMessage());
    Bytes wire;
    EMB_CHECK(AppendFrame(wire, msg));
    if (mangle) mangle(i, wire);
    // A new reader for each message, so bytes left over from one cannot complete the next.
    FrameReader frames;
    std::span<uint8_t> in(wire);
    // Clamping lets one path serve every cut. A 34-byte framed message with cut 5 arrives as 5 and
    // 29 bytes; with cut 260 or kWhole the first read takes all 34 and the second is empty.
    size_t at = std::min(cut, wire.size());
    std::vector<std::span<uint8_t>> reads = {in.first(at), in.subspan(at)};
    int got = 0;
    for (std::span<uint8_t> chunk : reads) {
      while (!chunk.empty()) {
        EMB_TRY(step, frames.Feed(chunk));
        chunk = chunk.subspan(step.consumed);
        if (step.status == FrameStatus::kFrame) {
          ++got;
          EMB_CHECK(reader.ReadMessage(step.frame));
        }
      }
    }
    // A frame that is still incomplete is no error to the FrameReader, which waits for more. The
    // count turns that into a failure, and would also catch one message arriving as two frames.
    if (got != 1) return Fail("message " + std::to_string(i) + " did not arrive whole");
  }
  return {};
}

// Both directions of the resulting transport carry data.
void ExpectTransportWorks(HandshakeResult& a, HandshakeResult& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Bytes plain(100, 0x3c);
    // The buffer has room for the header in front and the tag behind. The plaintext must start
    // right after the header, where SealFrame expects it.
    Bytes buf(plain.size() + kFrameOverhead);
    std::copy(plain.begin(), plain.end(), buf.begin() + kFrameHeaderLen);
    ASSERT_TRUE(SealFrame(from->send, buf, plain.size()).has_value());
    // This moves the receive state out of the result, so a pair of results can go through this
    // check only once.
    TransportReader reader(std::move(to->recv));
    auto step = reader.Feed(buf);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    ASSERT_EQ(step->status, FrameStatus::kFrame);
    EXPECT_EQ(Bytes(step->frame.begin(), step->frame.end()), plain);
  }
}

TEST(Handshake, CompletesForEveryIdentityKeyType) {
  using crypto::KeyType;
  // Each key type appears once as initiator and once as responder, so both the signing and the
  // verifying of each are covered in both roles.
  const std::vector<std::pair<KeyType, KeyType>> pairs = {
      {KeyType::kEd25519, KeyType::kEd25519},
      {KeyType::kSecp256k1, KeyType::kECDSA},
      {KeyType::kECDSA, KeyType::kRSA},
      {KeyType::kRSA, KeyType::kSecp256k1},
  };
  for (auto [ti, tr] : pairs) {
    SCOPED_TRACE(std::string(crypto::KeyTypeName(ti)) + " -> " + std::string(crypto::KeyTypeName(tr)));
    auto ki = crypto::PrivateKey::Generate(ti);
    auto kr = crypto::PrivateKey::Generate(tr);
    ASSERT_TRUE(ki && kr);
    // Only the initiator is told whom to expect; the responder learns its peer's identity from
    // message 3.
    auto init = Handshake::Initiator(*ki, IdOf(*kr));
    auto resp = Handshake::Responder(*kr);
    ASSERT_TRUE(init && resp);
    auto r = Exchange(*init, *resp);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(init->done() && resp->done());

    auto ri = init->Finish();
    auto rr = resp->Finish();
    ASSERT_TRUE(ri && rr);
    EXPECT_EQ(ri->remote_peer, IdOf(*kr));
    EXPECT_EQ(rr->remote_peer, IdOf(*ki));
    EXPECT_EQ(ri->remote_key, kr->GetPublic());
    EXPECT_EQ(rr->remote_key, ki->GetPublic());
    // The hash runs over the whole exchange, so equal values mean both sides saw the same
    // messages.
    EXPECT_EQ(ri->handshake_hash, rr->handshake_hash);
    EXPECT_FALSE(ri->remote_extensions.has_value());  // we send none by default
    ExpectTransportWorks(*ri, *rr);
    EXPECT_FALSE(init->Finish().has_value());  // the result is taken once
  }
}

TEST(Handshake, MessagesCutAtEveryByte) {
  const auto ki = Identity(1);
  const auto kr = Identity(2);
  // The longest framed message is the responder's: cut at every position
  // up to and past it.
  for (size_t cut = 0; cut <= 260; ++cut) {
    // With Ed25519 identities the responder's message is a 32-byte ephemeral key, a 48-byte
    // encrypted static key, a 104-byte payload and a 16-byte tag: 200 bytes, or 202 with the
    // header. Cut 1 splits the length header itself, and cuts from 202 on deliver everything in
    // the first read.
    auto init = Handshake::Initiator(ki, IdOf(kr));
    auto resp = Handshake::Responder(kr);
    ASSERT_TRUE(init && resp);
    auto r = Exchange(*init, *resp, cut);
    ASSERT_TRUE(r.has_value()) << "cut " << cut << ": " << r.error().message();
    ASSERT_TRUE(init->done() && resp->done()) << cut;
  }
}

// Only the initiator gets the options, and its list travels in the payload of message 3, so the
// responder's result is the one to look at. The missing expected peer means that any identity is
// accepted.
TEST(Handshake, EarlyMuxerListReachesThePeer) {
  HandshakeOptions opts;
  opts.stream_muxers = {"/yamux/1.0.0"};
  auto init = Handshake::Initiator(Identity(1), std::nullopt, opts);
  auto resp = Handshake::Responder(Identity(2));
  ASSERT_TRUE(init && resp);
  ASSERT_TRUE(Exchange(*init, *resp).has_value());
  auto rr = resp->Finish();
  ASSERT_TRUE(rr.has_value());
  ASSERT_TRUE(rr->remote_extensions.has_value());
  EXPECT_EQ(rr->remote_extensions->stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
}

// The initiator stops before message 3, so its identity never reaches a
// responder it did not ask for.
TEST(Handshake, RefusesUnexpectedPeer) {
  const auto ki = Identity(1);
  const auto kr = Identity(2);
  const PeerId other = IdOf(Identity(3));
  auto init = Handshake::Initiator(ki, other);
  auto resp = Handshake::Responder(kr);
  ASSERT_TRUE(init && resp);
  // Messages 0 and 1 are both written normally. The error comes from the initiator's ReadMessage
  // at index 1, which ends Exchange before the loop reaches the third message.
  auto r = Exchange(*init, *resp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "noise: peer id mismatch: expected " + other.ToString() +
                                     ", but remote key matches " + IdOf(kr).ToString());
  EXPECT_EQ(r.error().kind(), ErrorKind::kRefused);
  EXPECT_TRUE(init->failed());
  // The failure is final: the initiator can neither go on writing nor hand out a result.
  EXPECT_FALSE(init->WriteMessage().has_value());
  EXPECT_FALSE(init->Finish().has_value());
}

// Any change to any byte of any message, and any truncation, ends the
// handshake with an error: never a crash, never a responder that
// believes it is done.
TEST(Handshake, TamperedOrTruncatedMessagesFail) {
  const auto ki = Identity(1);
  const auto kr = Identity(2);
  // Sizes of the three messages, from one clean run.
  std::vector<size_t> sizes;
  {
    auto init = Handshake::Initiator(ki, IdOf(kr));
    auto resp = Handshake::Responder(kr);
    ASSERT_TRUE(init && resp);
    // The callback only measures here and leaves the bytes alone. It sees the framed message,
    // hence the 2 header bytes taken off.
    ASSERT_TRUE(Exchange(*init, *resp, kWhole, [&](int, Bytes& w) { sizes.push_back(w.size() - 2); }));
  }
  ASSERT_EQ(sizes.size(), 3u);
  // The first message is just the ephemeral public key: its payload is empty, and with no key
  // agreed yet there is no tag.
  EXPECT_EQ(sizes[0], 32u);

  struct Change {
    std::string what;
    std::function<void(Bytes&)> apply;  // applied to the framed message
  };
  std::vector<std::pair<int, Change>> changes;
  for (int m = 0; m < 3; ++m) {
    for (size_t at = 0; at < sizes[m]; ++at) {
      // The lowest and the highest bit. X25519 ignores the top bit of a public key, so flipping
      // 0x80 in byte 31 of message 0 leaves the shared secret as it was; the handshake still fails
      // because the transcript hash covers the bytes as sent.
      for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}}) {
        changes.push_back({m, {"flip byte " + std::to_string(at) + " mask " + std::to_string(mask),
                               [at, mask](Bytes& w) { w[kFrameHeaderLen + at] ^= mask; }}});
      }
    }
    // The header is rewritten to the shorter length, so the framing delivers the cut message as a
    // complete one and the handshake itself has to refuse it. Length 0 is included, the full
    // length is not.
    for (size_t len = 0; len < sizes[m]; ++len) {
      changes.push_back({m, {"truncate to " + std::to_string(len), [len](Bytes& w) {
                               w.resize(kFrameHeaderLen + len);
                               PutFrameHeader(std::span<uint8_t>(w).first<kFrameHeaderLen>(), len);
                             }}});
    }
  }
  for (const auto& entry : changes) {
    const int m = entry.first;
    const Change& change = entry.second;
    SCOPED_TRACE("message " + std::to_string(m) + ": " + change.what);
    auto init = Handshake::Initiator(ki, IdOf(kr));
    auto resp = Handshake::Responder(kr);
    ASSERT_TRUE(init && resp);
    // Just message m is altered; those before it pass unchanged, so the handshake is in its normal
    // state when the change arrives.
    auto r = Exchange(*init, *resp, kWhole, [&](int i, Bytes& w) {
      if (i == m) change.apply(w);
    });
    ASSERT_FALSE(r.has_value());
    // Either side may be the one to notice. A flipped bit in message 0 still looks like a key to
    // the responder, and the initiator fails on the answer.
    EXPECT_TRUE(init->failed() || resp->failed());
    EXPECT_FALSE(resp->done());
    EXPECT_FALSE(resp->Finish().has_value());
    // For message 2 the initiator has already written its last message and cannot know that it was
    // damaged, so its Finish is checked only for the first two.
    if (m < 2) {
      EXPECT_FALSE(init->Finish().has_value());
    }
  }
}

// A responder built from the bare Noise layer, so that message 2 can carry
// any payload.
struct FakeResponder {
  // Must stay declared before hs, which is initialised from it. The tests also need its public
  // half, since that is what a valid identity signature covers.
  KeyPair s = KeyPair::Generate().value_or(KeyPair{});
  HandshakeState hs{Role::kResponder, s, {}};
};

// Signs the fixed prefix followed by the Noise static key, which ties that key to the identity. If
// signing fails the result is empty, which the initiator refuses like any bad signature.
Bytes SignedBy(const crypto::PrivateKey& k, const DhPublic& static_key) {
  Bytes data(kSignaturePrefix.begin(), kSignaturePrefix.end());
  data.insert(data.end(), static_key.begin(), static_key.end());
  return k.Sign(data).value_or(Bytes{});
}

TEST(Handshake, ChecksTheRemotePayload) {
  const auto ki = Identity(1);
  const auto kr = Identity(2);
  const auto mallory = Identity(9);
  struct Case {
    std::string name;
    std::function<Bytes(const DhPublic&)> payload;
    std::string error;  // empty: accepted
  };
  auto encode = [](Bytes key, Bytes sig, std::optional<NoiseExtensions> ext = std::nullopt) {
    return EncodePayload(HandshakePayload{std::move(key), std::move(sig), std::move(ext)});
  };
  // Each payload is a function of the static key because each case gets a new FakeResponder with a
  // new key. The empty payload lacks both key and signature and reports the key, so that check
  // comes first. In the case that is not a protobuf, 0x0a 0x7f announces 127 bytes for field 1
  // while one follows.
  const std::vector<Case> cases = {
      {"valid, with extensions and unknown fields",
       [&](const DhPublic& s) {
         Bytes p = encode(kr.GetPublic().Marshal(), SignedBy(kr, s), NoiseExtensions{{Bytes{1, 2, 3}}, {"/yamux/1.0.0"}});
         // 0x28 is field 5 as a varint, with value 7; 0x32 is field 6 as a one-byte string.
         p.insert(p.end(), {0x28, 0x07, 0x32, 0x01, 0xff});  // fields 5 and 6
         return p;
       },
       ""},
      {"signed by another key", [&](const DhPublic& s) { return encode(kr.GetPublic().Marshal(), SignedBy(mallory, s)); },
       "noise: remote static key signature is invalid"},
      {"signature over another static key",
       [&](const DhPublic&) { return encode(kr.GetPublic().Marshal(), SignedBy(kr, DhPublic{})); },
       "noise: remote static key signature is invalid"},
      {"no signature", [&](const DhPublic&) { return encode(kr.GetPublic().Marshal(), {}); },
       "noise: remote static key signature is invalid"},
      {"no identity key", [&](const DhPublic& s) { return encode({}, SignedBy(kr, s)); },
       "noise: remote sent no identity key"},
      {"garbage identity key", [&](const DhPublic& s) { return encode({0x08, 0x01, 0x12, 0x01, 0x00}, SignedBy(kr, s)); },
       "noise: remote identity key: "},
      {"not a protobuf", [&](const DhPublic&) { return Bytes{0x0a, 0x7f, 0x00}; },
       "noise: decode handshake payload: truncated field"},
      {"empty payload", [&](const DhPublic&) { return Bytes{}; }, "noise: remote sent no identity key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = Handshake::Initiator(ki, IdOf(kr));
    ASSERT_TRUE(init.has_value());
    FakeResponder fake;
    auto m1 = init->WriteMessage();
    ASSERT_TRUE(m1 && fake.hs.ReadMessage(*m1));
    Bytes m2;
    // The Noise layer encrypts the payload correctly, so message 2 decrypts and only the check of
    // its content can fail.
    ASSERT_TRUE(fake.hs.WriteMessage(c.payload(fake.s.public_key()), m2));
    auto r = init->ReadMessage(m2);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      // Compared as a prefix, because the garbage key case ends with whatever detail the key
      // parser adds.
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
      EXPECT_FALSE(init->WriteMessage().has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The initiator has to write message 3 before Finish will give a result.
    auto m3 = init->WriteMessage();
    ASSERT_TRUE(m3 && fake.hs.ReadMessage(*m3));
    auto res = init->Finish();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->remote_peer, IdOf(kr));
    ASSERT_TRUE(res->remote_extensions.has_value());
    EXPECT_EQ(res->remote_extensions->stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
  }
}

TEST(Handshake, CallsOutOfOrderAreRefused) {
  auto init = Handshake::Initiator(Identity(1), std::nullopt);
  auto resp = Handshake::Responder(Identity(2));
  ASSERT_TRUE(init && resp);
  EXPECT_FALSE(init->Finish().has_value());
  EXPECT_FALSE(resp->WriteMessage().has_value());  // the responder speaks second
  // 32 bytes is the length of a first message, but the initiator has to write first, so the call
  // is refused for its order.
  EXPECT_FALSE(init->ReadMessage(Bytes(32, 1)).has_value());
  EXPECT_FALSE(resp->failed() || init->failed());  // a refused call changes nothing
  auto m1 = init->WriteMessage();
  ASSERT_TRUE(m1.has_value());
  // Having written message 1, the initiator must read before it may write again.
  EXPECT_FALSE(init->WriteMessage().has_value());
  // A default-constructed private key holds no key, and this is refused at construction rather
  // than during the exchange.
  EXPECT_FALSE(Handshake::Responder(crypto::PrivateKey{}).has_value());
}

}  // namespace
}  // namespace emberlane::p2p::noise
