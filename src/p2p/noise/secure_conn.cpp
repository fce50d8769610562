#include "p2p/noise/secure_conn.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "p2p/noise/frame.h"
#include "p2p/noise/handshake.h"

namespace emberlane::p2p::noise {
namespace {

// One block holds five whole frames: a write of bulk data is one inner
// write of up to about 320 KiB, and reads fill the first four frames' worth
// and then at most finish the frame in progress (see PrepareRead).
constexpr size_t kWireFrameLen = kFrameHeaderLen + kMaxFrameLen;
constexpr size_t kBlockSize = net::BlockRef::kCapacity;
static_assert(kBlockSize == 5 * kWireFrameLen);
// A frame that starts before this offset fits in the block whatever its
// length.
constexpr size_t kReadLimit = kBlockSize - kWireFrameLen;

size_t FrameBodyLen(const uint8_t* header) { return (size_t{header[0]} << 8) | header[1]; }

Error TruncatedFrame() { return Error("noise: unexpected EOF inside a frame", ErrorKind::kInvalid); }

// Reads exactly one handshake message (header and body).
awaitable<Result<void>> ReadHandshakeMessage(net::Conn& c, Bytes& msg) {
  std::array<uint8_t, kFrameHeaderLen> header;
  if (auto r = co_await net::ReadFull(c, header); !r) {
    co_return Fail(r.error().Wrap("noise: read handshake message"));
  }
  msg.resize(FrameBodyLen(header.data()));
  if (auto r = co_await net::ReadFull(c, msg); !r) {
    Error e = r.error().is(ErrorKind::kEndOfStream) ? TruncatedFrame() : r.error();
    co_return Fail(e.Wrap("noise: read handshake message"));
  }
  co_return Result<void>{};
}

// The handshake state lives on the heap for the few round trips it takes,
// which keeps the coroutine frame small.
awaitable<Result<SecureSession>> RunHandshake(net::ConnPtr inner, std::unique_ptr<Result<Handshake>> created) {
  if (!*created) co_return Fail(created->error());
  Handshake& hs = **created;
  Bytes msg;
  while (!hs.done()) {
    if (hs.wants_write()) {
      auto out = hs.WriteMessage();
      if (!out) co_return Fail(out.error());
      Bytes frame;
      frame.reserve(kFrameHeaderLen + out->size());
      if (auto r = AppendFrame(frame, *out); !r) co_return Fail(r.error());
      if (auto w = co_await inner->Write(frame); !w) {
        co_return Fail(w.error().Wrap("noise: write handshake message"));
      }
    } else {
      if (auto r = co_await ReadHandshakeMessage(*inner, msg); !r) co_return Fail(r.error());
      if (auto r = hs.ReadMessage(msg); !r) co_return Fail(r.error());
    }
  }
  auto result = hs.Finish();
  if (!result) co_return Fail(result.error());
  SecureSession session;
  session.conn = std::make_shared<SecureConn>(std::move(inner), std::move(result->send), std::move(result->recv));
  session.remote = std::move(result->remote_peer);
  session.remote_key = std::move(result->remote_key);
  co_return session;
}

}  // namespace

size_t BuffersInUse() { return net::BlocksInUse(); }

awaitable<Result<SecureSession>> SecureOutbound(net::ConnPtr inner, const crypto::PrivateKey& identity,
                                                std::optional<PeerId> expected) {
  return RunHandshake(std::move(inner), std::make_unique<Result<Handshake>>(Handshake::Initiator(identity, std::move(expected))));
}

awaitable<Result<SecureSession>> SecureInbound(net::ConnPtr inner, const crypto::PrivateKey& identity) {
  return RunHandshake(std::move(inner), std::make_unique<Result<Handshake>>(Handshake::Responder(identity)));
}

// ---------------------------------------------------------------- SecureConn

SecureConn::SecureConn(net::ConnPtr inner, CipherState send, CipherState recv)
    : inner_(std::move(inner)), recv_(std::move(recv)), send_(std::move(send)) {}

SecureConn::~SecureConn() { ReleaseReadBuffer(); }

void SecureConn::ReleaseReadBuffer() {
  rbuf_.reset();
  plain_pos_ = plain_end_ = data_pos_ = data_end_ = 0;
}

Error SecureConn::FailRead(Error e) {
  ReleaseReadBuffer();
  read_error_ = e;
  return e;
}

size_t SecureConn::PrepareRead() {
  // Reads stop at kReadLimit, except to finish the frame in progress: so
  // every frame that starts in the block also ends in it, and once the
  // block is used up the data left over is at most a frame's first byte,
  // not a partial frame of up to 64 KiB to move to the front.
  size_t want = data_end_ < kReadLimit ? kReadLimit - data_end_ : 0;
  const size_t avail = data_end_ - data_pos_;
  if (avail >= kFrameHeaderLen) {
    const size_t frame_end = data_pos_ + kFrameHeaderLen + FrameBodyLen(rbuf_.data() + data_pos_);
    if (frame_end <= kBlockSize && frame_end > data_end_) want = std::max(want, frame_end - data_end_);
  }
  if (want > 0) return want;
  if (rbuf_.unique()) {
    std::memmove(rbuf_.data(), rbuf_.data() + data_pos_, avail);
  } else {
    // Plaintext handed out from this block is still in use: carry what is
    // left of the frame in progress over to a fresh block instead.
    net::BlockRef fresh = net::BlockRef::Take();
    std::memcpy(fresh.data(), rbuf_.data() + data_pos_, avail);
    rbuf_ = std::move(fresh);
  }
  data_pos_ = 0;
  data_end_ = static_cast<uint32_t>(avail);
  return kReadLimit - data_end_;
}

Result<size_t> SecureConn::OpenInPlace(std::span<uint8_t> in) {
  size_t pos = 0;
  size_t out = 0;
  while (in.size() - pos >= kFrameHeaderLen) {
    size_t len = FrameBodyLen(in.data() + pos);
    if (in.size() - pos - kFrameHeaderLen < len) break;
    auto n = recv_.DecryptWithAd({}, in.subspan(pos + kFrameHeaderLen, len));
    if (!n) {
      Error e = FailRead(n.error().Wrap("noise: decrypt"));
      // The frames before the bad one are good: deliver them first.
      if (out > 0) return out;
      return Fail(std::move(e));
    }
    std::memmove(in.data() + out, in.data() + pos + kFrameHeaderLen, *n);
    out += *n;
    pos += kFrameHeaderLen + len;
  }
  if (pos < in.size()) {
    // in holds less than one frame here, so it fits any block.
    rbuf_ = net::BlockRef::Take();
    data_end_ = static_cast<uint32_t>(in.size() - pos);
    std::memcpy(rbuf_.data(), in.data() + pos, data_end_);
  }
  return out;
}

awaitable<Result<size_t>> SecureConn::ReadSome(std::span<uint8_t> buf) {
  if (read_error_) co_return Fail(*read_error_);
  if (buf.empty()) co_return 0;
  size_t got = 0;
  for (;;) {
    if (plain_pos_ < plain_end_) {
      size_t n = std::min<size_t>(plain_end_ - plain_pos_, buf.size() - got);
      std::memcpy(buf.data() + got, rbuf_.data() + plain_pos_, n);
      plain_pos_ += static_cast<uint32_t>(n);
      got += n;
      if (got == buf.size()) break;
      continue;
    }
    if (rbuf_) {
      size_t avail = data_end_ - data_pos_;
      if (avail == 0) {
        ReleaseReadBuffer();
        if (got > 0) break;
        continue;
      }
      if (avail >= kFrameHeaderLen) {
        size_t len = FrameBodyLen(rbuf_.data() + data_pos_);
        if (avail - kFrameHeaderLen >= len) {
          auto n = recv_.DecryptWithAd({}, std::span<uint8_t>(rbuf_.data() + data_pos_ + kFrameHeaderLen, len));
          if (!n) {
            Error e = FailRead(n.error().Wrap("noise: decrypt"));
            if (got > 0) co_return got;
            co_return Fail(std::move(e));
          }
          plain_pos_ = data_pos_ + static_cast<uint32_t>(kFrameHeaderLen);
          plain_end_ = plain_pos_ + static_cast<uint32_t>(*n);
          data_pos_ += static_cast<uint32_t>(kFrameHeaderLen + len);
          continue;
        }
      }
      // A partial frame: hand out what we have, or wait for the rest.
      if (got > 0) break;
      const size_t want = PrepareRead();
      auto n = co_await inner_->ReadSome(std::span<uint8_t>(rbuf_.data() + data_end_, want));
      if (!n) {
        co_return Fail(FailRead(n.error().is(ErrorKind::kEndOfStream) ? TruncatedFrame() : n.error()));
      }
      data_end_ += static_cast<uint32_t>(*n);
      continue;
    }
    // Nothing held: receive straight into the caller's buffer, so that a
    // pending read on an idle connection holds no block.
    auto n = co_await inner_->ReadSome(buf);
    if (!n) co_return Fail(FailRead(n.error()));
    auto opened = OpenInPlace(buf.first(*n));
    if (!opened) co_return Fail(opened.error());
    if (*opened > 0) {
      got = *opened;
      break;
    }
  }
  if (rbuf_ && plain_pos_ == plain_end_ && data_pos_ == data_end_) ReleaseReadBuffer();
  co_return got;
}

awaitable<Result<ByteSpan>> SecureConn::ReadView(std::span<uint8_t> scratch) {
  auto v = co_await ReadShared(scratch);
  if (!v) co_return Fail(v.error());
  co_return v->data;
}

awaitable<Result<net::SharedView>> SecureConn::ReadShared(std::span<uint8_t> scratch) {
  if (read_error_) co_return Fail(*read_error_);
  // Everything handed out so far is consumed (or held by someone who took a
  // reference). While data streams in, the next frames go on filling this
  // block after it; otherwise a quiet connection waits holding none.
  if (rbuf_ && plain_pos_ == plain_end_ && data_pos_ == data_end_ && !streaming_) ReleaseReadBuffer();
  if (!rbuf_) {
    if (!streaming_) {
      // Most likely a message on a quiet connection: wait holding no block.
      auto n = co_await ReadSome(scratch);
      if (!n) co_return Fail(n.error());
      streaming_ = *n == scratch.size();
      net::SharedView out{ByteSpan(scratch.data(), *n), {}};
      co_return out;
    }
    // Data streams in and the last read ended on a frame boundary: go on
    // reading into a block, so the frames are opened where they land.
    rbuf_ = net::BlockRef::Take();
  }
  for (;;) {
    if (plain_pos_ < plain_end_) {
      net::SharedView out{ByteSpan(rbuf_.data() + plain_pos_, plain_end_ - plain_pos_), rbuf_};
      plain_pos_ = plain_end_;
      co_return out;
    }
    const size_t avail = data_end_ - data_pos_;
    if (avail >= kFrameHeaderLen) {
      size_t len = FrameBodyLen(rbuf_.data() + data_pos_);
      if (avail - kFrameHeaderLen >= len) {
        auto n = recv_.DecryptWithAd({}, std::span<uint8_t>(rbuf_.data() + data_pos_ + kFrameHeaderLen, len));
        if (!n) co_return Fail(FailRead(n.error().Wrap("noise: decrypt")));
        plain_pos_ = data_pos_ + static_cast<uint32_t>(kFrameHeaderLen);
        plain_end_ = plain_pos_ + static_cast<uint32_t>(*n);
        data_pos_ += static_cast<uint32_t>(kFrameHeaderLen + len);
        continue;  // an empty frame yields nothing
      }
    }
    const size_t want = PrepareRead();
    plain_pos_ = plain_end_ = data_pos_;
    auto n = co_await inner_->ReadSome(std::span<uint8_t>(rbuf_.data() + data_end_, want));
    if (!n) {
      Error e = n.error();
      // A clean end between frames is the peer's end of stream.
      if (e.is(ErrorKind::kEndOfStream) && data_end_ != data_pos_) e = TruncatedFrame();
      co_return Fail(FailRead(std::move(e)));
    }
    streaming_ = *n >= kWireFrameLen || *n == want;
    data_end_ += static_cast<uint32_t>(*n);
  }
}

awaitable<Result<void>> SecureConn::Write(ByteSpan data) {
  ByteSpan one[1] = {data};
  co_return co_await WriteV(one);
}

awaitable<Result<void>> SecureConn::WriteV(std::span<const ByteSpan> parts) {
  if (write_failed_) co_return Fail("noise: write on a failed connection");
  size_t left = 0;
  for (const auto& p : parts) left += p.size();
  if (left == 0) co_return Result<void>{};
  // Each frame is encrypted straight from the parts into the block that is
  // written: the plaintext is never gathered into a buffer of its own.
  constexpr size_t kMaxSlices = 8;
  std::array<ByteSpan, kMaxSlices> slices;
  size_t part = 0, off = 0;
  const net::BlockRef block = net::BlockRef::Take();
  while (left > 0) {
    size_t fill = 0;
    while (left > 0 && kBlockSize - fill > kFrameOverhead) {
      size_t want = std::min({left, kMaxPlaintextLen, kBlockSize - fill - kFrameOverhead});
      size_t len = 0, count = 0;
      while (len < want && count < kMaxSlices) {
        while (parts[part].size() == off) ++part, off = 0;
        size_t take = std::min(want - len, parts[part].size() - off);
        slices[count++] = parts[part].subspan(off, take);
        off += take;
        len += take;
      }
      uint8_t* frame = block.data() + fill;
      auto n = send_.EncryptPartsWithAd({}, std::span<const ByteSpan>(slices.data(), count),
                                        std::span<uint8_t>(frame + kFrameHeaderLen, len + kTagLen));
      if (!n) {
        write_failed_ = true;
        co_return Fail(n.error().Wrap("noise: encrypt"));
      }
      PutFrameHeader(std::span<uint8_t, kFrameHeaderLen>(frame, kFrameHeaderLen), *n);
      fill += kFrameHeaderLen + *n;
      left -= len;
    }
    // A frame that was sealed but not written has used its nonce: the
    // direction cannot go on after a failed write.
    if (auto w = co_await inner_->Write(ByteSpan(block.data(), fill)); !w) {
      write_failed_ = true;
      co_return Fail(w.error());
    }
  }
  co_return Result<void>{};
}

awaitable<Result<void>> SecureConn::CloseWrite() { return inner_->CloseWrite(); }

void SecureConn::Close() { inner_->Close(); }

}  // namespace emberlane::p2p::noise
