/*
 * Turns the stored private key into an Identity, creating and saving a key on first use; the peer
 * ID is derived from the public key each time, not stored.
 */
#include "client/coord/identity.h"

#include "common/encoding.h"
#include "common/files.h"

namespace emberlane::client {

Result<std::string> Identity::PubKeyBase64() const {
  if (!priv_.valid()) return Fail("identity has no key");
  return Base64Encode(priv_.GetPublic().Marshal());
}

Result<Identity> LoadOrCreateIdentity(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    // Other read errors must not lead to a new key, which would change the peer ID.
    if (!data.error().is(ErrorKind::kNotFound)) return Fail(data.error());
    EMB_TRY(priv, p2p::crypto::PrivateKey::GenerateEd25519());
    Bytes raw = priv.Marshal();
    // Written before the identity is returned, so a failed write yields an error.
    EMB_CHECK(WriteFile(path, AsString(raw), 0600));
    EMB_TRY(id, p2p::PeerId::FromPublicKey(priv.GetPublic()));
    return Identity(std::move(priv), std::move(id));
  }
  auto priv = p2p::crypto::UnmarshalPrivateKey(AsBytes(*data));
  if (!priv) return Fail(priv.error().Wrap(path));
  EMB_TRY(id, p2p::PeerId::FromPublicKey(priv->GetPublic()));
  return Identity(std::move(*priv), std::move(id));
}

}  // namespace emberlane::client
