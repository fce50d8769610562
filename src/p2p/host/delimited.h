// Varint-length-prefixed messages, the framing of identify, relay, DCUtR and
// AutoNAT: a parser fed bytes, plus a thin reader and writer over a Conn.
#pragma once

#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/net/conn.h"

namespace emberlane::p2p {

enum class FrameStatus { kNeedMore, kOk, kError };

struct DelimitedFrame {
  FrameStatus status = FrameStatus::kNeedMore;
  size_t consumed = 0;  // prefix and body, when kOk
  ByteSpan body;        // points into the input, when kOk
  std::string error;    // when kError
};

// Parses one message from the front of in; bodies longer than max are an error.
DelimitedFrame ParseDelimited(ByteSpan in, size_t max);
// The prefix followed by body.
Bytes EncodeDelimited(std::string_view body);

// Reads one message of at most max bytes, never past its end.
awaitable<Result<std::string>> ReadDelimitedMessage(net::Conn& c, size_t max);
awaitable<Result<void>> WriteDelimitedMessage(net::Conn& c, std::string_view body);

}  // namespace emberlane::p2p
