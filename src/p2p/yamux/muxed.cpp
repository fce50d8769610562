#include "p2p/yamux/muxed.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/coro.h"
#include "common/tasks.h"

namespace emberlane::p2p::yamux {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr size_t kReadBufferSize = 64 * 1024;
// How long a closing connection may spend writing its last frames (GoAway).
constexpr auto kCloseGrace = std::chrono::seconds(1);

Error SessionShutdown() { return Error("yamux: session shutdown", ErrorKind::kCancelled); }
Error StreamClosed() { return Error("yamux: stream closed", ErrorKind::kCancelled); }
Error StreamReset() { return Error("yamux: stream reset", ErrorKind::kReset); }
Error DeadlineReached() { return Error("i/o deadline reached", ErrorKind::kTimeout); }
Error Cancelled() { return Error("operation canceled", ErrorKind::kCancelled); }

// Whether a coroutine with executor ex runs on strand (being called from
// inside the strand is not enough: its completions go to ex).
bool OnStrand(const asio::any_io_executor& ex, const MuxedConn::Strand& strand) {
  const auto* s = ex.target<MuxedConn::Strand>();
  return s != nullptr && *s == strand;
}

// Use as WasCancelled(co_await asio::this_coro::cancellation_state): that
// await never throws, while awaiting anything else in a cancelled coroutine
// does.
bool WasCancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// Runs op() as a coroutine of its own on strand and waits for it; the
// caller's cancellation reaches it.
template <class T, class Op>
awaitable<Result<T>> Hop(MuxedConn::Strand strand, Op op) {
  auto [ep, r] = co_await RunOn(strand, op());
  if (ep) co_return Fail(Cancelled());
  co_return std::move(r);
}

// ex itself when it is a strand already (the one the connection was set up
// on), else a new strand on ex: a strand wrapped in another would pass every
// handler through two queues.
MuxedConn::Strand StrandFor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<MuxedConn::Strand>()) return *s;
  return asio::make_strand(ex);
}

}  // namespace

// ---- MuxedConn -------------------------------------------------------------

std::shared_ptr<MuxedConn> MuxedConn::Create(asio::any_io_executor ex, net::ConnPtr conn, Role role,
                                             MuxedConfig cfg) {
  return std::make_shared<MuxedConn>(Key{}, std::move(ex), std::move(conn), role, std::move(cfg));
}

MuxedConn::MuxedConn(Key, asio::any_io_executor ex, net::ConnPtr conn, Role role, MuxedConfig cfg)
    : ex_(ex),
      strand_(StrandFor(ex)),
      conn_(std::move(conn)),
      cfg_(std::move(cfg)),
      session_(role, cfg_.session),
      flush_timer_(ex),
      keepalive_timer_(ex) {}

MuxedConn::~MuxedConn() = default;

void MuxedConn::Start(TaskGroup* group) {
  if (started_.exchange(true)) return;
  TaskGroup& g = group ? *group : own_loops_;
  auto self = shared_from_this();
  // The loops finish their own shutdown (the GoAway, closing the
  // connection): they are stopped by closing the connection, never cut off.
  std::weak_ptr<MuxedConn> weak = self;
  auto stop = [weak] {
    if (auto c = weak.lock()) c->Close();
  };
  bool all = g.Spawn(strand_, "yamux read", ReadLoop(self), stop) && g.Spawn(strand_, "yamux flush", FlushLoop(self), stop) &&
             g.Spawn(strand_, "yamux keep-alive", KeepAliveLoop(self), stop);
  if (!all) {
    // Without all three loops the connection cannot run; without the
    // flusher nobody would close it.
    closed_flag_.store(true, std::memory_order_release);
    asio::dispatch(strand_, [self] {
      self->Shutdown(Error("yamux: session closed", ErrorKind::kCancelled), /*go_away=*/false);
      self->conn_->Close();
    });
  }
}

void MuxedConn::SetInboundHandler(InboundHandler fn) {
  asio::dispatch(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    self->inbound_handler_ = std::move(fn);
  });
}

void MuxedConn::OnClosed(ClosedHandler fn) {
  asio::dispatch(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    if (self->closed_) {
      fn(*self->close_cause_);
    } else {
      self->closed_handlers_.push_back(std::move(fn));
    }
  });
}

