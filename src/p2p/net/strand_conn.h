// The connection half that transports with streams of their own (QUIC,
// WebRTC-direct) share: the strand the connection lives on, its end (the
// cause and the handlers waiting for it), the stream count the host reads
// from any thread, and the watcher by which a TaskGroup counts the
// connection until it has closed and its loops have ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "common/coro.h"
#include "common/tasks.h"
#include "p2p/net/muxed.h"
#include "p2p/net/strand_stream.h"

namespace emberlane::p2p::net {

class StrandConn : public MuxedConn {
 public:
  void OnClosed(ClosedHandler fn) final;
  bool closed() const final { return closed_flag_.load(std::memory_order_acquire); }
  size_t NumStreams() const final { return num_streams_.load(std::memory_order_relaxed); }
  asio::any_io_executor executor() const final { return strand_; }

  // On the strand.
  const Strand& strand() const { return strand_; }
  bool is_closed() const { return closed_; }
  const Error& cause() const { return *cause_; }
  // The last handle of the stream with this state went.
  virtual void Dropped(const std::shared_ptr<StreamCore>& core) = 0;

 protected:
  explicit StrandConn(const asio::any_io_executor& ex);

  // The connection itself, kept alive by what runs on its behalf.
  virtual std::shared_ptr<StrandConn> Self() = 0;

  // Close() was called (any thread): closed() is true from now on.
  void FlagClosed() { closed_flag_.store(true, std::memory_order_release); }
  // On the strand: the connection has ended with cause. Call once, then
  // RunClosedHandlers when the transport's own state is torn down.
  void MarkClosed(Error cause);
  void RunClosedHandlers();
  void SetNumStreams(size_t n) { num_streams_.store(n, std::memory_order_relaxed); }

  // Start's part: the first call returns true, later ones false.
  bool FirstStart() { return !started_.exchange(true); }
  // Has group count the connection until it has closed and its loops have
  // ended; cancelling the group closes it (name names the task).
  void WatchIn(TaskGroup* group, const char* name);
  // The loops the connection runs as tasks of own_loops_: how many were
  // started, and each one's end.
  void LoopsStarted(int n) { loops_ = n; }
  void LoopDone();
  // Wakes the watcher once the connection has closed.
  void WakeWatcher() { watch_.cancel(); }

  const Strand strand_;
  bool closed_ = false;
  std::optional<Error> cause_;
  TaskGroup own_loops_;

 private:
  awaitable<void> Watch(std::shared_ptr<StrandConn> self);

  asio::steady_timer watch_;
  int loops_ = 0;
  std::vector<ClosedHandler> closed_handlers_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_flag_{false};
  std::atomic<size_t> num_streams_{0};
};

// Runs a connection's handshake on its strand and returns what it gives; a
// caller cancelled meanwhile closes the connection.
template <class T>
awaitable<Result<T>> Handshake(std::shared_ptr<StrandConn> conn, awaitable<Result<T>> op) {
  auto [ep, r] = co_await RunOn(conn->strand(), std::move(op));
  if (ep) {
    conn->Close();
    co_return Fail(CancelledError());
  }
  co_return r;
}

}  // namespace emberlane::p2p::net
