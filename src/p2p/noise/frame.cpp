/*
 * Builds outgoing frames and cuts an incoming byte stream back into messages. SealFrame encrypts
 * behind a gap left for the header and fills that in last, once the ciphertext length is known.
 * TransportReader runs FrameReader first and then decrypts the span it returns, wherever that span
 * lies. Both readers latch failed_, because after a bad frame there is no position to resume from.
 */
#include "p2p/noise/frame.h"

#include <algorithm>
#include <string>

namespace emberlane::p2p::noise {

void PutFrameHeader(std::span<uint8_t, kFrameHeaderLen> out, size_t len) {
  out[0] = static_cast<uint8_t>(len >> 8);
  out[1] = static_cast<uint8_t>(len);
}

Result<void> AppendFrame(Bytes& out, ByteSpan message) {
  if (message.size() > kMaxFrameLen) {
    return Fail("noise: message of " + std::to_string(message.size()) + " bytes exceeds the frame limit",
                ErrorKind::kInvalid);
  }
  uint8_t header[kFrameHeaderLen];
  PutFrameHeader(header, message.size());
  out.insert(out.end(), header, header + kFrameHeaderLen);
  out.insert(out.end(), message.begin(), message.end());
  return {};
}

FrameReader::FrameReader(size_t max_len) : max_len_(std::min(max_len, kMaxFrameLen)) {}

void FrameReader::ShrinkToFit() {
  // Swapping releases the capacity, which clear() would keep. A frame handed out from body_ dies
  // with it, so the caller must be done with that span.
  if (body_have_ == 0) Bytes().swap(body_);
}

Result<FrameStep> FrameReader::Feed(std::span<uint8_t> in) {
  if (failed_) return Fail("noise: frame reader failed earlier", ErrorKind::kInvalid);
  size_t used = 0;
  if (header_have_ < kFrameHeaderLen) {
    while (header_have_ < kFrameHeaderLen && used < in.size()) header_[header_have_++] = in[used++];
    if (header_have_ < kFrameHeaderLen) return FrameStep{FrameStatus::kNeedMore, used, {}};
    body_len_ = (size_t{header_[0]} << 8) | header_[1];
    if (body_len_ > max_len_) {
      failed_ = true;
      return Fail("noise: frame of " + std::to_string(body_len_) + " bytes exceeds the limit of " +
                      std::to_string(max_len_),
                  ErrorKind::kInvalid);
    }
  }
  std::span<uint8_t> rest = in.subspan(used);
  if (body_have_ == 0 && rest.size() >= body_len_) {
    // The whole body is in the input: hand it out in place.
    header_have_ = 0;
    return FrameStep{FrameStatus::kFrame, used + body_len_, rest.first(body_len_)};
  }
  // With a 300-byte body and a first feed of 102 bytes, 2 go to the header and 100 land here; a
  // next feed of 250 supplies 200 and leaves 50 for the caller.
  if (body_.size() < body_len_) body_.resize(body_len_);
  size_t take = std::min(rest.size(), body_len_ - body_have_);
  std::copy_n(rest.begin(), take, body_.begin() + static_cast<std::ptrdiff_t>(body_have_));
  body_have_ += take;
  used += take;
  if (body_have_ < body_len_) return FrameStep{FrameStatus::kNeedMore, used, {}};
  header_have_ = 0;
  body_have_ = 0;
  return FrameStep{FrameStatus::kFrame, used, std::span<uint8_t>(body_).first(body_len_)};
}

Result<size_t> SealFrame(CipherState& cs, std::span<uint8_t> buf, size_t len) {
  if (len > kMaxPlaintextLen) {
    return Fail("noise: plaintext of " + std::to_string(len) + " bytes exceeds the frame limit of " +
                    std::to_string(kMaxPlaintextLen),
                ErrorKind::kInvalid);
  }
  if (buf.size() < len + kFrameOverhead) return Fail("noise: frame buffer too small");
  // EncryptWithAd passes bytes through when no key is set, so without this check plaintext would
  // be framed as it is.
  if (!cs.HasKey()) return Fail("noise: cipher has no key");
  auto n = cs.EncryptWithAd({}, buf.subspan(kFrameHeaderLen), len);
  if (!n) return Fail(n.error().Wrap("noise: encrypt"));
  // For len 100, n is 116, the header is 00 74 and the frame is 118 bytes.
  PutFrameHeader(buf.first<kFrameHeaderLen>(), *n);
  return *n + kFrameHeaderLen;
}

Result<FrameStep> TransportReader::Feed(std::span<uint8_t> in) {
  if (failed_) return Fail("noise: transport reader failed earlier", ErrorKind::kInvalid);
  auto step = frames_.Feed(in);
  if (!step) {
    failed_ = true;
    return step;
  }
  if (step->status == FrameStatus::kFrame) {
    auto n = cs_.DecryptWithAd({}, step->frame);
    if (!n) {
      failed_ = true;
      return Fail(n.error().Wrap("noise: decrypt"));
    }
    // Only the span drops the tag; consumed still counts header and ciphertext, so the caller
    // advances past the whole frame.
    step->frame = step->frame.first(*n);
  }
  return step;
}

}  // namespace emberlane::p2p::noise