void MuxedConn::Close() {
  // Closed from now on for everyone asking, though the shutdown itself runs
  // later on the strand: a host must not hand out a connection it was just
  // told to close.
  closed_flag_.store(true, std::memory_order_release);
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->Shutdown(Error("yamux: session closed", ErrorKind::kCancelled), /*go_away=*/true);
  });
}

awaitable<Result<std::shared_ptr<MuxedStream>>> MuxedConn::OpenStream() {
  if (!OnStrand(co_await asio::this_coro::executor, strand_)) {
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(Cancelled());
    // self keeps the connection alive until the hop completes. (A lambda that
    // owned it, as a temporary in the co_await expression, would be destroyed
    // twice by g++ 12.)
    auto self = shared_from_this();
    co_return co_await Hop<std::shared_ptr<MuxedStream>>(strand_, [this] { return OpenStream(); });
  }
  auto self = shared_from_this();
  while (!closed_ && session_.AckBacklogFull()) {
    asio::steady_timer wake(ex_, asio::steady_timer::time_point::max());
    open_waiters_.push_back(&wake);
    co_await wake.async_wait(use_nothrow);
    // Still queued when the caller cancelled.
    auto it = std::find(open_waiters_.begin(), open_waiters_.end(), &wake);
    if (it != open_waiters_.end()) open_waiters_.erase(it);
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) {
      WakeOpeners();  // a turn it may have been given passes on
      co_return Fail(Cancelled());
    }
  }
  if (closed_) co_return Fail(SessionShutdown());
  auto id = session_.OpenStream(Clock::now());
  if (!id) co_return Fail(id.error());
  auto s = NewStream(*id);
  SyncCount();
  KickFlush();
  co_return s;
}

std::shared_ptr<MuxedStream> MuxedConn::NewStream(uint32_t id) {
  auto s = std::make_shared<MuxedStream>(MuxedStream::Key{}, shared_from_this(), id);
  streams_[id] = s;
  return s;
}

std::shared_ptr<MuxedStream> MuxedConn::FindStream(uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.lock();
}

void MuxedConn::ForgetIfGone(uint32_t id) {
  if (!session_.GetStream(id)) streams_.erase(id);
  SyncCount();
}

// The last handle of a stream is gone: a stream nobody can read or write any
// more is reset.
void MuxedConn::StreamDropped(uint32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.expired()) streams_.erase(it);
  if (closed_) {
    session_.Reset(id);  // gives back the memory of what it left unread
    return;
  }
  LetGo(id);
}

// The owner is done with a stream. When we finished writing and read
// everything the peer sent, the peer may still be reading our last bytes:
// a reset now could reach it in the same read as those bytes and make it
// drop them. So the peer reads the rest and closes its side in its own
// time; only data it still sends on the stream gets it reset.
void MuxedConn::LetGo(uint32_t id) {
  auto info = session_.GetStream(id);
  if (!info) return;
  if (info->write_closed && info->unconsumed == 0) {
    orphans_.insert(id);
    return;
  }
  session_.Reset(id);
  SyncCount();
  KickFlush();
}

void MuxedConn::SyncCount() {
  num_streams_.store(session_.StreamCount(), std::memory_order_relaxed);
  WakeOpeners();
}

void MuxedConn::WakeOpeners() {
  if (open_waiters_.empty() || closed_ || session_.AckBacklogFull()) return;
  open_waiters_.front()->cancel();
  open_waiters_.pop_front();
}

Error MuxedConn::ShutdownError() const { return SessionShutdown(); }

void MuxedConn::Shutdown(Error cause, bool go_away) {
  if (closed_) return;
  closed_ = true;
  closed_flag_.store(true, std::memory_order_release);
  close_cause_ = cause;
  if (go_away) session_.GoAway();
  session_.Close();

  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, weak] : streams) {
    if (auto s = weak.lock()) {
      s->WakeReader();
      s->WakeWriter();
    }
  }
  slot_.Close(SessionShutdown());
  for (asio::steady_timer* t : std::exchange(open_waiters_, {})) t->cancel();
  num_streams_.store(0, std::memory_order_relaxed);
  keepalive_timer_.cancel();
  if (!started_) {
    conn_->Close();
  } else {
    flush_timer_.cancel();  // the flusher writes the GoAway, then closes
  }

  auto handlers = std::move(closed_handlers_);
  closed_handlers_.clear();
  for (auto& fn : handlers) fn(cause);
}

// ---- loops -----------------------------------------------------------------

