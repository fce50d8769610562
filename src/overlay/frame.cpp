/*
 * Turns packets into length-prefixed frames and back, over a connection or over bytes already in
 * memory. WritePacket and AppendFrame share one size check, since two length bytes count no higher
 * than 65535. ReadPacket takes one frame at a time from a connection, while FrameReader::Feed
 * keeps a cut frame in partial_ from call to call and hands finished packets out by view.
 */
#include "overlay/frame.h"

#include <algorithm>
#include <array>

namespace emberlane::overlay {

namespace {
Error TooLong() { return Error("overlay: packet too long", ErrorKind::kInvalid); }
}  // namespace

awaitable<Result<void>> WritePacket(p2p::net::Conn& w, ByteSpan packet) {
  if (packet.size() > kMaxFramePacket) co_return Fail(TooLong());
  const std::array<uint8_t, 2> len{static_cast<uint8_t>(packet.size() >> 8), static_cast<uint8_t>(packet.size())};
  const std::array<ByteSpan, 2> parts{ByteSpan(len), packet};
  // An empty packet goes out as its header alone, so no empty buffer enters the gathered write.
  co_return co_await w.WriteV(std::span<const ByteSpan>(parts.data(), packet.empty() ? 1 : 2));
}

Result<void> AppendFrame(Bytes& out, ByteSpan packet) {
  if (packet.size() > kMaxFramePacket) return Fail(TooLong());
  out.push_back(static_cast<uint8_t>(packet.size() >> 8));
  out.push_back(static_cast<uint8_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return {};
}

awaitable<Result<Bytes>> ReadPacket(p2p::net::Conn& r) {
  std::array<uint8_t, 2> len{};
  if (auto h = co_await p2p::net::ReadFull(r, len); !h) co_return Fail(h.error());
  // Length bytes 05 dc give 5 * 256 + 220 = 1500.
  Bytes pkt(static_cast<size_t>(len[0]) << 8 | len[1]);
  if (pkt.empty()) co_return pkt;
  auto body = co_await p2p::net::ReadFull(r, pkt);
  if (!body) {
    if (body.error().is(ErrorKind::kEndOfStream)) co_return Fail("unexpected EOF", ErrorKind::kEndOfStream);
    co_return Fail(body.error());
  }
  co_return pkt;
}

void FrameReader::Feed(ByteSpan data, std::vector<ByteSpan>& out) {
  done_.clear();
  if (!partial_.empty()) {
    if (partial_.size() < kFrameHeader) {
      const size_t take = std::min(kFrameHeader - partial_.size(), data.size());
      partial_.insert(partial_.end(), data.begin(), data.begin() + take);
      data = data.subspan(take);
    }
    // A piece may end between the two length bytes, so the length is read only once both are here.
    if (partial_.size() >= kFrameHeader) {
      const size_t want = kFrameHeader + (static_cast<size_t>(partial_[0]) << 8 | partial_[1]);
      const size_t take = std::min(want - partial_.size(), data.size());
      partial_.insert(partial_.end(), data.begin(), data.begin() + take);
      data = data.subspan(take);
      if (partial_.size() == want) {
        // The view must point into done_, because partial_ may be refilled below. done_ was
        // cleared above, so the swap also leaves partial_ empty.
        done_.swap(partial_);
        partial_.clear();
        out.push_back(ByteSpan(done_).subspan(kFrameHeader));
      }
    }
  }
  while (data.size() >= kFrameHeader) {
    const size_t n = static_cast<size_t>(data[0]) << 8 | data[1];
    if (data.size() < kFrameHeader + n) break;
    out.push_back(data.subspan(kFrameHeader, n));
    data = data.subspan(kFrameHeader + n);
  }
  // Bytes left here mean partial_ is empty: a frame still being gathered has already taken all of
  // data.
  if (!data.empty()) partial_.assign(data.begin(), data.end());
}

}  // namespace emberlane::overlay
