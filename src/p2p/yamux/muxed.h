// yamux over a connection: the Asio driver of the sans-I/O Session.
//
// A MuxedConn owns one secured connection (a Noise session in production)
// and runs three coroutines on one strand:
//   - the read loop: reads (into the Noise layer's buffer while data streams
//     in, else into a 64 KiB buffer of its own), feeds Session::Receive and
//     hands stream data to the streams;
//   - the flusher: writes control frames (window updates, acknowledgements,
//     pings, FIN, RST) when no stream is writing;
//   - the keep-alive: pings at start (the window auto-tuning needs a round
//     trip time) and every keepalive_interval, and gives up on the connection
//     when a ping stays unanswered for keepalive_timeout.
// All session and stream state lives on that strand. Stream operations may be
// called from any executor: off the strand they hop onto it (one extra
// coroutine and two handler posts per call); a coroutine that already runs on
// the connection's strand (the host runs its stream handlers there) takes the
// direct path.
//
// Writing. Bytes reach the connection in the order the session produced them,
// so a connection has one writer at a time: the "write slot". A stream writer
// takes the slot for one write of up to four frames and keeps it for the next
// only while nobody else waits, so streams share the link in FIFO order. A writer
// without send window gives the slot back and waits for the peer's window
// update. Nothing is queued but the writers themselves: a stream's Write
// returns once its last frame has been handed to the connection. Each turn is
// one gathered WriteV on the connection: pending control frames, then headers
// and payloads. A Noise session seals the three parts into one message without
// joining them first; TCP hands them to one system call. A writer whose
// caller cancels it stops between frames, never inside one.
//
// Reading. The read loop reads through ReadShared, so a frame's payload
// lies in the pooled block the Noise layer decrypted it in. A stream's
// receive queue (see recv_queue.h) keeps a large payload there by
// reference and ReadView hands it out in place: bulk data is not copied
// between the decryption and the reader. Small payloads, and data for a
// waiting ReadSome, are copied (into the reader's buffer when it waits and
// nothing is queued, else into blocks of the queue's own); a reader that
// falls behind costs no reallocation either way. The peer's window is re-opened only as the
// application reads, so a reader that stops reading stops its writer, and a
// stream never buffers more than the window it granted. Buffered bytes are
// charged to MuxedConfig::session.budget (see session.h) until they are read
// or the stream is closed or dropped, also after the connection closes.
//
// Lifetime. The coroutines hold the connection; they end when it is closed
// (Close(), a read or write error, a protocol violation by the peer, or a
// keep-alive timeout), which also fails every pending and later stream
// operation and runs the OnClosed callbacks. Closing writes the GoAway after
// the frame in flight, if any, and gives the connection a second for it. A
// stream dropped without being closed is reset.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/tasks.h"
#include "p2p/net/conn.h"
#include "p2p/net/muxed.h"
#include "p2p/yamux/recv_queue.h"
#include "p2p/yamux/session.h"
#include "p2p/yamux/write_slot.h"

namespace emberlane::p2p::yamux {

struct MuxedConfig {
  Config session;
  // A ping every keepalive_interval; the connection is closed when a ping is
  // not answered within keepalive_timeout.
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(60);
};

// Payload bytes per data frame: a frame with its 12-byte header fills exactly
// one Noise message (65535 bytes, 16 of them the tag).
inline constexpr size_t kMaxFramePayload = 65535 - 16 - kHeaderSize;

// A stream writer hands the connection up to this many data frames at once
// (about 256 KiB), which Noise seals into one write on the socket.
inline constexpr size_t kMaxBatchFrames = 4;

struct FrameBatch {
  std::array<HeaderBytes, kMaxBatchFrames> headers{};
  std::array<ByteSpan, kMaxBatchFrames> payloads{};
  size_t count = 0;
};

class MuxedStream;

class MuxedConn : public std::enable_shared_from_this<MuxedConn> {
  struct Key {};

 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using InboundHandler = std::function<void(std::shared_ptr<MuxedStream>)>;
  using ClosedHandler = std::function<void(const Error&)>;

  // conn is already secured; ex is the connection's strand, or an executor
  // from which one is made.
  static std::shared_ptr<MuxedConn> Create(asio::any_io_executor ex, net::ConnPtr conn, Role role,
                                           MuxedConfig cfg = {});