awaitable<void> MuxedConn::ReadLoop(std::shared_ptr<MuxedConn> self) {
  read_buf_.resize(kReadBufferSize);
  while (!closed_) {
    // A view into the Noise layer's own buffer when it has one: the
    // plaintext is parsed where it was decrypted.
    auto view = co_await conn_->ReadShared(std::span<uint8_t>(read_buf_.data(), read_buf_.size()));
    if (!view) {
      Shutdown(view.error().Wrap("yamux: read"), /*go_away=*/false);
      break;
    }
    ByteSpan in = view->data;
    const TimePoint now = Clock::now();
    while (auto ev = session_.Receive(in, now)) {
      HandleEvent(*ev, view->block);
      if (closed_) break;
    }
    WakeOpeners();
    KickFlush();
  }
  Bytes().swap(read_buf_);
}

void MuxedConn::HandleEvent(const Event& ev, const net::BlockRef& block) {
  switch (ev.type) {
    case EventType::kInboundStream: {
      if (!inbound_handler_) {
        session_.Reset(ev.stream_id);
        break;
      }
      if (!session_.Accept(ev.stream_id)) break;
      auto s = NewStream(ev.stream_id);
      SyncCount();
      inbound_handler_(std::move(s));
      break;
    }
    case EventType::kData:
      if (auto s = FindStream(ev.stream_id)) {
        s->Deliver(ev.data, block);
      } else if (orphans_.erase(ev.stream_id) > 0) {
        session_.Reset(ev.stream_id);
        SyncCount();
        KickFlush();
      }
      break;
    case EventType::kRemoteClosed:
      orphans_.erase(ev.stream_id);
      if (auto s = FindStream(ev.stream_id)) {
        s->read_eof_ = true;
        s->WakeReader();
      }
      ForgetIfGone(ev.stream_id);
      break;
    case EventType::kReset:
      orphans_.erase(ev.stream_id);
      if (auto s = FindStream(ev.stream_id)) {
        s->reset_ = true;
        s->ReleaseBuffer();
        s->WakeReader();
        s->WakeWriter();
      }
      ForgetIfGone(ev.stream_id);
      break;
    case EventType::kWindowOpened:
      if (auto s = FindStream(ev.stream_id)) s->WakeWriter();
      break;
    case EventType::kPong:
      rtt_ns_.store(ev.rtt.count(), std::memory_order_relaxed);
      break;
    case EventType::kGoAway:
      // Live streams carry on; OpenStream fails from now on.
      break;
    case EventType::kError:
      // The session has queued a GoAway with the matching code.
      Shutdown(session_.error() ? *session_.error() : Error("yamux: protocol error", ErrorKind::kInvalid),
               /*go_away=*/false);
      break;
  }
}

awaitable<void> MuxedConn::FlushLoop(std::shared_ptr<MuxedConn> self) {
  while (!closed_) {
    if (flush_granted_ || (session_.OutputSize() > 0 && slot_.TryAcquire())) {
      flush_granted_ = false;
      session_.TakeOutput(control_);
      auto r = co_await conn_->Write(control_);
      if (!r) {
        Shutdown(r.error().Wrap("yamux: write"), /*go_away=*/false);
        slot_.Release();
        break;
      }
      ReleaseSlot();
      continue;
    }
    flush_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await flush_timer_.async_wait(use_nothrow);
  }
  // Closing: once the frame in flight (if any) is written, write what the
  // session still holds (the GoAway), then close the connection. A writer
  // stuck for the grace period is cut off by closing the connection.
  if (flush_granted_) {
    // Handed the slot just before the close: it is ours.
    flush_granted_ = false;
    slot_.Release();
  }
  const TimePoint give_up = Clock::now() + kCloseGrace;
  bool forced = false;
  while (slot_.held()) {
    flush_timer_.expires_at(forced ? TimePoint::max() : give_up);
    auto [ec] = co_await flush_timer_.async_wait(use_nothrow);
    if (!ec && !forced) {
      conn_->Close();
      forced = true;
    }
  }
  // The slot is closed and free: nobody writes from now on but us.
  session_.TakeOutput(control_);
  if (!forced && !control_.empty()) {
    asio::steady_timer grace(ex_, give_up);
    co_await (conn_->Write(control_) || grace.async_wait(use_nothrow));
  }
  conn_->Close();
}

