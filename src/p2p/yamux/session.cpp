/*
 * Parses yamux frames out of a byte stream, keeps the counters of each stream and builds the
 * frames to send, without doing any I/O. Input runs through a loop of three phases, header,
 * payload and tail, whose position lives in members so that a later call can resume in the middle
 * of a frame. Peer frames and owner calls change the same stream table, and outgoing frames are
 * appended to one buffer in call order. Bytes charged to the budget match the unconsumed counters,
 * so whatever lowers or drops a counter must release them. Once an error is set, input is
 * discarded.
 */
#include "p2p/yamux/session.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace emberlane::p2p::yamux {
namespace {

constexpr uint32_t kMaxU32 = std::numeric_limits<uint32_t>::max();

Event MakeEvent(EventType type, uint32_t id = 0, uint32_t value = 0) {
  Event e;
  e.type = type;
  e.stream_id = id;
  e.value = value;
  return e;
}

// A limit below the initial window is raised to it, because a stream starts with that window and
// its recv_max must not lie above the limit.
Config Normalized(Config c) {
  c.max_receive_window = std::max(c.max_receive_window, kInitialWindow);
  return c;
}

}  // namespace

// The parity chosen here is the one IsOurs() tests: a client gets 1, 3, 5 and a server 2, 4, 6. Id
// 0 is left for the session itself.
Session::Session(Role role, Config config)
    : role_(role), config_(Normalized(config)), next_id_(role == Role::kClient ? 1 : 2) {}

// ---- input -----------------------------------------------------------------

std::optional<Event> Session::Receive(ByteSpan& in, TimePoint now) {
  for (;;) {
    // Close() sets error_ as well, so input after it also ends here. Emptying `in` keeps the rule
    // that nullopt means the chunk is used up.
    if (error_) {
      in = {};
      return std::nullopt;
    }
    switch (phase_) {
      case Phase::kHeader: {
        if (in.empty()) return std::nullopt;
        DecodeResult d;
        // A whole header is decoded in place; a split one is gathered in partial_. With chunks of
        // 5 and 20 bytes, the first call stores 5 and returns, the second copies 7 more, decodes,
        // and leaves 13 bytes for the payload or the next header.
        if (partial_len_ == 0 && in.size() >= kHeaderSize) {
          d = DecodeHeader(in);
          in = in.subspan(kHeaderSize);
        } else {
          const size_t n = std::min(kHeaderSize - partial_len_, in.size());
          std::memcpy(partial_.data() + partial_len_, in.data(), n);
          partial_len_ += n;
          in = in.subspan(n);
          if (partial_len_ < kHeaderSize) return std::nullopt;
          partial_len_ = 0;
          d = DecodeHeader(partial_);
        }
        if (d.status == DecodeStatus::kBadVersion) {
          return FailSession(GoAwayCode::kProtocolError, "unsupported protocol version");
        }
        if (d.status != DecodeStatus::kOk) {
          return FailSession(GoAwayCode::kProtocolError, "unknown frame type");
        }
        // Kept in a member because the payload and tail phases may run in later calls and still
        // need the id, type and flags.
        frame_ = d.header;
        if (auto ev = BeginFrame(frame_, now)) return ev;
        break;
      }
      case Phase::kPayload: {
        if (payload_left_ == 0) {
          phase_ = Phase::kTail;
          break;
        }
        if (in.empty()) return std::nullopt;
        const size_t n = std::min<size_t>(in.size(), payload_left_);
        const ByteSpan chunk = in.first(n);
        in = in.subspan(n);
        // The count and the phase are advanced before the event is returned, so the next call
        // carries on with the rest of the payload or with the tail.
        payload_left_ -= static_cast<uint32_t>(n);
        if (payload_left_ == 0) phase_ = Phase::kTail;
        // The owner may have reset the stream between two chunks of a frame.
        if (deliver_ && streams_.contains(frame_.stream_id)) {
          Event e = MakeEvent(EventType::kData, frame_.stream_id);
          e.data = chunk;
          return e;
        }
        break;
      }
      // The tail needs no input, so it can yield events even when `in` is already empty. The
      // caller therefore has to loop until nullopt, not until the chunk is used up.
      case Phase::kTail:
        if (auto ev = TailStep()) return ev;
        break;
    }
  }
}

