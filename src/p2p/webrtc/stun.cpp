/*
 * Parses, checks and builds STUN messages held in flat byte buffers. Parse splits a datagram into
 * attributes and records the offsets of the integrity and fingerprint attributes; CheckIntegrity
 * and CheckFingerprint then need that Message together with the same bytes. Builder goes the other
 * way: its constructor writes the header, each Add appends an attribute and updates the header's
 * length, and Finish seals the result with an optional HMAC and then a CRC. Both checksums cover
 * the length field, so its value at the moment of hashing matters on both sides.
 */
#include "p2p/webrtc/stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace emberlane::p2p::stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;

// These four helpers use network byte order and do no bounds checks; callers make sure the bytes
// exist.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each entry is the reflected CRC-32 of one byte value after eight shifts. For 128, seven shifts
// bring the set bit down to 1 and the eighth yields 0xEDB88320.
std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

// HMAC-SHA1 of data[0, end) with the header's length field replaced by len.
std::array<uint8_t, 20> Hmac(ByteSpan data, size_t end, uint16_t len, std::string_view key) {
  // Works on a copy because the length must be patched for hashing while the caller's bytes stay
  // as they are.
  Bytes copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(end));
  Put16(copy.data() + 2, len);
  std::array<uint8_t, 20> mac{};
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), mac.data(), &mac_len);
  return mac;
}

}  // namespace

const Attribute* Message::Find(uint16_t t) const {
  for (const auto& a : attrs) {
    if (a.type == t) return &a;
  }
  return nullptr;
}

uint32_t Crc32(ByteSpan data) {
  // Built on the first call; C++ makes initialisation of a local static thread-safe.
  static const auto table = MakeCrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool LooksLikeStun(ByteSpan data) {
  // The size test comes first so the reads stay in bounds. A first byte below 4 separates STUN
  // from DTLS records, which start at 20 or above.
  return data.size() >= kHeaderLen && data[0] < 4 && Get32(data.data() + 4) == kMagicCookie;
}

Result<Message> Parse(ByteSpan data) {
  if (!LooksLikeStun(data)) return Fail("stun: not a stun message", ErrorKind::kInvalid);
  const size_t len = Get16(data.data() + 2);
  // The message must fill the datagram exactly, so trailing bytes are refused as well as missing
  // ones.
  if (len % 4 != 0 || kHeaderLen + len != data.size()) return Fail("stun: bad length", ErrorKind::kInvalid);
  Message m;
  m.type = Get16(data.data());
  std::memcpy(m.tid.data(), data.data() + 8, m.tid.size());
  size_t off = kHeaderLen;
  while (off < data.size()) {
    if (data.size() - off < 4) return Fail("stun: truncated attribute", ErrorKind::kInvalid);
    const uint16_t type = Get16(data.data() + off);
    const size_t alen = Get16(data.data() + off + 2);
    // Values are padded to four bytes but the length field leaves the padding out: a length of 5
    // occupies 8.
    const size_t padded = (alen + 3) & ~size_t{3};
    if (data.size() - off - 4 < padded) return Fail("stun: truncated attribute", ErrorKind::kInvalid);
    // Nothing but FINGERPRINT may follow MESSAGE-INTEGRITY, and nothing at
    // all FINGERPRINT.
    if (m.fingerprint_at) return Fail("stun: attribute after fingerprint", ErrorKind::kInvalid);
    if (m.integrity_at && type != kFingerprint) return Fail("stun: attribute after integrity", ErrorKind::kInvalid);
    if (type == kMessageIntegrity) {
      if (alen != 20) return Fail("stun: bad integrity", ErrorKind::kInvalid);
      // The offset is that of the attribute's header, not its value, because the MAC covers
      // exactly the bytes before it. The fingerprint's offset works the same way.
      m.integrity_at = off;
    } else if (type == kFingerprint) {
      if (alen != 4) return Fail("stun: bad fingerprint", ErrorKind::kInvalid);
      m.fingerprint_at = off;
    }
    Attribute a;
    a.type = type;
    a.value.assign(data.begin() + static_cast<std::ptrdiff_t>(off + 4),
                   data.begin() + static_cast<std::ptrdiff_t>(off + 4 + alen));
    m.attrs.push_back(std::move(a));
    off += 4 + padded;
  }
  return m;
}

// The CRC runs over the header as received. Its length already counts the fingerprint, which Parse
// guarantees is the last attribute, so nothing needs patching.
bool CheckFingerprint(ByteSpan data, const Message& msg) {
  if (!msg.fingerprint_at) return false;
  const size_t at = *msg.fingerprint_at;
  const uint32_t want = Crc32(data.first(at)) ^ kFingerprintXor;
  return Get32(data.data() + at + 4) == want;
}

bool CheckIntegrity(ByteSpan data, const Message& msg, std::string_view key) {
  if (!msg.integrity_at) return false;
  const size_t at = *msg.integrity_at;
  // The MAC is computed as if integrity ended the message: 24 bytes are its 4-byte header and
  // 20-byte digest. With the attribute at 44 the hashed length is 48, although a message with a
  // fingerprint after it carries 56.
  const auto mac = Hmac(data, at, static_cast<uint16_t>(at + 24 - kHeaderLen), key);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
  // reveal how much of a MAC matched.
  return CRYPTO_memcmp(mac.data(), data.data() + at + 4, mac.size()) == 0;
}

Builder::Builder(uint16_t type, const TransactionId& tid) : out_(kHeaderLen) {
  Put16(out_.data(), type);
  Put32(out_.data() + 4, kMagicCookie);
  std::memcpy(out_.data() + 8, tid.data(), tid.size());
}

Builder& Builder::Add(uint16_t type, ByteSpan value) {
  const size_t at = out_.size();
  // Resizing with zeros also supplies the padding. It may reallocate, so value must not point into
  // out_.
  out_.resize(at + 4 + ((value.size() + 3) & ~size_t{3}), 0);
  Put16(out_.data() + at, type);
  Put16(out_.data() + at + 2, static_cast<uint16_t>(value.size()));
  if (!value.empty()) std::memcpy(out_.data() + at + 4, value.data(), value.size());
  // Kept current after every attribute, padding included, so the header matches the buffer between
  // calls.
  Put16(out_.data() + 2, static_cast<uint16_t>(out_.size() - kHeaderLen));
  return *this;
}

Builder& Builder::AddU32(uint16_t type, uint32_t v) {
  uint8_t b[4];
  Put32(b, v);
  return Add(type, ByteSpan(b, 4));
}

Builder& Builder::AddU64(uint16_t type, uint64_t v) {
  uint8_t b[8];
  Put32(b, static_cast<uint32_t>(v >> 32));
  Put32(b + 4, static_cast<uint32_t>(v));
  return Add(type, ByteSpan(b, 8));
}

// The port is XORed with the cookie's upper half and the address with the cookie followed by the
// transaction id, read back from the header the constructor wrote. IPv4 reaches only the cookie
// part. The value comes to 8 bytes for IPv4 and 20 for IPv6, the sizes XorMappedAddress accepts.
Builder& Builder::AddXorAddress(const boost::asio::ip::udp::endpoint& ep) {
  Bytes v(4);
  v[1] = ep.address().is_v4() ? 0x01 : 0x02;
  Put16(v.data() + 2, static_cast<uint16_t>(ep.port() ^ (kMagicCookie >> 16)));
  uint8_t key[16];
  Put32(key, kMagicCookie);
  std::memcpy(key + 4, out_.data() + 8, 12);
  if (ep.address().is_v4()) {
    const auto b = ep.address().to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) v.push_back(b[i] ^ key[i]);
  } else {
    const auto b = ep.address().to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) v.push_back(b[i] ^ key[i]);
  }
  return Add(kXorMappedAddress, v);
}

