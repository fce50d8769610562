// The libp2p Noise wire format: every Noise message travels as a 2-byte
// big-endian length followed by the message (at most 65535 bytes).
//
// FrameReader is fed whatever bytes the connection delivered and answers
// "need more", "frame" or an error. A frame that lies whole inside the fed
// bytes is returned in place (no copy); only a frame split across reads is
// gathered in the reader's own buffer.
//
// After the handshake, SealFrame encrypts one plaintext in place into a
// framed transport message, and TransportReader turns received bytes back
// into plaintext frames, decrypting in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/noise/cipher_state.h"
#include "p2p/noise/handshake_state.h"

namespace emberlane::p2p::noise {

inline constexpr size_t kFrameHeaderLen = 2;
inline constexpr size_t kMaxFrameLen = kMaxMessageLen;
// The most plaintext one transport frame can carry (65519 bytes).
inline constexpr size_t kMaxPlaintextLen = kMaxMessageLen - kTagLen;
// Header and tag around the plaintext of a transport frame.
inline constexpr size_t kFrameOverhead = kFrameHeaderLen + kTagLen;

// Writes the 2-byte length header for a message of len bytes (len <= 65535).
void PutFrameHeader(std::span<uint8_t, kFrameHeaderLen> out, size_t len);
// Appends header and message to out; fails when the message is too long.
Result<void> AppendFrame(Bytes& out, ByteSpan message);

enum class FrameStatus { kNeedMore, kFrame };

struct FrameStep {
  FrameStatus status = FrameStatus::kNeedMore;
  // Bytes of the fed input used by this step. On kNeedMore it is all of it.
  size_t consumed = 0;
  // On kFrame: the frame body, valid until the next Feed and as long as the
  // fed buffer lives.
  std::span<uint8_t> frame;
};

class FrameReader {
 public:
  // Frames longer than max_len are refused (at most kMaxFrameLen).
  explicit FrameReader(size_t max_len = kMaxFrameLen);

  // Consumes bytes from the front of in, up to the end of the first frame
  // that completes. The caller feeds the rest (in.subspan(consumed)) next.
  // The frame may be modified in place by the caller (in-place decryption).
  Result<FrameStep> Feed(std::span<uint8_t> in);

  // True when no partial frame is held.
  bool idle() const { return header_have_ == 0; }
  // Frees the gathering buffer (for idle connections after a large frame).
  void ShrinkToFit();

 private:
  size_t max_len_;
  std::array<uint8_t, kFrameHeaderLen> header_{};
  size_t header_have_ = 0;
  size_t body_len_ = 0;
  Bytes body_;  // gathered body of a frame split across feeds
  size_t body_have_ = 0;
  bool failed_ = false;
};

// Encrypts the plaintext at buf[2, 2 + len) in place with cs and fills in
// the header and tag: buf must hold len + kFrameOverhead bytes, and len is
// at most kMaxPlaintextLen. Returns the frame length (len + kFrameOverhead).
Result<size_t> SealFrame(CipherState& cs, std::span<uint8_t> buf, size_t len);

// Decrypts the transport frames of one direction. Errors are final.
class TransportReader {
 public:
  explicit TransportReader(CipherState recv) : cs_(std::move(recv)) {}

  // Like FrameReader::Feed, but a kFrame step carries the decrypted
  // plaintext (possibly empty) in place of the ciphertext.
  Result<FrameStep> Feed(std::span<uint8_t> in);

  bool idle() const { return frames_.idle(); }
  void ShrinkToFit() { frames_.ShrinkToFit(); }

 private:
  FrameReader frames_;
  CipherState cs_;
  bool failed_ = false;
};

}  // namespace emberlane::p2p::noise