std::optional<Event> Session::BeginFrame(const Header& h, TimePoint now) {
  // These defaults describe a frame that is finished after its header. deliver_ turns true only at
  // the end of BeginStreamFrame(), so a frame dropped earlier has its payload skipped and its tail
  // ignored.
  deliver_ = false;
  tail_step_ = 0;
  payload_left_ = 0;
  phase_ = Phase::kHeader;
  switch (h.type) {
    case FrameType::kPing:
      // Ping and GoAway belong to stream 0; other ids are tolerated.
      if (h.has(kFlagSyn)) {
        // The answer echoes the opaque value, which a ping carries in its length field. It goes
        // through the capped queue because the peer decides how many of these are made.
        if (!QueueForPeer(FrameType::kPing, kFlagAck, 0, h.length)) {
          return FailSession(GoAwayCode::kInternalError, "too much output pending: the peer is not reading");
        }
        return std::nullopt;
      }
      if (h.has(kFlagAck)) {
        for (auto& p : pings_) {
          if (!p.used || p.opaque != h.length) continue;
          p.used = false;
          // The clamp keeps the sample from going negative if `now` lies before the send time. As
          // an example of the smoothing, an estimate of 80 ms and a sample of 160 ms give (560 +
          // 160) / 8 = 90 ms.
          const auto sample = std::max(std::chrono::nanoseconds(now - p.sent), std::chrono::nanoseconds(0));
          // Smoothed like TCP's estimate (7/8 old, 1/8 new); the first
          // sample is taken as it is.
          rtt_ = rtt_.count() == 0 ? sample : (7 * rtt_ + sample) / 8;
          Event e = MakeEvent(EventType::kPong, 0, h.length);
          e.rtt = sample;
          return e;
        }
      }
      return std::nullopt;  // an answer to nothing we sent
    case FrameType::kGoAway:
      remote_go_away_ = true;
      return MakeEvent(EventType::kGoAway, 0, h.length);
    case FrameType::kData:
    case FrameType::kWindowUpdate:
      break;
  }
  return BeginStreamFrame(h, now);
}

