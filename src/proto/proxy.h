// The two messages of the proxy protocol ("/emberlane/proxy/1.0.0").
//
// A member opens a stream to an exit and writes a connect request; the exit
// answers with one status byte, and from then on the stream carries the raw
// bytes of the proxied TCP connection in both directions.
//
//   connect request  u16 big-endian length L (0..65535), then L bytes: the
//                    target "host:port" (an IPv6 host in square brackets),
//                    no terminator
//   status reply     1 byte: 0x01 connected, 0x00 failed; any value other
//                    than 0x01 reads as failed
//
// The codecs are sans-I/O (fed bytes, they answer need-more / done); the
// coroutines at the bottom are the thin layer over a net::Conn. Neither
// reader ever takes a byte past the end of its message: on the exit side
// the member's first proxied bytes may already follow the request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/net/conn.h"

namespace emberlane::proto {

inline constexpr size_t kMaxTargetLen = 65535;
inline constexpr uint8_t kStatusConnected = 0x01;
inline constexpr uint8_t kStatusFailed = 0x00;

// What a sans-I/O parser answers after being fed.
enum class ParseStatus {
  kNeedMore,  // every byte was consumed and the message is not complete
  kDone,      // the message is complete; `consumed` bytes of the input were used
  kError,     // the input is malformed; the parser's error() says why
};

struct Progress {
  ParseStatus status;
  size_t consumed;  // bytes of the input that belong to the message
};

// ---- connect request ----

// True when host holds a NUL or another control character (below 0x20, or
// 0x7f). No host name does; a resolver would stop at a NUL and look up
// something else than the name says, and a line feed would forge log lines.
bool HasControlCharacter(std::string_view host);

// The 2-byte length prefix for target. Fails with "target address too long"
// (kInvalid) when target exceeds kMaxTargetLen bytes.
Result<std::array<uint8_t, 2>> EncodeConnectLength(std::string_view target);

// The whole connect request in one buffer (prefix and target).
Result<Bytes> EncodeConnect(std::string_view target);

// Parses one connect request. Every length is valid, so it never fails.
class ConnectParser {
 public:
  // Consumes at most the bytes the request still lacks.
  Progress Feed(ByteSpan in);

  // Bytes the current field (length, then target) still lacks; 0 when done.
  // A read of exactly this many bytes never takes a byte past the request.
  size_t need() const;
  // True when part of the current field has arrived; an end of data now is
  // an unexpected one.
  bool mid_field() const;
  bool done() const { return state_ == State::kDone; }

  // The target; valid once done.
  const std::string& target() const { return target_; }
  std::string TakeTarget() { return std::move(target_); }

 private:
  enum class State { kLength, kTarget, kDone };
  State state_ = State::kLength;
  std::array<uint8_t, 2> len_buf_{};
  size_t len_got_ = 0;
  size_t len_ = 0;
  std::string target_;
};

// ---- status reply ----

inline uint8_t EncodeStatus(bool connected) { return connected ? kStatusConnected : kStatusFailed; }
inline bool DecodeStatus(uint8_t b) { return b == kStatusConnected; }

// ---- over a connection ----

// Writes the connect request: the 2-byte length in one write, the target in
// a second. A target over kMaxTargetLen fails with "target address too long"
// before anything is written. The error of the first failing write is
// returned unchanged.
awaitable<Result<void>> WriteConnect(p2p::net::Conn& c, std::string_view target);

// Reads exactly 2 bytes, then exactly L bytes (L = 0 gives an empty target).
// A short read is the conn's end-of-data error: "EOF" when the field had not
// begun, "unexpected EOF" when it was cut short (both kEndOfStream).
awaitable<Result<std::string>> ReadConnect(p2p::net::Conn& c);

// Writes the single status byte.
awaitable<Result<void>> WriteStatus(p2p::net::Conn& c, bool connected);

// Reads exactly one byte; true only for 0x01.
awaitable<Result<bool>> ReadStatus(p2p::net::Conn& c);

}  // namespace emberlane::proto
