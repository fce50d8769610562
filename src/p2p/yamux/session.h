// A yamux session (the protocol of github.com/hashicorp/yamux, with libp2p's
// /yamux/1.0.0 rules: ACK backlog of 256) as a sans-I/O state machine: one per
// connection, no sockets, no timers, no clock reads. The owner feeds it the
// bytes read from the connection, writes the bytes it produces, and passes the
// current time into every call that needs one.
//
// A session is not thread-safe: every call for one connection must come from
// the same strand. Driving it:
//
//   Reading. For every chunk read from the connection:
//       ByteSpan in = chunk;
//       while (auto ev = session.Receive(in, now)) Handle(*ev);
//   Receive consumes bytes from the front of `in` and stops at each event, so
//   frames may be split anywhere between chunks. When it returns nullopt, all
//   of `in` has been consumed. A kData event points into the chunk: copy the
//   bytes into the stream's receive buffer before the chunk is reused.
//
//   Writing. After any call, the session may hold control frames (stream
//   open/accept, window updates, FIN, RST, pings, GoAway). TakeOutput() hands
//   them over by swapping buffers (no copy, capacities are recycled); write
//   them in order. Stream payload is never copied by FrameData(): it debits the
//   send window and returns a 12-byte header, and the owner writes, in one
//   gathered write and in this order, the output taken just before, the header
//   and the first `length` payload bytes. Send() is the copying shortcut for
//   small writes. Bytes must reach the connection in the order the session
//   produced them, so a connection has a single writer.
//
//   Back-pressure. The core only counts bytes. The peer may send on a stream
//   as much as we advertised; the owner buffers it and calls Consume(id, n,
//   now) as the application reads, which re-opens the peer's window. A reader
//   that stops reading therefore stops its writer. Our own writer gets send
//   credit from the peer's window updates (kWindowOpened) and must wait while
//   SendWindow(id) is 0.
//
//   Keep-alive. The owner calls Ping(now) on a timer and, if
//   OldestPingSent() is older than its timeout, gives up on the connection.
//   Pong events carry the measured round-trip time; the receive-window
//   auto-tuning needs one, so ping once as soon as the session starts. Each
//   window update also sends a ping when none is outstanding, so the time
//   keeps up with the link's latency under load.
//
//   Errors. A protocol violation by the peer yields one kError event; the
//   session has then queued a GoAway with the matching code, accepts nothing
//   more and discards further input. Flush the output and close the
//   connection.
//
// What the peer may do: open streams with its own id parity, each id once
// (a little out of order is fine), and never send more than the window we
// granted. Inbound streams beyond Config::max_streams or the accept backlog,
// or after a GoAway, are refused with RST without ending the session. Frames
// for streams that are gone (closed, reset, refused) are dropped: the peer may
// not have learned yet.
//
// Receive-window auto-tuning: a stream's receive window starts at 256 KiB. We
// re-open the peer's window once the application has consumed at least half of
// it; if that happens within two round-trip times of the previous window
// update, the reader keeps up with the link and the window doubles, up to
// Config::max_receive_window.
//
// Memory: each live stream costs a few dozen bytes of counters plus a hash-map
// node. Payload is never buffered here, but the owner buffers what the peer
// sends until it is read. With Config::budget those unread bytes are charged
// to the budget as each data frame arrives, and given back as the
// application consumes them or the stream goes. A frame the budget cannot
// hold resets its stream (an RST to the peer, a kReset event to the owner);
// a new stream whose first frame cannot be held is refused. The windows
// themselves are promises, not memory: yamux fixes every new stream's window
// at 256 KiB, so charging it up front would cap a connection at a few hundred
// streams that mostly carry a few kilobytes. Auto-tuning grows a window only
// while the budget could hold all of it. Once the connection is gone
// (Close()), nothing more arrives and the bytes still unread keep their
// charge until consumed or reset. Steady-state data transfer does not
// allocate: the output buffers keep their capacity.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/yamux/budget.h"
#include "p2p/yamux/frame.h"

