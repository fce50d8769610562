/*
 * Binds a libp2p identity to the Noise key exchange and turns the finished exchange into a pair of
 * transport ciphers. The factories sign the static key and encode the payload up front, so
 * WriteMessage only picks what to send, while HandshakeState does the cryptography and tracks the
 * turn. ReadMessage passes the payloads of messages 2 and 3 to VerifyRemote, which fills the
 * remote_ fields once its checks have passed. Finish then moves those fields and the ciphers out.
 */
#include "p2p/noise/handshake.h"

#include <algorithm>
#include <utility>

namespace emberlane::p2p::noise {

namespace {

// Signing and verifying both build their input here, so the two sides agree on the bytes: the
// 24-byte prefix, then the 32-byte key, 56 in total.
Bytes SignedData(const DhPublic& static_key) {
  Bytes data(kSignaturePrefix.size() + static_key.size());
  std::copy(kSignaturePrefix.begin(), kSignaturePrefix.end(), data.begin());
  std::copy(static_key.begin(), static_key.end(), data.begin() + kSignaturePrefix.size());
  return data;
}

Result<std::pair<KeyPair, Bytes>> MakeStaticKeyAndPayload(const crypto::PrivateKey& identity,
                                                          const HandshakeOptions& options) {
  if (!identity.valid()) return Fail("noise: no identity key");
  KeyPair s;
  if (options.static_key) {
    s = *options.static_key;
  } else {
    auto generated = KeyPair::Generate();
    if (!generated) return Fail(generated.error().Wrap("noise"));
    s = std::move(*generated);
  }
  auto sig = identity.Sign(SignedData(s.public_key()));
  if (!sig) return Fail(sig.error().Wrap("noise: sign static key"));
  HandshakePayload payload;
  payload.identity_key = identity.GetPublic().Marshal();
  payload.identity_sig = std::move(*sig);
  if (!options.stream_muxers.empty()) payload.extensions = NoiseExtensions{{}, options.stream_muxers};
  return std::make_pair(std::move(s), EncodePayload(payload));
}

}  // namespace

Handshake::Handshake(HandshakeState state, Bytes payload, std::optional<PeerId> expected)
    : state_(std::move(state)), payload_(std::move(payload)), expected_(std::move(expected)) {}

Result<Handshake> Handshake::Initiator(const crypto::PrivateKey& identity, std::optional<PeerId> expected_remote,
                                       HandshakeOptions options) {
  EMB_TRY(sp, MakeStaticKeyAndPayload(identity, options));
  return Handshake(HandshakeState(Role::kInitiator, std::move(sp.first), options.prologue), std::move(sp.second),
                   std::move(expected_remote));
}

// No peer is expected on this side, so VerifyRemote skips the id comparison and the caller learns
// who connected from remote_peer.
Result<Handshake> Handshake::Responder(const crypto::PrivateKey& identity, HandshakeOptions options) {
  EMB_TRY(sp, MakeStaticKeyAndPayload(identity, options));
  return Handshake(HandshakeState(Role::kResponder, std::move(sp.first), options.prologue), std::move(sp.second),
                   std::nullopt);
}

Result<Bytes> Handshake::WriteMessage() {
  if (failed_) return Fail("noise: handshake failed earlier");
  // A call out of turn is refused without setting failed_, so the exchange can still go on.
  if (!state_.IsMyTurnToWrite()) return Fail("noise: no handshake message to write now");
  // Message 1 carries no payload: nothing in it is encrypted yet.
  ByteSpan payload = state_.message_index() == 0 ? ByteSpan() : ByteSpan(payload_);
  Bytes out;
  if (auto r = state_.WriteMessage(payload, out); !r) {
    failed_ = true;
    return Fail(r.error().Wrap("noise: write handshake message"));
  }
  return out;
}

Result<void> Handshake::ReadMessage(ByteSpan message) {
  if (failed_) return Fail("noise: handshake failed earlier");
  if (state_.IsMyTurnToWrite() || state_.IsFinished()) return Fail("noise: not expecting a handshake message");
  // Taken before the read, which advances message_index() on success; afterwards message 1 would
  // show as 1, not 0.
  const int index = state_.message_index();
  auto payload = state_.ReadMessage(message);
  if (!payload) {
    failed_ = true;
    return Fail(payload.error().Wrap("noise"));
  }
  // Message 1 is only the initiator's ephemeral key; anything after it is
  // ignored. Messages 2 and 3 must prove the sender's identity.
  if (index == 0) return {};
  if (auto r = VerifyRemote(*payload); !r) {
    failed_ = true;
    return r;
  }
  return {};
}

Result<void> Handshake::VerifyRemote(ByteSpan data) {
  EMB_TRY(payload, DecodePayload(data));
  if (payload.identity_key.empty()) return Fail("noise: remote sent no identity key", ErrorKind::kInvalid);
  auto key = crypto::UnmarshalPublicKey(payload.identity_key);
  if (!key) return Fail(key.error().Wrap("noise: remote identity key"));
  const std::optional<DhPublic>& rs = state_.remote_static();
  if (!rs) return Fail("noise: remote static key missing");
  // The signature must cover the very static key that state_ received, so a payload taken from a
  // handshake with another static key fails here. The peer id below is derived from the key that
  // passed this check.
  if (!key->Verify(SignedData(*rs), payload.identity_sig)) {
    return Fail("noise: remote static key signature is invalid", ErrorKind::kInvalid);
  }
  auto id = PeerId::FromPublicKey(*key);
  if (!id) return Fail(id.error().Wrap("noise: remote peer id"));
  // The initiator gets here while reading message 2. A mismatch makes ReadMessage set failed_,
  // which stops WriteMessage from producing message 3, the one that carries our payload.
  if (expected_ && *expected_ != *id) {
    return Fail("noise: peer id mismatch: expected " + expected_->ToString() + ", but remote key matches " +
                    id->ToString(),
                ErrorKind::kRefused);
  }
  remote_peer_ = std::move(*id);
  remote_key_ = std::move(*key);
  remote_extensions_ = std::move(payload.extensions);
  return {};
}

Result<HandshakeResult> Handshake::Finish() {
  if (failed_) return Fail("noise: handshake failed earlier");
  if (!state_.IsFinished() || !remote_peer_) return Fail("noise: handshake not finished");
  // remote_peer_ stays engaged after its value is moved out, so the check above does not catch a
  // second call. Splitting again would derive the same two keys with their counters back at zero.
  if (finished_) return Fail("noise: handshake result already taken");
  auto cs = state_.Split();
  if (!cs) return Fail(cs.error().Wrap("noise"));
  finished_ = true;
  HandshakeResult r;
  r.remote_peer = std::move(*remote_peer_);
  r.remote_key = std::move(remote_key_);
  r.remote_extensions = std::move(remote_extensions_);
  // Split has already ordered the pair for our role, so first is the sending side for initiator
  // and responder alike.
  r.send = std::move(cs->first);
  r.recv = std::move(cs->second);
  r.handshake_hash = state_.handshake_hash();
  return r;
}

}  // namespace emberlane::p2p::noise