// Checks a stream frame and settles its accounting before any payload is handed out. The outcome
// is a session error, a frame whose payload is skipped, or a frame to deliver with its window and
// budget already debited for the full length.
std::optional<Event> Session::BeginStreamFrame(const Header& h, TimePoint now) {
  const uint32_t id = h.stream_id;
  const bool data = h.type == FrameType::kData;
  if (id == 0) return FailSession(GoAwayCode::kProtocolError, "stream frame for stream 0");

  Stream* s = Find(id);
  std::optional<Event> opened;
  if (h.has(kFlagSyn)) {
    if (s) return FailSession(GoAwayCode::kProtocolError, "stream opened twice");
    if (IsOurs(id)) return FailSession(GoAwayCode::kProtocolError, "peer opened a stream with our id parity");
    // The id is marked before the stream can be refused, so that later frames the peer already
    // sent for a refused stream count as known and are dropped instead of ending the session.
    if (!MarkInboundId(id)) return FailSession(GoAwayCode::kProtocolError, "stream id reused");
    if (data && h.length > kInitialWindow) {
      return FailSession(GoAwayCode::kProtocolError, "data exceeds the receive window");
    }
    // ReserveMemory() must stay last in this condition: it runs only when no other ground for
    // refusal holds, so a refused stream leaves no charge behind.
    if (local_go_away_ || remote_go_away_ || streams_.size() >= config_.max_streams ||
        inbound_unaccepted_ >= config_.max_ack_backlog || !ReserveMemory(data ? h.length : 0)) {
      // Refused: tell the peer and drop whatever the frame carries.
      if (!QueueForPeer(FrameType::kWindowUpdate, kFlagRst, id, 0)) {
        return FailSession(GoAwayCode::kInternalError, "too much output pending: the peer is not reading");
      }
      payload_left_ = data ? h.length : 0;
      phase_ = payload_left_ > 0 ? Phase::kPayload : Phase::kHeader;
      return std::nullopt;
    }
    // The stream counts as unaccepted from here until TakeAckFlag() or Remove() lowers the counter
    // again.
    s = &streams_.try_emplace(id).first->second;
    s->inbound = true;
    s->last_update = now;
    ++inbound_unaccepted_;
    opened = MakeEvent(EventType::kInboundStream, id);
  } else if (!s) {
    // A stream that was closed, reset or refused: the peer may not have
    // learned yet, so drop the frame. Its data can never legitimately exceed
    // the largest window we grant.
    const bool was_open = IsOurs(id) ? id < next_id_ : SeenInboundId(id);
    if (!was_open) return FailSession(GoAwayCode::kProtocolError, "frame for a stream never opened");
    if (data && h.length > config_.max_receive_window) {
      return FailSession(GoAwayCode::kProtocolError, "data exceeds the receive window");
    }
    payload_left_ = data ? h.length : 0;
    phase_ = payload_left_ > 0 ? Phase::kPayload : Phase::kHeader;
    return std::nullopt;
  }

  // Only the first ACK on a stream we opened counts; lowering the counter for a repeated one would
  // make the backlog wrong.
  if (h.has(kFlagAck) && !s->inbound && !s->established) {
    s->established = true;
    --outbound_unacked_;
  }
  if (data) {
    // An empty data frame after FIN is let through, since it adds no bytes and may still carry
    // flags.
    if (h.length > 0 && s->read_closed) {
      return FailSession(GoAwayCode::kProtocolError, "data after the peer closed the stream");
    }
    if (h.length > s->recv_window) {
      return FailSession(GoAwayCode::kProtocolError, "data exceeds the receive window");
    }
    // A new stream's first frame was charged above.
    if (!opened && !ReserveMemory(h.length)) {
      // No memory to hold what the peer was allowed to send: this stream
      // gives up, not the connection. The peer learns by RST, the reader by
      // the reset, and the frame is dropped.
      if (!QueueForPeer(FrameType::kWindowUpdate, kFlagRst, id, 0)) {
        return FailSession(GoAwayCode::kInternalError, "too much output pending: the peer is not reading");
      }
      Remove(id);
      payload_left_ = h.length;
      phase_ = payload_left_ > 0 ? Phase::kPayload : Phase::kHeader;
      return MakeEvent(EventType::kReset, id);
    }
    // The whole frame moves from window to unconsumed at once, although its payload may arrive in
    // several chunks. The sum of the two stays the same, which MaybeUpdateWindow() relies on.
    s->recv_window -= h.length;
    s->unconsumed += h.length;
    payload_left_ = h.length;
  }
  deliver_ = true;
  phase_ = payload_left_ > 0 ? Phase::kPayload : Phase::kTail;
  // A new stream is announced before its first payload, which the next turns of Receive() deliver.
  return opened;
}

// Applies the parts of a stream frame that come after its payload, one event
// at a time: window credit, then RST, then FIN.
std::optional<Event> Session::TailStep() {
  const uint32_t id = frame_.stream_id;
  // The stream is looked up anew at each step, because the owner may have removed it while
  // handling the previous event.
  Stream* s = deliver_ ? Find(id) : nullptr;
  if (!s) {
    phase_ = Phase::kHeader;
    return std::nullopt;
  }
  switch (tail_step_++) {
    case 0:
      if (frame_.type == FrameType::kWindowUpdate && frame_.length > 0) {
        // The sum is taken in 64 bits because in 32 bits it could wrap: 262144 + 4294967295 would
        // come out as 262143 and pass the check.
        if (uint64_t{s->send_window} + frame_.length > kMaxU32) {
          return FailSession(GoAwayCode::kProtocolError, "window update overflows the send window");
        }
        s->send_window += frame_.length;
        if (!s->write_closed) {
          return MakeEvent(EventType::kWindowOpened, id, s->send_window);
        }
      }
      return std::nullopt;
    case 1:
      if (frame_.has(kFlagRst)) {
        Remove(id);
        phase_ = Phase::kHeader;
        return MakeEvent(EventType::kReset, id);
      }
      return std::nullopt;
    default:
      phase_ = Phase::kHeader;
      // A second FIN yields no second event. After Remove() the pointer s is dangling, so the
      // event is built from id alone.
      if (frame_.has(kFlagFin) && !s->read_closed) {
        s->read_closed = true;
        if (s->write_closed) Remove(id);
        return MakeEvent(EventType::kRemoteClosed, id);
      }
      return std::nullopt;
  }
}

