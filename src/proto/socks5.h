// The server side of a minimal SOCKS5 handshake (RFC 1928): no
// authentication whatever the client offers, CONNECT only.
//
//   greeting  client  VER=5 NMETHODS METHODS[NMETHODS]
//   choice    server  05 00
//   request   client  VER=5 CMD=1 RSV ATYP DST.ADDR DST.PORT(u16 BE)
//   reply     server  05 REP 00 01 00 00 00 00 00 00  (bound address 0.0.0.0:0)
//
// ATYP 1 is 4 bytes of IPv4 (dotted decimal), 3 is a length byte and that
// many bytes of host name taken as they are, 4 is 16 bytes of IPv6 (RFC 5952
// text; an IPv4-mapped address prints as dotted IPv4). The target handed on
// is "host:port", the host in square brackets when it contains a colon.
//
// The handshake ends with the request: the reply is the caller's to send,
// once it knows whether the exit reached the destination. Errors:
//   "not socks5: ver=%d"                         greeting version not 5; no reply
//   "unsupported socks request ver=%d cmd=%d"    request version not 5 (no reply) or
//                                                command not CONNECT (reply 07)
//   "unsupported atyp %d"                        address type not 1, 3 or 4 (reply 08)
//   "invalid character in host name"             a host name (ATYP 3) with a NUL or
//                                                another control character (reply 01,
//                                                as when the exit refuses a target)
// and a short read is the conn's end-of-data error ("EOF" or "unexpected EOF").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/net/conn.h"
#include "proto/proxy.h"

namespace emberlane::proto {

inline constexpr std::array<uint8_t, 2> kSocks5MethodChoice = {0x05, 0x00};
// Reply codes (REP) of RFC 1928 that the front end sends.
inline constexpr uint8_t kSocks5Succeeded = 0x00;
inline constexpr uint8_t kSocks5GeneralFailure = 0x01;
inline constexpr uint8_t kSocks5HostUnreachable = 0x04;
inline constexpr uint8_t kSocks5CommandNotSupported = 0x07;
inline constexpr uint8_t kSocks5AddressTypeNotSupported = 0x08;

// The reply with code rep and bound address 0.0.0.0:0.
constexpr std::array<uint8_t, 10> Socks5Reply(uint8_t rep) {
  return {0x05, rep, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}
// The read buffer the front end puts in front of a client connection.
inline constexpr size_t kSocks5ReadBuffer = 4096;


// The text form of an IPv6 address: RFC 5952 (lower-case hex, the longest
// run of two or more zero groups, the first on a tie, shortened to "::"), or
// dotted IPv4 for an IPv4-mapped address (::ffff:a.b.c.d).
std::string FormatIPv6(const std::array<uint8_t, 16>& ip);

// The handshake as a state machine. The caller feeds it what the client
// sent and acts on what Feed answers:
//   kGreeting  the greeting is complete: write kSocks5MethodChoice, then go on
//              feeding the rest of the input
//   kRequest   the request is complete; target() is set
//   kNeedMore  all input consumed, nothing to do yet
//   kError     error() says why and reply() what to answer, if anything;
//              the handshake is over
// Feed consumes only bytes that belong to the handshake, so whatever the
// client sent after its request stays with the caller.
class Socks5Parser {
 public:
  enum class Event { kNeedMore, kGreeting, kRequest, kError };
  struct Step {
    Event event;
    size_t consumed;
  };

  Step Feed(ByteSpan in);

  // True when part of the current field has arrived; an end of data now is
  // an unexpected one.
  bool mid_field() const { return got_ > 0; }
  const Error& error() const { return error_; }
  // After kError: the reply code the failure calls for, or none when the
  // client does not speak SOCKS version 5 and gets no reply at all.
  std::optional<uint8_t> reply() const { return reply_; }
  const std::string& target() const { return target_; }
  std::string TakeTarget() { return std::move(target_); }

 private:
  enum class State { kGreeting, kMethods, kRequest, kAddress, kPort, kDone, kError };
  // Starts reading a field of n bytes into buf_.
  void Expect(State s, size_t n);
  // Called when the current field is complete; returns the event to report
  // (kNeedMore to keep going).
  Event Complete();
  Event Failed(std::string message, std::optional<uint8_t> reply = std::nullopt);

  State state_ = State::kGreeting;
  size_t want_ = 2;  // bytes of the current field
  size_t got_ = 0;   // bytes of it that arrived
  std::array<uint8_t, 256> buf_{};
  uint8_t atyp_ = 0;
  bool name_len_read_ = false;  // ATYP 3: the length byte was read
  std::string host_;
  std::string target_;
  Error error_;
  std::optional<uint8_t> reply_;
};

// A read buffer in front of a Conn. The handshake reads the client through
// it; whatever the client sent after its request stays buffered for the
// caller, who writes it upstream before anything else.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t capacity = kSocks5ReadBuffer) : cap_(capacity) {}

  // Bytes read from the conn and not consumed yet.
  ByteSpan buffered() const { return ByteSpan(buf_.get() + off_, len_); }
  void Consume(size_t n);
  // Reads once from c into the free space (at least one byte, at most the
  // capacity less what is buffered). Fails when the buffer is full.
  awaitable<Result<size_t>> Fill(p2p::net::Conn& c);
  // Hands out the buffered bytes and releases the storage.
  Bytes TakeBuffered();

 private:
  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t off_ = 0, len_ = 0;
};

// Runs the handshake with client: reads through in (which may already hold
// bytes), writes the method choice straight to client, and returns the
// target; the caller then answers with WriteSocks5Reply. A request that is
// SOCKS5 but not served gets its error reply (07 or 08) here before the
// error is returned. On success in.buffered() holds the bytes the client
// sent after its request. No time limit of its own: the caller closes the
// conn to bound it.
awaitable<Result<std::string>> Socks5Handshake(p2p::net::Conn& client, ReadBuffer& in);

// Writes the 10-byte reply with code rep.
awaitable<Result<void>> WriteSocks5Reply(p2p::net::Conn& client, uint8_t rep);

}  // namespace emberlane::proto