awaitable<void> MuxedConn::KeepAliveLoop(std::shared_ptr<MuxedConn> self) {
  TimePoint next_ping = Clock::now();
  while (!closed_) {
    const TimePoint now = Clock::now();
    if (auto oldest = session_.OldestPingSent(); oldest && now - *oldest >= cfg_.keepalive_timeout) {
      Shutdown(Error("yamux: keep-alive timeout", ErrorKind::kTimeout), /*go_away=*/false);
      break;
    }
    if (now >= next_ping) {
      (void)session_.Ping(now);  // refused only while earlier pings are unanswered
      KickFlush();
      next_ping = now + cfg_.keepalive_interval;
    }
    TimePoint wake = next_ping;
    if (auto oldest = session_.OldestPingSent()) wake = std::min(wake, *oldest + cfg_.keepalive_timeout);
    keepalive_timer_.expires_at(wake);
    co_await keepalive_timer_.async_wait(use_nothrow);
  }
}

// ---- write slot --------------------------------------------------------------

void MuxedConn::ReleaseSlot() {
  if (closed_) {
    slot_.Release();
    flush_timer_.cancel();  // the flusher finishes the connection
    return;
  }
  if (slot_.PassOn()) return;
  if (session_.OutputSize() > 0) {
    // The slot stays held, now by the flusher.
    flush_granted_ = true;
    flush_timer_.cancel();
    return;
  }
  slot_.Release();
}

void MuxedConn::KickFlush() {
  if (!slot_.held() && !closed_ && session_.OutputSize() > 0) flush_timer_.cancel();
}

awaitable<Result<void>> MuxedConn::WriteFrames(FrameBatch batch) {
  // One gathered write: pending control frames, then each header and its
  // payload. Over Noise they are sealed straight from where they lie.
  session_.TakeOutput(control_);
  std::array<ByteSpan, 1 + 2 * kMaxBatchFrames> parts;
  size_t n = 0;
  parts[n++] = control_;
  for (size_t i = 0; i < batch.count; ++i) {
    parts[n++] = ByteSpan(batch.headers[i].data(), batch.headers[i].size());
    parts[n++] = batch.payloads[i];
  }
  co_return co_await conn_->WriteV(std::span<const ByteSpan>(parts.data(), n));
}

// ---- MuxedStream -------------------------------------------------------------

MuxedStream::MuxedStream(Key, std::shared_ptr<MuxedConn> conn, uint32_t id) : conn_(std::move(conn)), id_(id) {}

MuxedStream::~MuxedStream() {
  if (!conn_ || local_closed_) return;
  auto c = std::move(conn_);
  const uint32_t id = id_;
  asio::post(c->strand_, [c, id] { c->StreamDropped(id); });
}

void MuxedStream::Close() {
  asio::dispatch(conn_->strand_, [self = shared_from_this()] { self->CloseOnStrand(); });
}

void MuxedStream::SetDeadline(Deadline deadline) {
  asio::dispatch(conn_->strand_, [self = shared_from_this(), deadline] {
    self->deadline_ = deadline;
    // Waiters re-arm with the new deadline.
    self->WakeReader();
    self->WakeWriter();
  });
}

// Stream operations run on the connection's strand: directly when the calling
// coroutine runs there (the data path), else they call themselves again
// through a hop onto it.
awaitable<Result<size_t>> MuxedStream::ReadSome(std::span<uint8_t> buf) {
  if (!OnStrand(co_await asio::this_coro::executor, conn_->strand_)) {
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(Cancelled());
    co_return co_await Hop<size_t>(conn_->strand_, [this, buf] { return ReadSome(buf); });
  }
  if (buf.empty()) {
    ReturnLent();
    co_return size_t{0};
  }
  auto got = co_await Read(buf, /*lend=*/false);
  if (!got) co_return Fail(got.error());
  co_return got->size();
}

awaitable<Result<ByteSpan>> MuxedStream::ReadView(std::span<uint8_t> scratch) {
  if (!OnStrand(co_await asio::this_coro::executor, conn_->strand_)) {
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(Cancelled());
    co_return co_await Hop<ByteSpan>(conn_->strand_, [this, scratch] { return ReadView(scratch); });
  }
  co_return co_await Read(scratch, /*lend=*/true);
}

