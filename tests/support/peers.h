// Peer IDs for tests that need members, relays or exits that are names only.
#pragma once

#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::testing {

// The ID of a fresh Ed25519 key, so different on every call.
inline p2p::PeerId NewPeer() {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  return p2p::PeerId::FromPublicKey(key.GetPublic()).value();
}

}  // namespace emberlane::testing
