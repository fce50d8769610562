// yamux frame header codec, as described by the yamux protocol document of
// github.com/hashicorp/yamux.
//
// Every yamux frame starts with a 12-byte big-endian header:
//   version (u8, always 0) | type (u8) | flags (u16) | stream id (u32) | length (u32)
// Only Data frames carry a payload (`length` bytes after the header). For a
// WindowUpdate the length is a window delta, for a Ping an opaque value that is
// echoed back, for a GoAway an error code.
//
// The codec does no I/O and never allocates: encode into a caller's buffer,
// decode from whatever bytes have arrived so far.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/encoding.h"

namespace emberlane::p2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;
// Every stream starts with this window in both directions.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

// Flag bits. Unknown bits are carried through decoding and otherwise ignored.
inline constexpr uint16_t kFlagSyn = 0x1;  // opens a stream; marks an outbound ping
inline constexpr uint16_t kFlagAck = 0x2;  // accepts a stream; marks a ping answer
inline constexpr uint16_t kFlagFin = 0x4;  // half-close: the sender sends no more data
inline constexpr uint16_t kFlagRst = 0x8;  // resets (or refuses) a stream

// The length of a GoAway frame.
enum class GoAwayCode : uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

struct Header {
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool has(uint16_t flag) const { return (flags & flag) != 0; }
  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<uint8_t, kHeaderSize>;

// Writes the 12 header bytes (version 0) into out.
void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out);
HeaderBytes EncodeHeader(const Header& h);

enum class DecodeStatus {
  kOk,          // header holds the frame header; it used kHeaderSize bytes
  kNeedMore,    // fewer than kHeaderSize bytes were given
  kBadVersion,  // the version byte is not 0
  kBadType,     // the type byte is not a known frame type
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kNeedMore;
  Header header;
};

// Decodes the header at the front of in; bytes after the first kHeaderSize are
// not looked at.
DecodeResult DecodeHeader(ByteSpan in);

}  // namespace emberlane::p2p::yamux