// Uses Queue() and not the capped QueueForPeer(), so the GoAway is queued even when the error is
// that the output is full. Setting local_go_away_ keeps a later GoAway() from queuing another.
Event Session::FailSession(GoAwayCode code, std::string_view reason) {
  error_ = Error("yamux: " + std::string(reason), ErrorKind::kInvalid);
  local_go_away_ = true;
  Queue(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
  Event e = MakeEvent(EventType::kError, 0, static_cast<uint32_t>(code));
  e.reason = reason;
  return e;
}

// ---- streams ---------------------------------------------------------------

Result<uint32_t> Session::OpenStream(TimePoint now) {
  EMB_CHECK(Usable());
  if (local_go_away_ || remote_go_away_) return Fail("yamux: session is going away", ErrorKind::kRefused);
  if (streams_.size() >= config_.max_streams) return Fail("yamux: too many streams", ErrorKind::kRefused);
  if (outbound_unacked_ >= config_.max_ack_backlog) {
    return Fail("yamux: too many unacknowledged streams", ErrorKind::kRefused);
  }
  // next_id_ has 64 bits, so it can step past the last 32-bit id without wrapping: after
  // 4294967295 it holds 4294967297 and this test fails the call.
  if (next_id_ > kMaxU32) return Fail("yamux: stream ids exhausted", ErrorKind::kRefused);
  const auto id = static_cast<uint32_t>(next_id_);
  next_id_ += 2;
  Stream& s = streams_.try_emplace(id).first->second;
  s.last_update = now;
  ++outbound_unacked_;
  // The SYN travels on a window update of length 0, which grants no credit beyond the initial
  // window. Data may follow at once, since the send window does not wait for the ACK.
  Queue(FrameType::kWindowUpdate, kFlagSyn, id, 0);
  return id;
}

Result<void> Session::Accept(uint32_t id) {
  EMB_CHECK(Usable());
  Stream* s = Find(id);
  if (!s || !s->inbound) return Fail("yamux: unknown stream", ErrorKind::kInvalid);
  if (!s->established) Queue(FrameType::kWindowUpdate, TakeAckFlag(*s), id, 0);
  return {};
}

Result<DataFrame> Session::FrameData(uint32_t id, size_t max_len) {
  EMB_CHECK(Usable());
  Stream* s = Find(id);
  if (!s) return Fail("yamux: unknown stream", ErrorKind::kInvalid);
  if (s->write_closed) return Fail("yamux: stream closed for writing", ErrorKind::kInvalid);
  DataFrame f;
  f.length = static_cast<uint32_t>(std::min<size_t>(max_len, s->send_window));
  // Returns before TakeAckFlag(), which marks the stream as accepted; calling it for a header that
  // is never written would lose the ACK.
  if (f.length == 0) return f;
  s->send_window -= f.length;
  f.header = EncodeHeader(Header{
      .type = FrameType::kData, .flags = TakeAckFlag(*s), .stream_id = id, .length = f.length});
  return f;
}

Result<size_t> Session::Send(uint32_t id, ByteSpan payload) {
  EMB_TRY(f, FrameData(id, payload.size()));
  if (f.length == 0) return size_t{0};
  output_.insert(output_.end(), f.header.begin(), f.header.end());
  output_.insert(output_.end(), payload.begin(), payload.begin() + f.length);
  return size_t{f.length};
}

Result<void> Session::Consume(uint32_t id, size_t n, TimePoint now) {
  Stream* s = Find(id);
  // After Close() the error is set, yet consuming must still work so that unread bytes can be
  // given back to the budget.
  if (!closed_) EMB_CHECK(Usable());
  if (!s) return {};
  // This check also makes the narrowing cast below lossless, as n is then no larger than a 32-bit
  // counter.
  if (n > s->unconsumed) return Fail("yamux: consumed more than was received", ErrorKind::kInvalid);
  s->unconsumed -= static_cast<uint32_t>(n);
  ReleaseMemory(n);
  // No credit is sent once the peer has closed its side, because it has no more data to send.
  if (!closed_ && !s->read_closed) MaybeUpdateWindow(id, *s, now);
  return {};
}

// Re-opens the peer's window once at least half of it has been consumed, and
// doubles the window when the previous update was less than two round trips
// ago: the application reads as fast as the link delivers, so the window, not
// the reader, limits the stream.
void Session::MaybeUpdateWindow(uint32_t id, Stream& s, TimePoint now) {
  // Invariant: recv_window + unconsumed <= recv_max.
  uint32_t delta = s.recv_max - s.unconsumed - s.recv_window;
  // With recv_max 262144, nothing unconsumed and 131072 left in the window, delta is 131072 and
  // the update goes out; with 65536 of those bytes still unread it would be 65536, and nothing is
  // sent.
  if (delta < s.recv_max / 2) return;
  if (rtt_.count() > 0 && s.recv_max < config_.max_receive_window && now - s.last_update < 2 * rtt_) {
    // Unconsumed bytes are already charged, so they are added back to what is available before
    // comparing. In the example above, growing to 524288 raises delta to 393216.
    const auto grown = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s.recv_max} * 2, config_.max_receive_window));
    // A window grows only while the budget could hold all of it.
    if (!config_.budget || config_.budget->Available() + s.unconsumed >= grown) {
      s.recv_max = grown;
      delta = s.recv_max - s.unconsumed - s.recv_window;
    }
  }
  s.last_update = now;
  // Must rise by exactly the amount announced, as incoming data is checked against this counter.
  s.recv_window += delta;
  Queue(FrameType::kWindowUpdate, TakeAckFlag(s), id, delta);
  // Measure the round trip again while data flows: the pong comes back
  // behind the data queued towards us, so the estimate follows the latency
  // the link has under load, not the one it had when idle.
  if (!OldestPingSent()) (void)Ping(now);
}

