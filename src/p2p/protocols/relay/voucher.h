// Reservation vouchers: a ReservationVoucher payload in a signed envelope
// (libp2p RFC 0002) with domain "libp2p-relay-rsvp" and payload type
// 0x0302, signed by the relay's key.
#pragma once

#include <cstdint>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::p2p::relay {

inline constexpr std::string_view kVoucherDomain = "libp2p-relay-rsvp";
// The multicodec 0x0302 as raw big-endian bytes (not as a uvarint).
inline constexpr uint8_t kVoucherPayloadType[2] = {0x03, 0x02};

struct Voucher {
  PeerId relay;
  PeerId peer;
  uint64_t expiration = 0;  // Unix seconds
};

Result<Bytes> SealVoucher(const crypto::PrivateKey& relay_key, const Voucher& v);
// Checks the envelope's domain, type and signature and that it was signed
// by the relay it names; the errors say which check failed.
Result<Voucher> OpenVoucher(ByteSpan envelope);

}  // namespace emberlane::p2p::relay