awaitable<Result<ByteSpan>> MuxedStream::Read(std::span<uint8_t> buf, bool lend) {
  MuxedConn& c = *conn_;
  ReturnLent();
  for (;;) {
    if (reset_) co_return Fail(StreamReset());
    if (local_closed_) co_return Fail(StreamClosed());
    if (!rq_.empty()) {
      const ByteSpan out = lend ? rq_.Lend() : ByteSpan(buf.data(), rq_.CopyOut(buf));
      // After the connection closed, this only gives back the memory.
      (void)c.session_.Consume(id_, out.size(), Clock::now());
      if (!c.closed_) c.KickFlush();
      co_return out;
    }
    auto got = co_await WaitReadable(buf, lend);
    if (!got) co_return Fail(got.error());
    if (*got > 0) co_return ByteSpan(buf.data(), *got);
  }
}

awaitable<Result<size_t>> MuxedStream::WaitReadable(std::span<uint8_t> buf, bool lend) {
  MuxedConn& c = *conn_;
  if (read_eof_) co_return Fail(net::EndOfStream());
  if (c.closed_) co_return Fail(c.ShutdownError());
  if (DeadlinePassed()) co_return Fail(DeadlineReached());
  if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(Cancelled());
  pending_read_ = buf;
  pending_lend_ = lend;
  pending_got_ = 0;
  co_await ArmTimer(read_timer_).async_wait(use_nothrow);
  pending_read_ = {};
  co_return std::exchange(pending_got_, 0);
}

void MuxedStream::ReturnLent() { rq_.ReturnLent(); }

awaitable<Result<void>> MuxedStream::Write(ByteSpan data) {
  if (!OnStrand(co_await asio::this_coro::executor, conn_->strand_)) {
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(Cancelled());
    co_return co_await Hop<void>(conn_->strand_, [this, data] { return Write(data); });
  }
  MuxedConn& c = *conn_;
  bool have_slot = false;
  Result<void> result;
  while (!data.empty()) {
    result = WriteState();
    if (result) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (WasCancelled(cs)) result = Fail(Cancelled());
    }
    if (!result) break;
    if (c.session_.SendWindow(id_) == 0) {
      // Waiting for the peer's reader must not hold up other streams.
      if (have_slot) {
        c.ReleaseSlot();
        have_slot = false;
      }
      if (DeadlinePassed()) {
        result = Fail(DeadlineReached());
        break;
      }
      co_await ArmTimer(write_timer_).async_wait(use_nothrow);
      continue;
    }
    if (!have_slot) {
      if (!c.slot_.TryAcquire()) {
        result = co_await c.slot_.Acquire(slot_waiter_, deadline_, [this] { return WriteState(); });
        if (!result) break;
      }
      have_slot = true;
      continue;  // the stream may have changed while waiting
    }
    // Up to kMaxBatchFrames frames as the window allows, in one write.
    FrameBatch batch;
    size_t taken = 0;
    Result<void> framed;
    while (batch.count < kMaxBatchFrames && taken < data.size()) {
      auto frame = c.session_.FrameData(id_, std::min(data.size() - taken, kMaxFramePayload));
      if (!frame) {
        framed = Fail(frame.error());
        break;
      }
      if (frame->length == 0) break;
      batch.headers[batch.count] = frame->header;
      batch.payloads[batch.count] = data.subspan(taken, frame->length);
      ++batch.count;
      taken += frame->length;
    }
    if (batch.count > 0) {
      // The frames are written by a coroutine of their own that the caller's
      // cancellation cannot reach: a frame cut short would corrupt the
      // connection for every stream.
      auto [ep, wr] = co_await asio::co_spawn(
          c.strand_, c.WriteFrames(batch),
          asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow));
      if (ep || !wr) {
        c.Shutdown(ep ? Error("yamux: write failed") : wr.error().Wrap("yamux: write"), /*go_away=*/false);
        c.ReleaseSlot();
        have_slot = false;
        result = Fail(c.ShutdownError());
        break;
      }
      data = data.subspan(taken);
    }
    if (!framed) {
      result = framed;
      break;
    }
    if (c.slot_.has_waiters()) {
      c.ReleaseSlot();  // the next writer's turn; ours comes again
      have_slot = false;
    }
  }
  if (have_slot) c.ReleaseSlot();
  co_return result;
}

awaitable<Result<void>> MuxedStream::CloseWrite() {
  if (!OnStrand(co_await asio::this_coro::executor, conn_->strand_)) {
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(Cancelled());
    co_return co_await Hop<void>(conn_->strand_, [this] { return CloseWrite(); });
  }
  MuxedConn& c = *conn_;
  if (reset_) co_return Fail(StreamReset());
  if (local_closed_) co_return Fail(StreamClosed());
  if (c.closed_) co_return Fail(c.ShutdownError());
  if (write_closed_) co_return Result<void>{};
  write_closed_ = true;
  if (auto r = c.session_.CloseWrite(id_); !r) co_return r;
  c.KickFlush();
  c.ForgetIfGone(id_);
  co_return Result<void>{};
}

