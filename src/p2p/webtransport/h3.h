// The pieces of HTTP/3 (RFC 9114) that a WebTransport session over it needs:
// QUIC variable-length integers, HTTP/3 frames and capsules (both are
// type, length, payload), SETTINGS, and a QPACK (RFC 9204) without a dynamic
// table: the encoder writes literal field lines, the decoder reads static
// table references and literals, Huffman-coded or not, and refuses anything
// that needs a dynamic table (we announce a capacity of zero).
//
// Everything here is sans-I/O and bounded: parsers take what has arrived
// and say whether a whole frame is there yet.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::webtransport::h3 {

// ---- QUIC variable-length integers (RFC 9000 section 16) ----
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;
void AppendVarint(Bytes& out, uint64_t v);
// The integer at in[pos], advancing pos; nullopt when in ends first.
std::optional<uint64_t> ReadVarint(ByteSpan in, size_t& pos);

// ---- stream types and frame types ----
inline constexpr uint64_t kControlStream = 0x00;
inline constexpr uint64_t kQpackEncoderStream = 0x02;
inline constexpr uint64_t kQpackDecoderStream = 0x03;
inline constexpr uint64_t kWebTransportUniStream = 0x54;
// The first bytes of a WebTransport bidirectional stream, before its
// session ID.
inline constexpr uint64_t kWebTransportBidiSignal = 0x41;

inline constexpr uint64_t kFrameData = 0x00;
inline constexpr uint64_t kFrameHeaders = 0x01;
inline constexpr uint64_t kFrameSettings = 0x04;
inline constexpr uint64_t kFrameGoaway = 0x07;

// ---- settings ----
inline constexpr uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr uint64_t kSettingH3Datagram = 0x33;
// WebTransport over HTTP/3: the early "enabled" flag and the later
// session count; servers look for one or the other.
inline constexpr uint64_t kSettingEnableWebTransport = 0x2b603742;
inline constexpr uint64_t kSettingWebTransportMaxSessions = 0xc671706a;

using Settings = std::map<uint64_t, uint64_t>;

// ---- capsules (RFC 9297) ----
inline constexpr uint64_t kCapsuleCloseSession = 0x2843;
inline constexpr uint64_t kCapsuleDrainSession = 0x78ae;
inline constexpr size_t kMaxCloseMessage = 1024;

// One frame or capsule; payload points into the buffer it was read from.
struct Frame {
  uint64_t type = 0;
  ByteSpan payload;
  size_t size = 0;  // bytes it took in the buffer, header included
};

// The frame (or capsule) at the front of in: nullopt while incomplete, an
// error when its payload would be longer than max_payload.
Result<std::optional<Frame>> ReadFrame(ByteSpan in, size_t max_payload);
void AppendFrame(Bytes& out, uint64_t type, ByteSpan payload);

Bytes EncodeSettings(const Settings& s);  // the payload of a SETTINGS frame
// Refuses repeated identifiers and the HTTP/2 ones HTTP/3 reserves.
Result<Settings> DecodeSettings(ByteSpan payload);

struct CloseSession {
  uint32_t code = 0;
  std::string message;
};
Bytes EncodeCloseSession(const CloseSession& c);  // the capsule's payload
Result<CloseSession> DecodeCloseSession(ByteSpan payload);

// ---- QPACK ----
struct Header {
  std::string name, value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// A field section of literal field lines with literal names, no Huffman.
Bytes EncodeHeaders(const Headers& headers);
// At most max_size bytes of names and values (plus 32 per field, as the
// size of a field section is counted) are taken.
Result<Headers> DecodeHeaders(ByteSpan block, size_t max_size = 16 * 1024);
// HPACK/QPACK Huffman decoding (RFC 7541 appendix B).
Result<std::string> HuffmanDecode(ByteSpan in);

}  // namespace emberlane::p2p::webtransport::h3
