// multistream-select 1.0 framing: every message is
//   <uvarint length><bytes>\n
// where the length counts the trailing newline
// (https://github.com/multiformats/multistream-select).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";

// Largest accepted length prefix (message bytes including the newline).
// Protocol IDs are short; anything longer is a misbehaving peer.
inline constexpr size_t kMaxMessageLen = 1024;

// Appends the framed form of msg (which must not contain the newline).
void AppendMessage(Bytes& out, std::string_view msg);
Bytes EncodeMessage(std::string_view msg);

// Checks that id can be proposed or offered: non-empty, no newline, and
// short enough to frame within max_message_len.
Result<void> ValidateProtocolId(std::string_view id, size_t max_message_len = kMaxMessageLen);

// Collects bytes as they arrive and hands out whole messages. At most one
// incomplete message is held while the caller keeps calling Next(), so the
// buffer stays within max_message_len plus the length prefix. A length prefix
// above the limit fails as soon as the prefix itself is readable.
class MessageReader {
 public:
  explicit MessageReader(size_t max_message_len = kMaxMessageLen) : max_(max_message_len) {}

  void Append(ByteSpan data);
  // The next message without its newline; nullopt when more bytes are needed.
  // Errors (kind kInvalid) are final: the stream is not resynchronisable.
  Result<std::optional<std::string>> Next();
  // Moves out the bytes received after the last message returned by Next().
  Bytes TakeBuffered();
  size_t buffered() const { return buf_.size() - pos_; }
  // The bytes received after the last message returned by Next(), in place.
  ByteSpan peek() const { return ByteSpan(buf_.data() + pos_, buf_.size() - pos_); }

 private:
  Bytes buf_;
  size_t pos_ = 0;  // start of the first unread byte in buf_
  size_t max_;
};

}  // namespace emberlane::p2p::multistream
