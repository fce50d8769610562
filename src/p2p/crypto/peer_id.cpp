#include "p2p/crypto/peer_id.h"

#include <cstdio>

#include "p2p/crypto/multibase.h"
#include "p2p/crypto/multihash.h"
#include "p2p/crypto/varint.h"

namespace emberlane::p2p {
namespace {

constexpr uint64_t kCidV1 = 1;
constexpr uint64_t kLibp2pKeyCodec = 0x72;
constexpr size_t kSha256Size = 32;
// Far above any real peer ID's text (the CID form of an Ed25519 peer ID is 65
// characters); the big-number bases are quadratic, so longer texts are
// refused before decoding.
constexpr size_t kMaxTextLength = 256;

// Why mh is not a peer ID, or nothing.
Result<void> CheckPeerMultihash(ByteSpan mh) {
  EMB_TRY(view, multihash::Decode(mh));
  if (view.code == multihash::kSha2_256) {
    if (view.digest.size() != kSha256Size) {
      return Fail("sha2-256 multihash with a " + std::to_string(view.digest.size()) + "-byte digest",
                  ErrorKind::kInvalid);
    }
    return {};
  }
  if (view.code == multihash::kIdentity) {
    if (view.digest.empty()) return Fail("identity multihash with an empty digest", ErrorKind::kInvalid);
    return {};
  }
  return Fail("multihash code " + std::to_string(view.code) + " is neither identity nor sha2-256",
              ErrorKind::kInvalid);
}

Result<uint64_t> ReadCidVarint(ByteSpan in, size_t& pos) {
  VarintResult r = ReadUvarint(in.subspan(pos));
  if (r.status != VarintStatus::kOk) return Fail("malformed CID", ErrorKind::kInvalid);
  pos += r.consumed;
  return r.value;
}

// The multihash inside a CIDv1 of the libp2p-key codec.
Result<Bytes> MultihashFromCid(std::string_view text) {
  EMB_TRY(cid, multibase::Decode(text));
  size_t pos = 0;
  EMB_TRY(version, ReadCidVarint(cid, pos));
  if (version != kCidV1) return Fail("unsupported CID version " + std::to_string(version), ErrorKind::kInvalid);
  EMB_TRY(codec, ReadCidVarint(cid, pos));
  if (codec != kLibp2pKeyCodec) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(codec));
    return Fail(std::string("CID codec ") + hex + " is not libp2p-key (0x72)",
                ErrorKind::kInvalid);
  }
  return Bytes(cid.begin() + static_cast<std::ptrdiff_t>(pos), cid.end());
}

}  // namespace

Result<PeerId> PeerId::FromPublicKey(const crypto::PublicKey& key) {
  if (!key.valid()) return Fail("peer ID of an empty public key", ErrorKind::kInvalid);
  Bytes serialised = key.Marshal();
  PeerId id;
  if (serialised.size() <= kMaxInlineKeyLength) {
    id.mh_ = multihash::Encode(multihash::kIdentity, serialised);
  } else {
    id.mh_ = multihash::Encode(multihash::kSha2_256, crypto::Sha256(serialised));
  }
  return id;
}

Result<PeerId> PeerId::FromBytes(ByteSpan mh) {
  auto ok = CheckPeerMultihash(mh);
  if (!ok) return Fail(ok.error().Wrap("invalid peer ID"));
  PeerId id;
  id.mh_.assign(mh.begin(), mh.end());
  return id;
}

Result<PeerId> PeerId::Decode(std::string_view text) {
  auto fail = [](const Error& e) { return Fail(e.Wrap("invalid peer ID")); };
  if (text.empty()) return fail(Error("empty text", ErrorKind::kInvalid));
  if (text.size() > kMaxTextLength) return fail(Error("text too long", ErrorKind::kInvalid));
  // A bare base58btc multihash: identity ones start with '1', sha2-256 ones
  // with "Qm". Anything else is a multibase-encoded CID.
  auto mh = text[0] == '1' || text.starts_with("Qm") ? multibase::Base58Decode(text) : MultihashFromCid(text);
  if (!mh) return fail(mh.error());
  auto ok = CheckPeerMultihash(*mh);
  if (!ok) return fail(ok.error());
  PeerId id;
  id.mh_ = std::move(*mh);
  return id;
}

std::string PeerId::ToString() const { return multibase::Base58Encode(mh_); }

std::string PeerId::ToCidString() const {
  Bytes cid;
  cid.reserve(2 + mh_.size());
  AppendUvarint(cid, kCidV1);
  AppendUvarint(cid, kLibp2pKeyCodec);
  cid.insert(cid.end(), mh_.begin(), mh_.end());
  return multibase::Encode(multibase::Encoding::kBase32, cid);
}

Result<crypto::PublicKey> PeerId::ExtractPublicKey() const {
  auto view = multihash::Decode(mh_);
  if (!view || view->code != multihash::kIdentity) {
    return Fail("peer ID does not embed its public key", ErrorKind::kNotFound);
  }
  EMB_TRY(key, crypto::UnmarshalPublicKey(view->digest));
  // An inlined key must be in its canonical form, or it is not this ID's key.
  if (!MatchesPublicKey(key)) return Fail("peer ID embeds a key that does not hash to it", ErrorKind::kInvalid);
  return key;
}

bool PeerId::MatchesPublicKey(const crypto::PublicKey& key) const {
  auto id = FromPublicKey(key);
  return id && *id == *this;
}

}  // namespace emberlane::p2p