  MuxedConn(Key, asio::any_io_executor ex, net::ConnPtr conn, Role role, MuxedConfig cfg);
  ~MuxedConn();
  MuxedConn(const MuxedConn&) = delete;
  MuxedConn& operator=(const MuxedConn&) = delete;

  // Starts the read loop, the flusher and the keep-alive, as tasks of group
  // (or of the connection's own group without one): cancelling the group
  // closes the connection, and the loops count in the group until they
  // have returned. Call once, after SetInboundHandler and OnClosed. A
  // closed group refuses the loops and the connection is closed.
  void Start(TaskGroup* group = nullptr);

  // Opens a stream. While the peer has yet to acknowledge the session's
  // max_ack_backlog of our streams, waits until it does (or the caller
  // cancels): a burst of opens takes its turn instead of failing. Fails
  // once the connection is closed or going away, or at max_streams.
  awaitable<Result<std::shared_ptr<MuxedStream>>> OpenStream();

  // fn receives every stream the peer opens, on the strand. Without a
  // handler, inbound streams are reset.
  void SetInboundHandler(InboundHandler fn);

  // Sends GoAway and closes the connection; every stream operation fails from
  // now on. Thread-safe and idempotent.
  void Close();
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }

  // fn runs once, on the strand, when the connection closes (at once if it is
  // closed already), with the cause.
  void OnClosed(ClosedHandler fn);

  // Live streams of the session (a stream closed both ways or reset no longer
  // counts).
  size_t NumStreams() const { return num_streams_.load(std::memory_order_relaxed); }
  // The latest measured round-trip time; zero before the first pong.
  std::chrono::nanoseconds Rtt() const {
    return std::chrono::nanoseconds(rtt_ns_.load(std::memory_order_relaxed));
  }
  Strand strand() const { return strand_; }

 private:
  friend class MuxedStream;

  awaitable<void> ReadLoop(std::shared_ptr<MuxedConn> self);
  awaitable<void> FlushLoop(std::shared_ptr<MuxedConn> self);
  awaitable<void> KeepAliveLoop(std::shared_ptr<MuxedConn> self);

  // block: where ev's data lies, when the connection read into a shared
  // block (see net/block.h).
  void HandleEvent(const Event& ev, const net::BlockRef& block);
  std::shared_ptr<MuxedStream> NewStream(uint32_t id);
  std::shared_ptr<MuxedStream> FindStream(uint32_t id);
  // Drops the stream from the map once the session has forgotten it.
  void ForgetIfGone(uint32_t id);
  void StreamDropped(uint32_t id);
  void LetGo(uint32_t id);
  void SyncCount();
  // Wakes the first opener waiting for the peer's acknowledgements once the
  // session takes new streams again; each opener that gets its stream wakes
  // the next. A closed connection wakes them all.
  void WakeOpeners();

  // Ends the connection with cause (on the strand).
  void Shutdown(Error cause, bool go_away);
  Error ShutdownError() const;

  // Gives up the write slot: to the next waiting writer, else to the flusher
  // when control output is pending, else it is free.
  void ReleaseSlot();
  // Wakes the flusher when control output waits and nobody is writing.
  void KickFlush();
  // Writes the pending control output, then the frames (slot held).
  awaitable<Result<void>> WriteFrames(FrameBatch batch);


  const asio::any_io_executor ex_;
  const Strand strand_;
  const net::ConnPtr conn_;
  const MuxedConfig cfg_;

  // ---- strand state ----
  Session session_;
  // Streams we finished writing whose owner let go, until the peer closes them.
  std::unordered_set<uint32_t> orphans_;
  std::unordered_map<uint32_t, std::weak_ptr<MuxedStream>> streams_;
  InboundHandler inbound_handler_;
  std::vector<ClosedHandler> closed_handlers_;
  bool closed_ = false;
  std::optional<Error> close_cause_;

  WriteSlot slot_;
  bool flush_granted_ = false;  // the slot was handed to the flusher
  asio::steady_timer flush_timer_;
  asio::steady_timer keepalive_timer_;
  // Openers waiting for acknowledgements, first come first woken; each
  // waits on a timer of its own that never expires.
  std::deque<asio::steady_timer*> open_waiters_;
  Bytes control_;  // control output taken from the session
  Bytes read_buf_;

  TaskGroup own_loops_;