Result<void> Session::CloseWrite(uint32_t id) {
  EMB_CHECK(Usable());
  Stream* s = Find(id);
  if (!s) return Fail("yamux: unknown stream", ErrorKind::kInvalid);
  if (s->write_closed) return {};
  s->write_closed = true;
  // TakeAckFlag() also settles the accept counter, so Remove() below does not lower it a second
  // time.
  Queue(FrameType::kWindowUpdate, static_cast<uint16_t>(kFlagFin | TakeAckFlag(*s)), id, 0);
  if (s->read_closed) Remove(id);
  return {};
}

void Session::Reset(uint32_t id) {
  if (!Find(id)) return;
  // On a failed or closed session no RST is queued, but the stream is still removed and its budget
  // charge released.
  if (!error_ && !closed_) Queue(FrameType::kWindowUpdate, kFlagRst, id, 0);
  Remove(id);
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  // An earlier protocol error is kept, so error() goes on telling why the session ended.
  if (!error_) error_ = Error("yamux: session closed", ErrorKind::kCancelled);
  for (auto& [id, s] : streams_) s.recv_window = 0;
}

// ---- session ---------------------------------------------------------------

Result<uint32_t> Session::Ping(TimePoint now) {
  EMB_CHECK(Usable());
  auto slot = std::find_if(pings_.begin(), pings_.end(), [](const PendingPing& p) { return !p.used; });
  if (slot == pings_.end()) return Fail("yamux: too many unanswered pings", ErrorKind::kRefused);
  *slot = PendingPing{.opaque = next_ping_++, .sent = now, .used = true};
  Queue(FrameType::kPing, kFlagSyn, 0, slot->opaque);
  return slot->opaque;
}

void Session::GoAway(GoAwayCode code) {
  if (local_go_away_) return;
  local_go_away_ = true;
  Queue(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(code));
}

void Session::TakeOutput(Bytes& out) {
  // Clearing first means the swap leaves output_ empty while it takes over the capacity of the
  // caller's buffer.
  out.clear();
  out.swap(output_);
}

// ---- state -----------------------------------------------------------------

std::optional<StreamInfo> Session::GetStream(uint32_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) return std::nullopt;
  const Stream& s = it->second;
  return StreamInfo{.send_window = s.send_window,
                    .recv_window = s.recv_window,
                    .recv_max = s.recv_max,
                    .unconsumed = s.unconsumed,
                    .inbound = s.inbound,
                    .established = s.established,
                    .write_closed = s.write_closed,
                    .read_closed = s.read_closed};
}

