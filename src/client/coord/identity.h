// The node's long-lived key pair and peer ID, kept in "id.key".
#pragma once

#include <string>

#include "common/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::client {

class Identity {
 public:
  Identity(p2p::crypto::PrivateKey priv, p2p::PeerId id) : priv_(std::move(priv)), id_(std::move(id)) {}

  const p2p::crypto::PrivateKey& PrivKey() const { return priv_; }
  const p2p::PeerId& PeerID() const { return id_; }
  // The public key in the libp2p serialisation, standard base64 with padding.
  Result<std::string> PubKeyBase64() const;

 private:
  p2p::crypto::PrivateKey priv_;
  p2p::PeerId id_;
};

// Reads the key file, or creates a new Ed25519 key there (mode 0600) when
// the file does not exist. A file that exists but does not decode is
// reported and never replaced.
Result<Identity> LoadOrCreateIdentity(const std::string& path);

}  // namespace emberlane::client
