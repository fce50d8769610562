/*
 * Frames and unframes negotiation messages. Received bytes enter through Append() in pieces of
 * whatever size, Next() cuts whole messages off the front, and TakeBuffered() gives up what
 * follows the last one returned. They share buf_ and pos_: bytes before pos_ are consumed, those
 * from it on are unread.
 */
#include "p2p/multistream/message.h"

#include "p2p/crypto/varint.h"

namespace emberlane::p2p::multistream {

void AppendMessage(Bytes& out, std::string_view msg) {
  // The length includes the newline: "na" has length 3 and goes out as 03 6e 61 0a.
  AppendUvarint(out, msg.size() + 1);
  out.insert(out.end(), msg.begin(), msg.end());
  out.push_back('\n');
}

Bytes EncodeMessage(std::string_view msg) {
  Bytes out;
  out.reserve(msg.size() + 3);
  AppendMessage(out, msg);
  return out;
}

Result<void> ValidateProtocolId(std::string_view id, size_t max_message_len) {
  if (id.empty()) return Fail("multistream: empty protocol id", ErrorKind::kInvalid);
  if (id.find('\n') != std::string_view::npos) {
    return Fail("multistream: protocol id contains a newline", ErrorKind::kInvalid);
  }
  if (id.size() + 1 > max_message_len) {
    return Fail("multistream: protocol id too long (" + std::to_string(id.size()) + " bytes)",
                ErrorKind::kInvalid);
  }
  return {};
}

void MessageReader::Append(ByteSpan data) {
  // Consumed bytes are dropped here, not in Next(), so one shift covers a batch of messages. Spans
  // from peek() do not survive this call.
  if (pos_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

Result<std::optional<std::string>> MessageReader::Next() {
  ByteSpan in(buf_.data() + pos_, buf_.size() - pos_);
  VarintResult v = ReadUvarint(in);
  switch (v.status) {
    case VarintStatus::kNeedMore:
      return std::optional<std::string>();
    case VarintStatus::kOverflow:
      return Fail("multistream: message length varint too long", ErrorKind::kInvalid);
    case VarintStatus::kNotMinimal:
      return Fail("multistream: message length varint not minimally encoded", ErrorKind::kInvalid);
    case VarintStatus::kOk:
      break;
  }
  // The newline is counted, so 1 is the smallest length; body.back() below relies on this.
  if (v.value == 0) return Fail("multistream: empty message", ErrorKind::kInvalid);
  if (v.value > max_) {
    return Fail("multistream: message too long (" + std::to_string(v.value) + " bytes, limit " +
                    std::to_string(max_) + ")",
                ErrorKind::kInvalid);
  }
  size_t len = static_cast<size_t>(v.value);
  // pos_ stays at the prefix, so the message is parsed afresh once more bytes arrive.
  if (in.size() - v.consumed < len) return std::optional<std::string>();
  ByteSpan body = in.subspan(v.consumed, len);
  if (body.back() != '\n') {
    return Fail("multistream: message does not end with a newline", ErrorKind::kInvalid);
  }
  pos_ += v.consumed + len;
  return std::optional<std::string>(std::string(AsString(body.first(len - 1))));
}

Bytes MessageReader::TakeBuffered() {
  Bytes out(buf_.begin() + static_cast<ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return out;
}

}  // namespace emberlane::p2p::multistream
