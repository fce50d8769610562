/*
 * Seals a reservation into a signed envelope and opens one again. Both directions build the signed
 * bytes with the same helper, so its layout must stay identical for signer and verifier. Opening
 * goes from the outside in: envelope, payload type, signature, then the payload and the identity
 * it names.
 */
#include "p2p/protocols/relay/voucher.h"

#include "envelope.pb.h"
#include "p2p/crypto/varint.h"
#include "voucher.pb.h"

namespace emberlane::p2p::relay {
namespace {

// Each part is preceded by its length, so bytes can't move from one part to the next without
// changing the result. The output starts with 17 and the domain's 17 characters, then 2 and the
// two type bytes, then the payload's length and the payload.
Bytes SignedBytes(ByteSpan payload_type, ByteSpan payload) {
  Bytes out;
  AppendUvarint(out, kVoucherDomain.size());
  out.insert(out.end(), kVoucherDomain.begin(), kVoucherDomain.end());
  AppendUvarint(out, payload_type.size());
  out.insert(out.end(), payload_type.begin(), payload_type.end());
  AppendUvarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

Result<Bytes> SealVoucher(const crypto::PrivateKey& relay_key, const Voucher& v) {
  pb::ReservationVoucher rv;
  rv.set_relay(std::string(AsString(v.relay.bytes())));
  rv.set_peer(std::string(AsString(v.peer.bytes())));
  rv.set_expiration(v.expiration);
  std::string payload = rv.SerializeAsString();  // fields in tag order
  ByteSpan type(kVoucherPayloadType, sizeof kVoucherPayloadType);
  EMB_TRY(sig, relay_key.Sign(SignedBytes(type, AsBytes(payload))));
  pb::Envelope env;
  Bytes pub = relay_key.GetPublic().Marshal();
  env.set_public_key(std::string(AsString(pub)));
  env.set_payload_type(std::string(AsString(type)));
  env.set_payload(payload);
  env.set_signature(std::string(AsString(sig)));
  std::string out = env.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

Result<Voucher> OpenVoucher(ByteSpan envelope) {
  pb::Envelope env;
  if (!env.ParseFromArray(envelope.data(), static_cast<int>(envelope.size())))
    return Fail("voucher: malformed envelope", ErrorKind::kInvalid);
  ByteSpan type(kVoucherPayloadType, sizeof kVoucherPayloadType);
  if (AsBytes(env.payload_type()).size() != type.size() ||
      !std::equal(type.begin(), type.end(), AsBytes(env.payload_type()).begin()))
    return Fail("voucher: wrong payload type", ErrorKind::kInvalid);
  auto key = crypto::UnmarshalPublicKey(AsBytes(env.public_key()));
  if (!key) return Fail(key.error().Wrap("voucher"));
  // Covers the payload bytes as received, not a re-encoding, since another encoder may serialize
  // the same fields differently.
  if (!key->Verify(SignedBytes(type, AsBytes(env.payload())), AsBytes(env.signature())))
    return Fail("voucher: bad signature", ErrorKind::kInvalid);
  pb::ReservationVoucher rv;
  if (!rv.ParseFromString(env.payload())) return Fail("voucher: malformed payload", ErrorKind::kInvalid);
  Voucher v;
  auto relay = PeerId::FromBytes(AsBytes(rv.relay()));
  auto peer = PeerId::FromBytes(AsBytes(rv.peer()));
  if (!relay || !peer) return Fail("voucher: bad peer id", ErrorKind::kInvalid);
  // The signature only proves that the enclosed key signed. This ties that key to the relay named
  // in the payload; without it, any key could vouch for any relay.
  if (!relay->MatchesPublicKey(*key)) return Fail("voucher: not signed by the relay", ErrorKind::kInvalid);
  v.relay = *relay;
  v.peer = *peer;
  // Handed over as signed: neither the expiry nor the peer is compared with anything here, so that
  // is left to the caller.
  v.expiration = rv.expiration();
  return v;
}

}  // namespace emberlane::p2p::relay
