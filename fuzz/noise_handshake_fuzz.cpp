// The Noise XX handshake with a peer that the input drives. The first byte
// picks the game:
//   0  we respond; the input is the raw messages 1 and 3
//   1  we initiate; the input is the raw message 2
//   2  we respond to a real initiator whose message 3 carries the input as
//      its handshake payload
//   3  we initiate against a real responder whose message 2 carries the
//      input as its payload
//   4, 5  as 2 and 3, with a valid identity and signature in front of the
//      input (protobuf merges the fields that follow)
// A handshake that completes must hand over the peer it authenticated.
#include "fuzz/fuzz.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/noise/handshake.h"
#include "p2p/noise/payload.h"

using namespace emberlane;
using namespace emberlane::p2p;
using namespace emberlane::p2p::noise;

namespace {

struct Keys {
  crypto::PrivateKey ours, peer;
  KeyPair peer_static;
  Bytes valid_payload;  // the peer's identity and its signature of peer_static
};

const Keys& Fixed() {
  static const Keys k = [] {
    Keys k;
    Bytes a(32, 0x11), b(32, 0x22), s(32, 0x33);
    k.ours = *crypto::PrivateKey::Ed25519FromSeed(a);
    k.peer = *crypto::PrivateKey::Ed25519FromSeed(b);
    k.peer_static = *KeyPair::FromPrivate(s);
    Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
    msg.insert(msg.end(), k.peer_static.public_key().begin(), k.peer_static.public_key().end());
    HandshakePayload p;
    p.identity_key = k.peer.GetPublic().Marshal();
    p.identity_sig = *k.peer.Sign(msg);
    k.valid_payload = EncodePayload(p);
    return k;
  }();
  return k;
}

void CheckFinish(Handshake& h, bool authenticated_peer_known) {
  if (!h.done()) return;
  auto r = h.Finish();
  fuzz::Check(r.has_value());
  if (authenticated_peer_known) fuzz::Check(r->remote_peer == *PeerId::FromPublicKey(Fixed().peer.GetPublic()));
}

void Raw(bool responder, fuzz::Input& in) {
  auto h = responder ? Handshake::Responder(Fixed().ours) : Handshake::Initiator(Fixed().ours, std::nullopt);
  fuzz::Check(h.has_value());
  while (!h->done() && !h->failed()) {
    if (h->wants_write()) {
      if (!h->WriteMessage()) return;
      continue;
    }
    if (in.empty()) return;
    const size_t len = (size_t{in.Byte()} << 8) | in.Byte();
    if (!h->ReadMessage(in.Take(len))) return;
  }
  CheckFinish(*h, false);
}

void Cooperating(bool responder, Bytes payload) {
  const auto& k = Fixed();
  HandshakeState peer(responder ? Role::kInitiator : Role::kResponder, k.peer_static, {});
  auto h = responder ? Handshake::Responder(k.ours) : Handshake::Initiator(k.ours, std::nullopt);
  fuzz::Check(h.has_value());
  while (!h->done() && !h->failed() && !peer.IsFinished()) {
    if (h->wants_write()) {
      auto m = h->WriteMessage();
      if (!m || !peer.ReadMessage(*m)) return;
    } else {
      Bytes m;
      // Only the peer's message with its static key carries the payload.
      const bool last = peer.message_index() >= 1;
      if (!peer.WriteMessage(last ? ByteSpan(payload) : ByteSpan(), m)) return;
      if (!h->ReadMessage(m)) return;
    }
  }
  if (h->wants_write()) {
    auto m = h->WriteMessage();
    if (!m) return;
  }
  CheckFinish(*h, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 6;
  if (mode < 2) {
    Raw(mode == 0, in);
    return 0;
  }
  auto rest = in.Rest();
  Bytes payload;
  if (mode >= 4) payload = Fixed().valid_payload;
  payload.insert(payload.end(), rest.begin(), rest.end());
  if (payload.size() > kMaxMessageLen - 200) return 0;
  Cooperating(mode % 2 == 0, std::move(payload));
  return 0;
}
