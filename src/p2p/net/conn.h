// The byte-stream seam of the libp2p layer. A raw TCP connection, a Noise
// session on top of any Conn, a yamux stream and a relayed circuit are all
// Conns, so the upgrade steps and the tunnel layers nest freely.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/net/block.h"

namespace emberlane::p2p::net {

// Bytes read by ReadShared, and the block they lie in when the layer keeps
// received data in pooled blocks (Noise); null otherwise (the bytes are in
// the caller's scratch).
struct SharedView {
  ByteSpan data;
  BlockRef block;
};

// A reliable, ordered, bidirectional byte stream used from coroutines.
//
// At most one ReadSome and one Write/CloseWrite may be in flight at a time;
// they may come from different coroutines and executors. Close may be
// called from any thread at any time.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte into buf (buf is not empty). At the end of the
  // peer's data the error has kind kEndOfStream; a reset has kReset; a
  // closed connection kCancelled.
  virtual awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;

  // Reads at least one byte and returns a view of them that stays valid
  // until the next read on this connection. A layer that holds received
  // data in a buffer of its own (Noise) returns a view into it and so saves
  // a copy; the others read into scratch (not empty).
  virtual awaitable<Result<ByteSpan>> ReadView(std::span<uint8_t> scratch);

  // Like ReadView, and says which block the view lies in: whoever keeps a
  // reference to that block may go on using the bytes after later reads,
  // which is how a muxer queues a stream's payload without copying it. The
  // default reads into scratch and names no block.
  virtual awaitable<Result<SharedView>> ReadShared(std::span<uint8_t> scratch);

  // Writes all of data.
  virtual awaitable<Result<void>> Write(ByteSpan data) = 0;

  // Writes the parts in order as if they were one buffer. Layers that can
  // gather (TCP, Noise) avoid joining them first.
  virtual awaitable<Result<void>> WriteV(std::span<const ByteSpan> parts);

  // Ends our direction: the peer reads end of stream once it has read
  // everything written before. Reading goes on.
  virtual awaitable<Result<void>> CloseWrite() = 0;

  // Ends both directions at once (a reset where the transport has one) and
  // makes pending and later operations fail. Idempotent, non-blocking.
  virtual void Close() = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// Reads exactly buf.size() bytes.
awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf);

// The standard end-of-stream error.
Error EndOfStream();

// A TCP connection as a Conn.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(tcp::socket s);
  ~TcpConn() override;

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  awaitable<Result<void>> Write(ByteSpan data) override;
  awaitable<Result<void>> WriteV(std::span<const ByteSpan> parts) override;
  awaitable<Result<void>> CloseWrite() override;
  void Close() override;

  const tcp::endpoint& local_endpoint() const { return local_; }
  const tcp::endpoint& remote_endpoint() const { return remote_; }
  tcp::socket& socket() { return socket_; }
  // Moves the socket to ex (another event loop) so that its operations
  // complete there. No operation may be pending.
  Result<void> MoveTo(const asio::any_io_executor& ex);

 private:
  tcp::socket socket_;
  tcp::endpoint local_, remote_;
  std::atomic<bool> closed_{false};
  // Once the peer's end of stream was read, later reads answer at once: a
  // half-closed socket signals no new readiness to wait for.
  bool eof_ = false;
};

// A Conn that first returns bytes already read from it (left over from a
// negotiation), then reads from the inner Conn.
class PrefixedConn final : public Conn {
 public:
  PrefixedConn(ConnPtr inner, Bytes prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  awaitable<Result<ByteSpan>> ReadView(std::span<uint8_t> scratch) override;
  awaitable<Result<SharedView>> ReadShared(std::span<uint8_t> scratch) override;
  awaitable<Result<void>> Write(ByteSpan data) override { return inner_->Write(data); }
  awaitable<Result<void>> WriteV(std::span<const ByteSpan> parts) override { return inner_->WriteV(parts); }
  awaitable<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  const ConnPtr& inner() const { return inner_; }

 private:
  ConnPtr inner_;
  Bytes prefix_;
  size_t off_ = 0;
};

// Wraps c so that it is used with prefix first; returns c unchanged when
// prefix is empty.
ConnPtr WithPrefix(ConnPtr c, Bytes prefix);

}  // namespace emberlane::p2p::net
