// The seam between the host and how its connections are multiplexed. A
// transport that carries a byte stream (TCP, WebSocket) is secured with
// Noise and multiplexed with yamux by the host; a transport that brings its
// own security and streams (QUIC and its kin) hands the host a MuxedConn
// directly. The host and everything above it see only these interfaces.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "common/asio.h"
#include "common/error.h"
#include "p2p/net/conn.h"

namespace emberlane {
class TaskGroup;
}  // namespace emberlane

namespace emberlane::p2p::net {

// One stream of a multiplexed connection: a Conn whose Close is a reset.
class MuxedStream : public Conn {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Reads and writes waiting when the deadline passes fail with kTimeout;
  // nullopt clears it. Callable from any thread.
  virtual void SetDeadline(Deadline deadline) = 0;
  // The executor the stream's state lives on: operations started from a
  // coroutine running there take no detour through another thread.
  virtual asio::any_io_executor executor() const = 0;
};

using MuxedStreamPtr = std::shared_ptr<MuxedStream>;

// A secured connection that carries streams.
//
// Its state lives on one executor (a strand); inbound stream and close
// handlers run there. Every method may be called from any thread.
class MuxedConn {
 public:
  using InboundHandler = std::function<void(MuxedStreamPtr)>;
  using ClosedHandler = std::function<void(const Error&)>;

  virtual ~MuxedConn() = default;

  // Starts the connection's loops as tasks of group: cancelling the group
  // closes the connection. Call once, after SetInboundHandler and OnClosed.
  virtual void Start(TaskGroup* group) = 0;
  // Opens a stream; fails once the connection is closed or going away, or
  // beyond the connection's stream limit.
  virtual awaitable<Result<MuxedStreamPtr>> OpenStream() = 0;
  // fn receives every stream the peer opens. Without a handler, inbound
  // streams are reset.
  virtual void SetInboundHandler(InboundHandler fn) = 0;
  // fn runs once when the connection closes (at once when it is closed
  // already), with the cause.
  virtual void OnClosed(ClosedHandler fn) = 0;
  // Closes the connection; every stream operation fails from now on.
  // Idempotent.
  virtual void Close() = 0;
  virtual bool closed() const = 0;
  // Streams currently open.
  virtual size_t NumStreams() const = 0;
  // The executor the connection's state lives on.
  virtual asio::any_io_executor executor() const = 0;
};

using MuxedConnPtr = std::shared_ptr<MuxedConn>;

}  // namespace emberlane::p2p::net
