// STUN (RFC 5389) as ICE (RFC 8445) uses it for connectivity checks: binding
// requests and responses with USERNAME, MESSAGE-INTEGRITY (HMAC-SHA1 with
// the short-term password), FINGERPRINT (CRC-32 xor 0x5354554e), PRIORITY,
// USE-CANDIDATE, ICE-CONTROLLING/-CONTROLLED and XOR-MAPPED-ADDRESS. Pure
// functions over bytes; the connection does the I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderLen = 20;

enum MessageType : uint16_t {
  kBindingRequest = 0x0001,
  kBindingSuccess = 0x0101,
  kBindingError = 0x0111,
  kBindingIndication = 0x0011,
};

enum AttrType : uint16_t {
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

using TransactionId = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  Bytes value;
};

// A parsed message. integrity_at/fingerprint_at are the offsets of those
// attributes' headers in the parsed bytes (nullopt when absent).
struct Message {
  uint16_t type = 0;
  TransactionId tid{};
  std::vector<Attribute> attrs;
  std::optional<size_t> integrity_at;
  std::optional<size_t> fingerprint_at;

  const Attribute* Find(uint16_t t) const;
};

// Whether data looks like STUN (RFC 7983: first byte 0..3 and the magic
// cookie); DTLS and other traffic on the same socket is not.
bool LooksLikeStun(ByteSpan data);

// Parses a message: header, attribute lengths and padding. Fails on
// anything malformed; integrity and fingerprint are checked separately.
Result<Message> Parse(ByteSpan data);

// Checks the FINGERPRINT attribute of data (parsed as msg); false when it is
// missing or wrong.
bool CheckFingerprint(ByteSpan data, const Message& msg);
// Checks MESSAGE-INTEGRITY with key (the short-term password); false when
// missing or wrong.
bool CheckIntegrity(ByteSpan data, const Message& msg, std::string_view key);

uint32_t Crc32(ByteSpan data);

// Builds a message attribute by attribute; Finish appends
// MESSAGE-INTEGRITY (when a key is given) and FINGERPRINT.
class Builder {
 public:
  Builder(uint16_t type, const TransactionId& tid);
  Builder& Add(uint16_t type, ByteSpan value);
  Builder& AddU32(uint16_t type, uint32_t v);
  Builder& AddU64(uint16_t type, uint64_t v);
  Builder& AddXorAddress(const boost::asio::ip::udp::endpoint& ep);
  Bytes Finish(std::optional<std::string_view> key);

 private:
  Bytes out_;
};

// The XOR-MAPPED-ADDRESS of a message, if it has a well-formed one.
std::optional<boost::asio::ip::udp::endpoint> XorMappedAddress(const Message& msg);

}  // namespace emberlane::p2p::stun