uint32_t Session::SendWindow(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.send_window;
}

std::optional<TimePoint> Session::OldestPingSent() const {
  std::optional<TimePoint> oldest;
  // Slots are reused in any order as answers come in, so the oldest ping has to be searched for.
  for (const auto& p : pings_) {
    if (p.used && (!oldest || p.sent < *oldest)) oldest = p.sent;
  }
  return oldest;
}

// ---- helpers ---------------------------------------------------------------

bool Session::IsOurs(uint32_t id) const { return ((id & 1) == 1) == (role_ == Role::kClient); }

// Records an inbound stream id; false if it was used before (or is too old to
// tell).
bool Session::MarkInboundId(uint32_t id) {
  // Ids of one parity differ by 2, so halving gives consecutive indexes: 1, 3, 5 become 0, 1, 2.
  // The bitmap is a ring in which index 512 shares its bit with index 0.
  const uint32_t index = id >> 1;
  auto word = [this](uint32_t i) -> uint64_t& { return inbound_seen_[(i % kIdWindow) / 64]; };
  auto bit = [](uint32_t i) { return uint64_t{1} << (i % 64); };
  if (index >= inbound_next_index_) {
    // A jump of 512 or more makes the whole ring stale. A shorter one clears just the skipped
    // indexes, so that they can still be opened late: going from next index 3 to index 6 clears 3,
    // 4 and 5.
    if (index - inbound_next_index_ >= kIdWindow) {
      inbound_seen_.fill(0);
    } else {
      for (uint32_t i = inbound_next_index_; i < index; ++i) word(i) &= ~bit(i);
    }
    word(index) |= bit(index);
    inbound_next_index_ = index + 1;
    return true;
  }
  // With next index 600, index 88 is the oldest still remembered; 87 shares its bit with 599 and
  // is rejected.
  if (inbound_next_index_ - index > kIdWindow) return false;
  if (word(index) & bit(index)) return false;
  word(index) |= bit(index);
  return true;
}

// Compares with the highest index only, so ids the peer skipped count as seen too.
bool Session::SeenInboundId(uint32_t id) const { return (id >> 1) < inbound_next_index_; }

Result<void> Session::Usable() const {
  if (error_) return Fail(*error_);
  return {};
}

// The pointer stays valid while other streams are added, since unordered_map does not move its
// elements, but not after Remove() of this id.
Session::Stream* Session::Find(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void Session::Remove(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = it->second;
  // A stream not yet established is still counted in one of the two backlogs; leaving it there
  // would use up a place for good.
  if (!s.established) {
    if (s.inbound) {
      --inbound_unaccepted_;
    } else {
      --outbound_unacked_;
    }
  }
  // Has to come before the erase, because s refers to the erased element.
  ReleaseMemory(s.unconsumed);
  streams_.erase(it);
}

Session::~Session() {
  for (const auto& [id, s] : streams_) ReleaseMemory(s.unconsumed);
}

bool Session::ReserveMemory(size_t n) { return !config_.budget || config_.budget->Reserve(n); }

void Session::ReleaseMemory(size_t n) {
  if (config_.budget) config_.budget->Release(n);
}

// The first frame we send on an inbound stream acknowledges it.
uint16_t Session::TakeAckFlag(Stream& s) {
  // Asking for the flag changes state, so the caller must put the result into a frame that is
  // really sent.
  if (!s.inbound || s.established) return 0;
  s.established = true;
  --inbound_unaccepted_;
  return kFlagAck;
}

void Session::Queue(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  const size_t at = output_.size();
  // The span is made after the resize, which may move the buffer.
  output_.resize(at + kHeaderSize);
  EncodeHeader(Header{.type = type, .flags = flags, .stream_id = id, .length = length},
               std::span<uint8_t, kHeaderSize>(output_.data() + at, kHeaderSize));
}

bool Session::QueueForPeer(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  // Only frames the peer provokes are held to this limit. Callers treat false as fatal to the
  // session.
  if (output_.size() + kHeaderSize > config_.max_output_bytes) return false;
  Queue(type, flags, id, length);
  return true;
}

}  // namespace emberlane::p2p::yamux
