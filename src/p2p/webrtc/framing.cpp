/*
 * Writes and reads the length-prefixed protobuf frames of a stream by hand, with two varint
 * helpers beneath both directions. Sending is one call to EncodeFrame. On receipt, Append adds
 * bytes to a buffer and Next is called until it yields nullopt, passing each complete body to
 * DecodeFrameBody. The reader's only state is that buffer and the offset of its first unread byte.
 */
#include "p2p/webrtc/framing.h"

namespace emberlane::p2p::webrtc {
namespace {

void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low seven bits plus the continuation bit, so 300 becomes 0xAC 0x02.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads a varint at data[*pos]; nullopt when truncated, an error when
// longer than ten bytes.
Result<std::optional<uint64_t>> GetVarint(ByteSpan data, size_t* pos) {
  uint64_t v = 0;
  for (int shift = 0, i = 0; i < 10; ++i, shift += 7) {
    // *pos moves only on success, so a truncated varint can be read again from its start once more
    // bytes arrive.
    if (*pos + static_cast<size_t>(i) >= data.size()) return std::optional<uint64_t>();
    const uint8_t b = data[*pos + static_cast<size_t>(i)];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *pos += static_cast<size_t>(i) + 1;
      return std::optional<uint64_t>(v);
    }
  }
  return Fail("webrtc: bad varint", ErrorKind::kInvalid);
}

}  // namespace

Bytes EncodeFrame(std::optional<Flag> flag, ByteSpan payload) {
  Bytes body;
  body.reserve(payload.size() + 8);
  if (flag) {
    // A protobuf key is field << 3 | wire type: 0x08 is field 1 as a varint, 0x12 below is field 2
    // as length-delimited bytes. kFin is 0 but is still written out, since its presence carries
    // the meaning.
    body.push_back(0x08);
    PutVarint(body, static_cast<uint32_t>(*flag));
  }
  if (!payload.empty()) {
    body.push_back(0x12);
    PutVarint(body, payload.size());
    body.insert(body.end(), payload.begin(), payload.end());
  }
  Bytes out;
  out.reserve(body.size() + 3);
  PutVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<Frame> DecodeFrameBody(ByteSpan body) {
  Frame f;
  size_t pos = 0;
  auto bad = [] { return Fail("webrtc: malformed frame", ErrorKind::kInvalid); };
  while (pos < body.size()) {
    auto key = GetVarint(body, &pos);
    // The body is already complete here, so a truncated varint is malformed rather than a reason
    // to wait.
    if (!key || !*key) return bad();
    const uint64_t field = **key >> 3;
    const uint32_t wire = static_cast<uint32_t>(**key & 7);
    if (wire == 0) {
      auto v = GetVarint(body, &pos);
      if (!v || !*v) return bad();
      if (field == 1) f.flag = static_cast<Flag>(static_cast<uint32_t>(**v));
      if (field == 3) f.error_code = static_cast<uint32_t>(**v);
    } else if (wire == 2) {
      auto len = GetVarint(body, &pos);
      // The length is compared as 64 bits before it is narrowed, and by subtraction, so a huge
      // value cannot wrap past the check.
      if (!len || !*len || **len > body.size() - pos) return bad();
      const size_t n = static_cast<size_t>(**len);
      // A repeated field replaces the earlier one, so the last wins.
      if (field == 2) f.message.assign(body.begin() + static_cast<std::ptrdiff_t>(pos),
                                       body.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    } else if (wire == 5) {
      if (body.size() - pos < 4) return bad();
      pos += 4;
    } else if (wire == 1) {
      if (body.size() - pos < 8) return bad();
      pos += 8;
    } else {
      return bad();
    }
  }
  return f;
}

void FrameReader::Append(ByteSpan data) {
  if (head_ > 0 && head_ == buf_.size()) {
    buf_.clear();
    // Consumed bytes are dropped for free when nothing is left unread; otherwise they are erased
    // only once 16 KiB has piled up, so small frames don't each shift the buffer.
    head_ = 0;
  } else if (head_ >= kMaxFrame) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

Result<std::optional<Frame>> FrameReader::Next() {
  ByteSpan rest(buf_.data() + head_, buf_.size() - head_);
  size_t pos = 0;
  auto len = GetVarint(rest, &pos);
  if (!len) return Fail(len.error());
  if (!*len) {
    // Three bytes without an end mean a prefix of four or more, while the largest permitted
    // length, 16382, fits in two.
    if (rest.size() >= 3) return Fail("webrtc: frame over 16 KiB", ErrorKind::kInvalid);
    return std::optional<Frame>();
  }
  if (**len + pos > kMaxFrame) return Fail("webrtc: frame over 16 KiB", ErrorKind::kInvalid);
  const size_t n = static_cast<size_t>(**len);
  if (rest.size() - pos < n) return std::optional<Frame>();
  auto f = DecodeFrameBody(rest.subspan(pos, n));
  if (!f) return Fail(f.error());
  // Consumed only after a successful decode: a malformed frame stays at the front and fails again
  // on each later call.
  head_ += pos + n;
  return std::optional<Frame>(std::move(*f));
}

}  // namespace emberlane::p2p::webrtc
