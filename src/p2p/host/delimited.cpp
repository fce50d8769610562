/*
 * Frames messages on a byte stream as a varint length followed by the body. ParseDelimited works
 * on bytes already in memory and checks the length against the maximum before the body has
 * arrived. The reader feeds it a growing prefix, then fetches the body in one read of exactly that
 * size. The writer puts prefix and body into one buffer first.
 */
#include "p2p/host/delimited.h"

#include "p2p/crypto/varint.h"

namespace emberlane::p2p {

DelimitedFrame ParseDelimited(ByteSpan in, size_t max) {
  DelimitedFrame f;
  auto v = ReadUvarint(in);
  if (v.status == VarintStatus::kNeedMore) {
    if (in.size() >= kMaxVarintLen) {
      f.status = FrameStatus::kError;
      f.error = "bad length prefix";
    }
    return f;
  }
  if (v.status != VarintStatus::kOk) {
    f.status = FrameStatus::kError;
    f.error = "bad length prefix";
    return f;
  }
  if (v.value > max) {
    f.status = FrameStatus::kError;
    f.error = "message too large";
    return f;
  }
  // consumed never exceeds in.size(), so this subtraction cannot wrap, whereas adding a huge
  // v.value to consumed could.
  if (in.size() - v.consumed < v.value) return f;
  f.status = FrameStatus::kOk;
  f.consumed = v.consumed + v.value;
  f.body = in.subspan(v.consumed, v.value);
  return f;
}

Bytes EncodeDelimited(std::string_view body) {
  Bytes out;
  out.reserve(body.size() + kMaxVarintLen);
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

awaitable<Result<std::string>> ReadDelimitedMessage(net::Conn& c, size_t max) {
  // The prefix is read a byte at a time so nothing past the message is consumed.
  uint8_t prefix[kMaxVarintLen];
  size_t have = 0;
  for (;;) {
    auto r = co_await net::ReadFull(c, std::span<uint8_t>(prefix + have, 1));
    if (!r) co_return Fail(r.error());
    ++have;
    auto f = ParseDelimited(ByteSpan(prefix, have), max);
    if (f.status == FrameStatus::kError) co_return Fail(f.error, ErrorKind::kInvalid);
    if (f.status == FrameStatus::kOk) co_return std::string();  // empty body
    // kNeedMore covers both an unfinished prefix and a missing body; reading the varint again
    // tells them apart. Nine unfinished bytes have already failed above, so prefix is never
    // overrun.
    auto v = ReadUvarint(ByteSpan(prefix, have));
    if (v.status == VarintStatus::kOk) {
      std::string body(v.value, '\0');
      auto b = co_await net::ReadFull(c, std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size()));
      if (!b) co_return Fail(b.error());
      co_return body;
    }
  }
}

awaitable<Result<void>> WriteDelimitedMessage(net::Conn& c, std::string_view body) {
  Bytes out = EncodeDelimited(body);
  co_return co_await c.Write(out);
}

}  // namespace emberlane::p2p