  // ---- readable from any thread ----
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_flag_{false};
  std::atomic<size_t> num_streams_{0};
  std::atomic<int64_t> rtt_ns_{0};
};

// One yamux stream as a net::Conn. ReadSome, Write and CloseWrite may be
// called from any executor (at most one read and one write at a time); Close,
// SetDeadline and the destructor from any thread.
class MuxedStream final : public net::MuxedStream, public std::enable_shared_from_this<MuxedStream> {
  struct Key {};

 public:
  MuxedStream(Key, std::shared_ptr<MuxedConn> conn, uint32_t id);
  ~MuxedStream() override;

  // At the end of the peer's data: kEndOfStream. After a reset by the peer:
  // kReset. After Close() or when the connection is gone: kCancelled. A read
  // pending at the deadline: kTimeout.
  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  // Like ReadSome, but what is buffered already is handed out in place (the
  // oldest chunk of the receive queue at once, up to 256 KiB) instead of
  // being copied into scratch; the view stays valid until the next read.
  awaitable<Result<ByteSpan>> ReadView(std::span<uint8_t> scratch) override;
  // Returns once all of data has been handed to the connection. Waits for
  // send window (the peer's reader) and for the write slot; the deadline
  // applies to those waits, not to a frame the connection is already writing.
  awaitable<Result<void>> Write(ByteSpan data) override;
  // Sends FIN after everything written before; reading goes on.
  awaitable<Result<void>> CloseWrite() override;
  // Resets the stream (RST): both directions end, pending operations fail.
  void Close() override;

  // A deadline for reads and writes, nullopt for none. An operation waiting
  // when it passes fails with kTimeout ("i/o deadline reached"); moving the
  // deadline makes the stream usable again.
  void SetDeadline(Deadline deadline) override;
  // The connection's strand.
  asio::any_io_executor executor() const override;

  uint32_t id() const { return id_; }
  const std::shared_ptr<MuxedConn>& conn() const { return conn_; }

 private:
  friend class MuxedConn;

  void CloseOnStrand();

  // Sets timer (created on first use) to expire at the deadline. A waiter
  // waits on it until woken (cancel) or the deadline.
  asio::steady_timer& ArmTimer(std::unique_ptr<asio::steady_timer>& timer);
  void WakeReader();
  void WakeWriter();
  bool DeadlinePassed() const;
  Result<void> WriteState() const;
  // Takes payload from the read loop (on the strand); block, when not null,
  // holds data and may be kept instead of a copy.
  void Deliver(ByteSpan data, const net::BlockRef& block);
  void ReleaseBuffer();
  // The reader is done with the last view.
  void ReturnLent();
  // ReadSome (lend false: copies into buf) and ReadView (lend true: hands
  // out the buffered data in place) on the strand.
  awaitable<Result<ByteSpan>> Read(std::span<uint8_t> buf, bool lend);
  // Waits for data or a state change (on the strand); with data delivered
  // straight into buf, returns its length, else 0 to look again.
  // A lending reader (ReadView) leaves a payload that can be queued by
  // reference to the queue rather than have it copied into buf.
  awaitable<Result<size_t>> WaitReadable(std::span<uint8_t> buf, bool lend);

  std::shared_ptr<MuxedConn> conn_;
  const uint32_t id_;

  // ---- strand state ----
  bool read_eof_ = false;      // the peer sent FIN
  bool reset_ = false;         // the peer reset the stream
  bool local_closed_ = false;  // Close() was called
  bool write_closed_ = false;  // CloseWrite() was called
  Deadline deadline_;
  RecvQueue rq_;               // received, not yet read; and the chunk lent to ReadView
  std::span<uint8_t> pending_read_;  // the buffer of a waiting ReadSome
  size_t pending_got_ = 0;           // bytes delivered straight into it
  bool pending_lend_ = false;        // the waiting read is a ReadView
  std::unique_ptr<asio::steady_timer> read_timer_;
  std::unique_ptr<asio::steady_timer> write_timer_;
  WriteSlot::Waiter slot_waiter_;
};

// conn as the host sees a multiplexed connection (see net/muxed.h).
net::MuxedConnPtr AsMuxedConn(std::shared_ptr<MuxedConn> conn);
// The yamux connection behind c, or null when c is no yamux connection.
std::shared_ptr<MuxedConn> YamuxOf(const net::MuxedConn& c);

}  // namespace emberlane::p2p::yamux