void MuxedStream::CloseOnStrand() {
  if (local_closed_) return;
  local_closed_ = true;
  MuxedConn& c = *conn_;
  ReleaseBuffer();
  WakeReader();
  WakeWriter();
  if (c.closed_) {
    c.session_.Reset(id_);  // gives back the memory of what it left unread
    return;
  }
  c.streams_.erase(id_);
  c.LetGo(id_);
}

asio::steady_timer& MuxedStream::ArmTimer(std::unique_ptr<asio::steady_timer>& timer) {
  if (!timer) timer = std::make_unique<asio::steady_timer>(conn_->ex_);
  timer->expires_at(deadline_ ? *deadline_ : asio::steady_timer::time_point::max());
  return *timer;
}

void MuxedStream::WakeReader() {
  if (read_timer_) read_timer_->cancel();
}

void MuxedStream::WakeWriter() {
  if (write_timer_) write_timer_->cancel();
  slot_waiter_.Wake();
}

bool MuxedStream::DeadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }

Result<void> MuxedStream::WriteState() const {
  if (reset_) return Fail(StreamReset());
  if (local_closed_) return Fail(StreamClosed());
  if (conn_->closed_) return Fail(conn_->ShutdownError());
  if (write_closed_) return Fail("yamux: stream closed for writing", ErrorKind::kInvalid);
  return {};
}

void MuxedStream::Deliver(ByteSpan data, const net::BlockRef& block) {
  MuxedConn& c = *conn_;
  // A waiting ReadView takes a payload the queue can keep by reference in
  // place, from the block it was decrypted in; anything else goes straight
  // into the waiting reader's buffer when nothing is queued before it.
  if (!pending_read_.empty() && rq_.empty() && !(pending_lend_ && rq_.WouldShare(data.size(), block))) {
    // A reader is waiting and nothing is buffered: straight into its buffer.
    const size_t n = std::min(data.size(), pending_read_.size());
    std::memcpy(pending_read_.data(), data.data(), n);
    pending_got_ += n;
    pending_read_ = {};
    (void)c.session_.Consume(id_, n, Clock::now());
    data = data.subspan(n);
    WakeReader();
  }
  if (data.empty()) return;
  rq_.Append(data, block);
  WakeReader();
}

void MuxedStream::ReleaseBuffer() { rq_.Clear(); }

asio::any_io_executor MuxedStream::executor() const { return conn_->strand(); }

// ---- the host's view -----------------------------------------------------------

namespace {

class HostView final : public net::MuxedConn {
 public:
  explicit HostView(std::shared_ptr<yamux::MuxedConn> c) : c_(std::move(c)) {}

  void Start(TaskGroup* group) override { c_->Start(group); }
  awaitable<Result<net::MuxedStreamPtr>> OpenStream() override {
    auto s = co_await c_->OpenStream();
    if (!s) co_return Fail(s.error());
    co_return net::MuxedStreamPtr(std::move(*s));
  }
  void SetInboundHandler(InboundHandler fn) override {
    c_->SetInboundHandler([fn = std::move(fn)](std::shared_ptr<MuxedStream> s) { fn(std::move(s)); });
  }
  void OnClosed(ClosedHandler fn) override { c_->OnClosed(std::move(fn)); }
  void Close() override { c_->Close(); }
  bool closed() const override { return c_->closed(); }
  size_t NumStreams() const override { return c_->NumStreams(); }
  asio::any_io_executor executor() const override { return c_->strand(); }

  const std::shared_ptr<yamux::MuxedConn>& inner() const { return c_; }

 private:
  const std::shared_ptr<yamux::MuxedConn> c_;
};

}  // namespace

net::MuxedConnPtr AsMuxedConn(std::shared_ptr<MuxedConn> conn) { return std::make_shared<HostView>(std::move(conn)); }

std::shared_ptr<MuxedConn> YamuxOf(const net::MuxedConn& c) {
  auto* v = dynamic_cast<const HostView*>(&c);
  return v ? v->inner() : nullptr;
}

}  // namespace emberlane::p2p::yamux
