// The stream half that transports with streams of their own (QUIC,
// WebRTC-direct) share: the receive side, the stream's life as its handle
// sees it, deadlines, and the hop onto the connection's strand.
//
// A connection keeps each stream's state on its strand. StreamCore is the
// part of that state every such transport has; a transport's own state
// derives from it and adds its send side. StrandStream is the handle the
// host gets: it runs every operation on the strand, whichever executor the
// caller is on, and leaves to the transport what only it knows (how to
// write, how data read opens the peer's window, how a reset goes out).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "common/asio.h"
#include "common/error.h"
#include "common/coro.h"
#include "p2p/net/muxed.h"
#include "p2p/net/recv_queue.h"
#include "p2p/yamux/budget.h"

namespace emberlane::p2p::net {

using Strand = asio::strand<asio::any_io_executor>;
class StrandConn;

// The strand ex is, or a new strand on ex.
Strand StrandFor(const asio::any_io_executor& ex);
// Whether ex is strand.
bool IsStrand(const asio::any_io_executor& ex, const Strand& strand);
bool WasCancelled(const asio::cancellation_state& cs);
Error CancelledError();

// Runs body() on strand and returns its result: in place when the caller
// runs there already, else as a coroutine there that the caller's
// cancellation reaches. body is kept until it is done.
template <class T, class Body>
awaitable<Result<T>> OnStrand(Strand strand, Body body) {
  if (IsStrand(co_await asio::this_coro::executor, strand)) co_return co_await body();
  if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(CancelledError());
  auto [ep, r] = co_await RunOn(strand, body());
  if (ep) co_return Fail(CancelledError());
  co_return r;
}

// What a stream has received and how far its handle is done with it; lives
// on the connection's strand.
struct StreamCore {
  using Clock = std::chrono::steady_clock;

  explicit StreamCore(std::shared_ptr<yamux::MemoryBudget> b) : budget(std::move(b)) {}

  RecvQueue received;  // arrived, not yet read
  bool fin = false;    // the peer finished its direction
  bool reset = false;  // the peer reset its direction, or we stopped reading
  // Received data nobody has read yet is charged here (may be null).
  std::shared_ptr<yamux::MemoryBudget> budget;
  size_t charged = 0;
  bool gone = false;          // the transport is done with the stream
  bool local_closed = false;  // Close() or the handle dropped
  bool handle = false;        // a handle exists
  std::optional<Clock::time_point> deadline;
  asio::steady_timer* read_waiter = nullptr;
  asio::steady_timer* write_waiter = nullptr;

  size_t buffered() const { return received.size(); }
  void WakeReader() {
    if (read_waiter) read_waiter->cancel();
  }
  void WakeWriter() {
    if (write_waiter) write_waiter->cancel();
  }
  // Charges n bytes to the budget; false (nothing charged) when they do
  // not fit.
  bool Charge(size_t n);
  // Charges n bytes that are already covered by a reservation.
  void ChargeReserved(size_t n) { charged += n; }
  // Copies up to out.size() bytes out and gives their charge back.
  size_t Take(std::span<uint8_t> out);
  // Drops everything unread and gives its charge back.
  void DropReceived();
  // Gives the charge back but keeps the data readable.
  void ReleaseCharge();
};

// A stream handle over a StreamCore. ReadSome, Write and CloseWrite may be
// called from any executor; Close, SetDeadline and the destructor from any
// thread. Dropping the handle tells the connection (StrandConn::Dropped).
class StrandStream : public MuxedStream, public std::enable_shared_from_this<StrandStream> {
 public:
  ~StrandStream() override;

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) final;
  awaitable<Result<void>> Write(ByteSpan data) final;
  awaitable<Result<void>> CloseWrite() final;
  void Close() final;
  void SetDeadline(Deadline deadline) final;
  asio::any_io_executor executor() const final { return strand_; }

 protected:
  // kind names the transport in errors ("quic: stream reset").
  StrandStream(std::shared_ptr<StrandConn> conn, std::shared_ptr<StreamCore> core, std::string_view kind);

  // On the strand.
  virtual awaitable<Result<void>> WriteOnStrand(ByteSpan data) = 0;
  virtual awaitable<Result<void>> CloseWriteOnStrand() = 0;
  // The handle closed the stream (core.local_closed is set): reset it.
  virtual void ResetOnStrand() = 0;
  // The reader took n bytes.
  virtual void Consumed(size_t n) = 0;

  // Whether a write may start: not after Close, nor once the connection
  // has ended.
  Result<void> CanWrite() const;

  // Waits until woken through slot, the deadline or cancellation.
  awaitable<Result<void>> Wait(asio::steady_timer*& slot);
  Error StreamClosed() const;
  Error StreamReset() const;

  const Strand strand_;
  const std::shared_ptr<StreamCore> core_;

 private:
  awaitable<Result<size_t>> ReadOnStrand(std::span<uint8_t> buf);

  const std::shared_ptr<StrandConn> owner_;

  const std::string_view kind_;
};

}  // namespace emberlane::p2p::net
