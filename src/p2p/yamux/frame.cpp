/*
 * Converts yamux headers to and from their 12 wire bytes, using shifts so the result does not
 * depend on the host's byte order. Decoding checks length, version and type before it fills in any
 * field.
 */
#include "p2p/yamux/frame.h"

namespace emberlane::p2p::yamux {
namespace {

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

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Each byte is widened before shifting, since a promoted int would overflow for a first byte of
// 0x80 or more.
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

void EncodeHeader(const Header& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(h.type);
  Put16(&out[2], h.flags);
  Put32(&out[4], h.stream_id);
  Put32(&out[8], h.length);
}

HeaderBytes EncodeHeader(const Header& h) {
  HeaderBytes b;
  EncodeHeader(h, b);
  return b;
}

DecodeResult DecodeHeader(ByteSpan in) {
  DecodeResult r;
  // The default status is already kNeedMore.
  if (in.size() < kHeaderSize) return r;
  if (in[0] != kVersion) {
    r.status = DecodeStatus::kBadVersion;
    return r;
  }
  // Relies on the frame types running from 0 to kGoAway without gaps, which keeps the cast below
  // to named values.
  if (in[1] > static_cast<uint8_t>(FrameType::kGoAway)) {
    r.status = DecodeStatus::kBadType;
    return r;
  }
  r.status = DecodeStatus::kOk;
  r.header.type = static_cast<FrameType>(in[1]);
  r.header.flags = Get16(&in[2]);
  r.header.stream_id = Get32(&in[4]);
  r.header.length = Get32(&in[8]);
  return r;
}

}  // namespace emberlane::p2p::yamux
