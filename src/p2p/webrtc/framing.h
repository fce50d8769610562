// The framing of every libp2p stream carried on a data channel: each
// message is an unsigned-varint length followed by a protobuf Message
// { optional Flag flag = 1; optional bytes message = 2; optional uint32
// errorCode = 3; }. Data channel messages are not frame boundaries: a peer
// may send the length and the body in separate SCTP messages, so incoming
// bytes are joined and cut into frames here.
#pragma once

#include <cstdint>
#include <optional>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::webrtc {

// A frame, length prefix included, never exceeds this.
inline constexpr size_t kMaxFrame = 16 * 1024;
// Payload bytes that always fit one frame with a flag and the prefix.
inline constexpr size_t kMaxFramePayload = kMaxFrame - 16;

enum class Flag : uint32_t { kFin = 0, kStopSending = 1, kReset = 2, kFinAck = 3 };

struct Frame {
  std::optional<Flag> flag;
  Bytes message;
  std::optional<uint32_t> error_code;
};

// The encoded frame, length prefix included. payload must not exceed
// kMaxFramePayload.
Bytes EncodeFrame(std::optional<Flag> flag, ByteSpan payload);

// Decodes one frame body (without the length prefix). Unknown fields are
// skipped; unknown flag values are kept as they are.
Result<Frame> DecodeFrameBody(ByteSpan body);

// Joins received bytes and hands out whole frames.
class FrameReader {
 public:
  void Append(ByteSpan data);
  // The next whole frame, nullopt while one is incomplete; an error (a
  // frame over kMaxFrame or a malformed one) is final.
  Result<std::optional<Frame>> Next();
  size_t buffered() const { return buf_.size() - head_; }

 private:
  Bytes buf_;
  size_t head_ = 0;
};

}  // namespace emberlane::p2p::webrtc
