// The libp2p Noise handshake (protocol "/noise") as a sans-I/O state
// machine. Each side generates a fresh X25519 static key per handshake and
// proves it with its libp2p identity key: the handshake payload carries the
// marshalled identity public key and a signature over
// "noise-libp2p-static-key:" followed by the X25519 static public key.
//
// Usage: while !done(), if wants_write() send WriteMessage() (framed with
// AppendFrame), else feed the next received frame to ReadMessage(). Then
// take the result with Finish(). Any error is final.
//
//   initiator                         responder
//   WriteMessage()  -- e -->          ReadMessage()
//   ReadMessage()   <-- e,ee,s,es --  WriteMessage()   (responder payload)
//   WriteMessage()  -- s,se -->       ReadMessage()    (initiator payload)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/noise/cipher_state.h"
#include "p2p/noise/handshake_state.h"
#include "p2p/noise/payload.h"

namespace emberlane::p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

struct HandshakeOptions {
  // Sent in our payload's extensions when not empty (early muxer
  // negotiation); by default we send none, and peers fall back to
  // multistream-select.
  std::vector<std::string> stream_muxers;
  // Fixed static key, for tests; a fresh one is generated when empty.
  std::optional<KeyPair> static_key;
  ByteSpan prologue;  // empty on TCP
};

struct HandshakeResult {
  PeerId remote_peer;
  crypto::PublicKey remote_key;
  // The remote payload's extensions (early muxer negotiation), if any.
  std::optional<NoiseExtensions> remote_extensions;
  CipherState send;
  CipherState recv;
  Hash handshake_hash{};
};

class Handshake {
 public:
  // expected_remote, when given, must match the responder's identity, or
  // the handshake fails before our own identity is revealed.
  static Result<Handshake> Initiator(const crypto::PrivateKey& identity, std::optional<PeerId> expected_remote,
                                     HandshakeOptions options = {});
  static Result<Handshake> Responder(const crypto::PrivateKey& identity, HandshakeOptions options = {});

  Role role() const { return state_.role(); }
  bool wants_write() const { return !failed_ && state_.IsMyTurnToWrite(); }
  bool done() const { return !failed_ && state_.IsFinished(); }
  bool failed() const { return failed_; }

  // The next outgoing Noise message (without the length header).
  Result<Bytes> WriteMessage();
  // One incoming Noise message (one frame body).
  Result<void> ReadMessage(ByteSpan message);
  // Once done(): the authenticated remote identity and the transport
  // CipherStates. Can be taken once.
  Result<HandshakeResult> Finish();
  // The remote payload's extensions, once its payload has been read (the
  // initiator can check them before it sends its last message).
  const std::optional<NoiseExtensions>& remote_extensions() const { return remote_extensions_; }

 private:
  Handshake(HandshakeState state, Bytes payload, std::optional<PeerId> expected);
  Result<void> VerifyRemote(ByteSpan payload);

  HandshakeState state_;
  Bytes payload_;  // our encoded handshake payload
  std::optional<PeerId> expected_;
  std::optional<PeerId> remote_peer_;
  crypto::PublicKey remote_key_;
  std::optional<NoiseExtensions> remote_extensions_;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace emberlane::p2p::noise
