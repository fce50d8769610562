/*
 * Builds and reads the length-prefixed connect request and the one-byte status reply. Both request
 * writers take their prefix from EncodeConnectLength, so an oversized target is refused before
 * anything is built or sent. ConnectParser keeps its progress between Feed calls and accepts a
 * request cut at any point, while ReadConnect decodes the same layout straight from a conn without
 * it.
 */
#include "proto/proxy.h"

#include <algorithm>

namespace emberlane::proto {

bool HasControlCharacter(std::string_view host) {
  // Unsigned, because with a signed char the bytes from 0x80 up would compare below 0x20 and UTF-8
  // names would be refused.
  for (unsigned char c : host)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

Result<std::array<uint8_t, 2>> EncodeConnectLength(std::string_view target) {
  if (target.size() > kMaxTargetLen) return Fail("target address too long", ErrorKind::kInvalid);
  // The limit above makes the high part fit one byte; the second cast keeps the low eight bits. A
  // 300-byte target gives 0x01 0x2c.
  return std::array<uint8_t, 2>{static_cast<uint8_t>(target.size() >> 8), static_cast<uint8_t>(target.size())};
}

Result<Bytes> EncodeConnect(std::string_view target) {
  EMB_TRY(len, EncodeConnectLength(target));
  Bytes out;
  out.reserve(2 + target.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), target.begin(), target.end());
  return out;
}

size_t ConnectParser::need() const {
  switch (state_) {
    case State::kLength:
      return 2 - len_got_;
    case State::kTarget:
      return len_ - target_.size();
    case State::kDone:
      break;
  }
  return 0;
}

bool ConnectParser::mid_field() const {
  switch (state_) {
    case State::kLength:
      return len_got_ > 0;
    case State::kTarget:
      return !target_.empty();
    case State::kDone:
      break;
  }
  return false;
}

Progress ConnectParser::Feed(ByteSpan in) {
  size_t used = 0;
  while (state_ != State::kDone) {
    if (state_ == State::kLength) {
      size_t n = std::min(in.size() - used, 2 - len_got_);
      std::copy_n(in.begin() + used, n, len_buf_.begin() + len_got_);
      used += n;
      len_got_ += n;
      if (len_got_ < 2) break;
      len_ = (size_t{len_buf_[0]} << 8) | len_buf_[1];
      target_.reserve(len_);
      state_ = State::kTarget;
    }
    // Not an else: a length of 0 has to complete in this same call. n is then 0, the empty target
    // already has its full size, and the state moves on to kDone.
    if (state_ == State::kTarget) {
      size_t n = std::min(in.size() - used, len_ - target_.size());
      target_.append(reinterpret_cast<const char*>(in.data() + used), n);
      used += n;
      if (target_.size() < len_) break;
      state_ = State::kDone;
    }
  }
  return Progress{done() ? ParseStatus::kDone : ParseStatus::kNeedMore, used};
}

awaitable<Result<void>> WriteConnect(p2p::net::Conn& c, std::string_view target) {
  auto len = EncodeConnectLength(target);
  if (!len) co_return Fail(len.error());
  auto wr = co_await c.Write(ByteSpan(len->data(), len->size()));
  if (!wr) co_return wr;
  co_return co_await c.Write(AsBytes(target));
}

awaitable<Result<std::string>> ReadConnect(p2p::net::Conn& c) {
  // Each field is read exactly, so nothing past the request is taken and a
  // short read reports the conn's own end-of-data error for that field.
  std::array<uint8_t, 2> len{};
  auto r = co_await p2p::net::ReadFull(c, len);
  if (!r) co_return Fail(r.error());
  // Sized up front so ReadFull can fill the string in place; the two length bytes bound it at
  // 65535.
  std::string target((size_t{len[0]} << 8) | len[1], '\0');
  if (!target.empty()) {
    auto span = std::span<uint8_t>(reinterpret_cast<uint8_t*>(target.data()), target.size());
    auto rt = co_await p2p::net::ReadFull(c, span);
    if (!rt) co_return Fail(rt.error());
  }
  co_return target;
}

awaitable<Result<void>> WriteStatus(p2p::net::Conn& c, bool connected) {
  std::array<uint8_t, 1> b{EncodeStatus(connected)};
  co_return co_await c.Write(b);
}

awaitable<Result<bool>> ReadStatus(p2p::net::Conn& c) {
  std::array<uint8_t, 1> b{};
  auto r = co_await p2p::net::ReadFull(c, b);
  if (!r) co_return Fail(r.error());
  // A failed read is an error, while a status of failed is a successful result holding false.
  co_return DecodeStatus(b[0]);
}

}  // namespace emberlane::proto
