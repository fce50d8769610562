// Peer keys and IDs as peers and files present them: the protobuf key
// serialisations (every key type), peer IDs in binary and text, and the
// multibase texts. A key that decodes reads back the same from its own
// serialisation.
#include "fuzz/fuzz.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/multibase.h"
#include "p2p/crypto/multihash.h"
#include "p2p/crypto/peer_id.h"

using namespace emberlane;
using namespace emberlane::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t kind = in.Byte() % 5;
  auto rest = in.Rest();
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (kind) {
    case 0: {
      auto k = crypto::UnmarshalPublicKey(rest);
      if (k) {
        auto again = crypto::UnmarshalPublicKey(k->Marshal());
        fuzz::Check(again.has_value() && *again == *k);
        auto id = PeerId::FromPublicKey(*k);
        if (id) fuzz::Check(id->MatchesPublicKey(*k));
        const uint8_t msg[] = {1, 2, 3};
        (void)k->Verify(msg, rest);
      }
      break;
    }
    case 1: {
      auto k = crypto::UnmarshalPrivateKey(rest);
      if (k) {
        const uint8_t msg[] = {1, 2, 3};
        auto sig = k->Sign(msg);
        if (sig) fuzz::Check(k->GetPublic().Verify(msg, *sig));
      }
      break;
    }
    case 2: {
      auto id = PeerId::FromBytes(rest);
      if (id) {
        auto again = PeerId::Decode(id->ToString());
        fuzz::Check(again.has_value() && *again == *id);
      }
      (void)multihash::Decode(rest);
      break;
    }
    case 3: {
      auto id = PeerId::Decode(text);
      if (id) fuzz::Check(PeerId::FromBytes(id->bytes()).has_value());
      break;
    }
    case 4: {
      (void)multibase::Decode(text);
      auto b58 = multibase::Base58Decode(text);
      if (b58) {
        auto again = multibase::Base58Decode(multibase::Base58Encode(*b58));
        fuzz::Check(again.has_value() && *again == *b58);
      }
      (void)multibase::Base32Decode(text);
      break;
    }
  }
  return 0;
}