namespace emberlane::p2p::yamux {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The client of the connection (normally its dialer; after a hole punch, the
// side the handshake made the client) opens odd stream ids, the server even
// ones.
enum class Role { kClient, kServer };

struct Config {
  // Auto-tuning grows a stream's receive window up to this (at least 256 KiB).
  uint32_t max_receive_window = 16 * 1024 * 1024;
  // Live streams per session, both directions. Inbound streams beyond it are
  // refused with RST; OpenStream fails.
  size_t max_streams = 1000;
  // Inbound streams not yet accepted by the application; more are refused with
  // RST. Also the number of our own streams the peer may leave unacknowledged
  // before OpenStream fails.
  size_t max_ack_backlog = 256;
  // Frames the peer makes us send (ping answers, refusals) may not grow the
  // pending output past this; a peer that floods us while not reading ends
  // the session.
  size_t max_output_bytes = 1024 * 1024;
  // Receive memory the stream windows draw from (see budget.h); none: no
  // limit but the ones above.
  std::shared_ptr<MemoryBudget> budget;
};

enum class EventType : uint8_t {
  kInboundStream,  // the peer opened stream_id; Accept() or Reset() it
  kData,           // data: payload bytes for stream_id (part of a frame or all of it)
  kRemoteClosed,   // the peer half-closed stream_id (FIN): no more data will come
  kReset,          // the peer reset stream_id; the stream is gone
  kWindowOpened,   // the peer granted send credit; value: the send window now
  kPong,           // a ping of ours was answered; value: its opaque, rtt
  kGoAway,         // the peer is closing the session; value: its GoAwayCode.
                   // Live streams carry on; no new stream can be opened.
  kError,          // the peer broke the protocol; value: the GoAwayCode we sent,
                   // reason: what happened. The session is finished.
};

struct Event {
  EventType type = EventType::kData;
  uint32_t stream_id = 0;
  uint32_t value = 0;
  ByteSpan data;                   // kData only; points into the input given to Receive
  std::chrono::nanoseconds rtt{};  // kPong only
  std::string_view reason;         // kError only; static text
};

// What FrameData() produced: write `header`, then `length` payload bytes.
// length 0 means there is no send credit (nothing to write).
struct DataFrame {
  HeaderBytes header{};
  uint32_t length = 0;
};

// Counters of one live stream, for the owner's statistics and for tests.
struct StreamInfo {
  uint32_t send_window = 0;     // bytes we may still send
  uint32_t recv_window = 0;     // bytes the peer may still send
  uint32_t recv_max = 0;        // current receive window size (auto-tuned)
  uint32_t unconsumed = 0;      // received bytes the application has not consumed
  bool inbound = false;         // opened by the peer
  bool established = false;     // the peer acknowledged it, or we accepted it
  bool write_closed = false;    // we sent FIN
  bool read_closed = false;     // the peer sent FIN
};

class Session {
 public:
  explicit Session(Role role, Config config = {});
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- input -------------------------------------------------------------

  // Consumes bytes from the front of `in` (advancing it) until an event is
  // ready, and returns it. Returns nullopt once `in` is empty and no event is
  // pending. After a kError event every later byte is discarded.
  std::optional<Event> Receive(ByteSpan& in, TimePoint now);

  // ---- streams -------------------------------------------------------------

  // Opens an outbound stream and queues its SYN. Fails (kRefused) after a
  // GoAway either way, when max_streams live streams exist, when
  // max_ack_backlog of our streams are unacknowledged, or when stream ids run
  // out; fails after a session error.
  Result<uint32_t> OpenStream(TimePoint now);

  // Accepts an inbound stream (queues its ACK). Sending, consuming or closing
  // an inbound stream accepts it too. Accepting twice is harmless.
  Result<void> Accept(uint32_t id);

  // Frames up to max_len payload bytes for stream id, limited by the send
  // window, and debits the window. See the header comment for the write order.
  // Fails (kInvalid) for an unknown stream or one we closed for writing.
  Result<DataFrame> FrameData(uint32_t id, size_t max_len);

  // Like FrameData, but copies the framed part of payload into the output.
  // Returns how many bytes of payload were taken (0 without send credit).
  Result<size_t> Send(uint32_t id, ByteSpan payload);

  // The application has read n bytes of stream id; may queue a window update.
  // Fails (kInvalid) if n exceeds what was received and not yet consumed.
  // Consuming on a stream that is already gone is ignored.
  Result<void> Consume(uint32_t id, size_t n, TimePoint now);

  // Half-closes stream id (FIN). The stream is forgotten once both sides have
  // closed. Closing twice is harmless.
  Result<void> CloseWrite(uint32_t id);

  // Resets stream id (RST) and forgets it. Unknown ids are ignored.
  void Reset(uint32_t id);

  // The connection is gone: nothing is received or sent any more (output
  // already queued, such as a GoAway, stays to be taken). Bytes not
  // consumed yet keep their charge on the budget until Consume or Reset.
  void Close();

  // ---- session -------------------------------------------------------------

  // Sends a ping and returns its opaque value. At most kMaxOutstandingPings
  // may be unanswered (kRefused beyond).
  Result<uint32_t> Ping(TimePoint now);

  // Tells the peer we are closing: no new streams either way from now on;
  // live streams may finish. Only the first call sends a frame.
  void GoAway(GoAwayCode code = GoAwayCode::kNormal);

  // Moves the pending output into out (whose previous contents are dropped and
  // whose capacity is recycled for the next output).
  void TakeOutput(Bytes& out);
  size_t OutputSize() const { return output_.size(); }
  // The peer has yet to acknowledge max_ack_backlog of our streams:
  // OpenStream fails until it does.
  bool AckBacklogFull() const { return outbound_unacked_ >= config_.max_ack_backlog; }

  // ---- state ---------------------------------------------------------------

  std::optional<StreamInfo> GetStream(uint32_t id) const;
  uint32_t SendWindow(uint32_t id) const;
  size_t StreamCount() const { return streams_.size(); }
  size_t PendingAccepts() const { return inbound_unaccepted_; }

  Role role() const { return role_; }
  // The round-trip time smoothed over the pongs so far; zero before the first.
  std::chrono::nanoseconds Rtt() const { return rtt_; }
  // When the oldest unanswered ping was sent.
  std::optional<TimePoint> OldestPingSent() const;
  bool GoAwaySent() const { return local_go_away_; }
  bool GoAwayReceived() const { return remote_go_away_; }
  // Set after a kError event, and by Close().
  const std::optional<Error>& error() const { return error_; }

  static constexpr size_t kMaxOutstandingPings = 8;

 private:
  struct Stream {
    uint32_t send_window = kInitialWindow;
    uint32_t recv_window = kInitialWindow;
    uint32_t recv_max = kInitialWindow;
    uint32_t unconsumed = 0;
    TimePoint last_update;  // when we last re-opened the peer's window
    bool inbound = false;
    bool established = false;
    bool write_closed = false;
    bool read_closed = false;
  };
  // Idle streams must stay cheap: counters only, never buffers.
  static_assert(sizeof(Stream) <= 32);

  enum class Phase : uint8_t { kHeader, kPayload, kTail };

  struct PendingPing {
    uint32_t opaque = 0;
    TimePoint sent;
    bool used = false;
  };

  std::optional<Event> BeginFrame(const Header& h, TimePoint now);
  std::optional<Event> BeginStreamFrame(const Header& h, TimePoint now);
  std::optional<Event> TailStep();
  Event FailSession(GoAwayCode code, std::string_view reason);

  bool IsOurs(uint32_t id) const;
  bool MarkInboundId(uint32_t id);
  bool SeenInboundId(uint32_t id) const;
  Result<void> Usable() const;
  Stream* Find(uint32_t id);
  void Remove(uint32_t id);
  uint16_t TakeAckFlag(Stream& s);
  void MaybeUpdateWindow(uint32_t id, Stream& s, TimePoint now);
  void Queue(FrameType type, uint16_t flags, uint32_t id, uint32_t length);
  bool ReserveMemory(size_t n);
  void ReleaseMemory(size_t n);
  bool QueueForPeer(FrameType type, uint16_t flags, uint32_t id, uint32_t length);

  const Role role_;
  const Config config_;

  std::unordered_map<uint32_t, Stream> streams_;
  uint64_t next_id_;                // our next stream id
  size_t inbound_unaccepted_ = 0;   // the ACK backlog of inbound streams
  size_t outbound_unacked_ = 0;     // our streams the peer has not acknowledged

  // Inbound stream ids seen so far, to catch a reused id. Ids are numbered by
  // index = id / 2; the peer may open them a little out of order, so the last
  // kIdWindow indexes are remembered exactly and anything older counts as used.
  static constexpr uint32_t kIdWindow = 512;
  uint32_t inbound_next_index_ = 0;  // one past the highest index seen
  std::array<uint64_t, kIdWindow / 64> inbound_seen_{};

  // Frame parser.
  Phase phase_ = Phase::kHeader;
  HeaderBytes partial_{};
  size_t partial_len_ = 0;
  Header frame_;
  uint32_t payload_left_ = 0;
  bool deliver_ = false;  // payload and flags concern a live stream
  uint8_t tail_step_ = 0;

  std::array<PendingPing, kMaxOutstandingPings> pings_{};
  uint32_t next_ping_ = 1;
  std::chrono::nanoseconds rtt_{};

  bool local_go_away_ = false;
  bool remote_go_away_ = false;
  bool closed_ = false;
  std::optional<Error> error_;

  Bytes output_;
};

}  // namespace emberlane::p2p::yamux