Bytes Builder::Finish(std::optional<std::string_view> key) {
  if (key) {
    const size_t at = out_.size();
    // Hashed before the attribute is added, but with the length it will produce, mirroring
    // CheckIntegrity.
    const auto mac = Hmac(out_, at, static_cast<uint16_t>(at + 24 - kHeaderLen), *key);
    Add(kMessageIntegrity, ByteSpan(mac.data(), mac.size()));
  }
  const size_t at = out_.size();
  // The length must count the 8-byte fingerprint before the CRC is taken. With 68 bytes so far it
  // becomes 56, the same value AddU32 then writes again.
  Put16(out_.data() + 2, static_cast<uint16_t>(at + 8 - kHeaderLen));
  const uint32_t crc = Crc32(ByteSpan(out_.data(), at)) ^ kFingerprintXor;
  AddU32(kFingerprint, crc);
  // Moves the buffer out, so the builder is spent and Finish can be called only once.
  return std::move(out_);
}

// XOR undoes itself, so the same key restores the address; it depends on msg.tid being the id the
// sender used. A missing attribute, an unknown family or a size that doesn't fit the family gives
// nullopt.
std::optional<boost::asio::ip::udp::endpoint> XorMappedAddress(const Message& msg) {
  const Attribute* a = msg.Find(kXorMappedAddress);
  if (!a || a->value.size() < 8) return std::nullopt;
  const uint8_t family = a->value[1];
  const uint16_t port = static_cast<uint16_t>(Get16(a->value.data() + 2) ^ (kMagicCookie >> 16));
  uint8_t key[16];
  Put32(key, kMagicCookie);
  std::memcpy(key + 4, msg.tid.data(), 12);
  if (family == 0x01 && a->value.size() == 8) {
    boost::asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = a->value[4 + i] ^ key[i];
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(b), port);
  }
  if (family == 0x02 && a->value.size() == 20) {
    boost::asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = a->value[4 + i] ^ key[i];
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

}  // namespace emberlane::p2p::stun
