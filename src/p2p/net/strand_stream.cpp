/*
 * Runs a stream handle's operations on its connection's strand, so the shared StreamCore needs no
 * lock. ReadSome, Write and CloseWrite hop there through OnStrand and bring a result back, while
 * Close and SetDeadline are dispatched and report nothing. A reader that finds nothing to take
 * parks on a timer in Wait; cancelling that timer makes it check the core's state again.
 */
#include "p2p/net/strand_stream.h"

#include "p2p/net/strand_conn.h"

#include <algorithm>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace emberlane::p2p::net {

Strand StrandFor(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<Strand>()) return *s;
  return asio::make_strand(ex);
}

bool IsStrand(const asio::any_io_executor& ex, const Strand& strand) {
  const auto* s = ex.target<Strand>();
  return s != nullptr && *s == strand;
}

bool WasCancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

Error CancelledError() { return Error("operation canceled", ErrorKind::kCancelled); }

bool StreamCore::Charge(size_t n) {
  if (budget && !budget->Reserve(n)) return false;
  if (budget) charged += n;
  return true;
}

size_t StreamCore::Take(std::span<uint8_t> out) {
  const size_t n = received.CopyOut(out);
  if (budget) {
    // ReleaseCharge may have given the charge back while the data stayed readable, so the amount
    // is capped: 100 bytes read with 40 still charged release 40.
    const size_t r = std::min(n, charged);
    budget->Release(r);
    charged -= r;
  }
  return n;
}

void StreamCore::DropReceived() {
  received.Clear();
  ReleaseCharge();
}

void StreamCore::ReleaseCharge() {
  if (budget && charged > 0) budget->Release(charged);
  charged = 0;
}

StrandStream::StrandStream(std::shared_ptr<StrandConn> conn, std::shared_ptr<StreamCore> core, std::string_view kind)
    : strand_(conn->strand()), core_(std::move(core)), owner_(std::move(conn)), kind_(kind) {
  core_->handle = true;
}

StrandStream::~StrandStream() {
  // Posted rather than dispatched, so Dropped never runs inside this destructor; the captures keep
  // the connection and the core alive until it does.
  asio::post(strand_, [conn = owner_, core = core_] { conn->Dropped(core); });
}

Result<void> StrandStream::CanWrite() const {
  if (core_->local_closed) return Fail(StreamClosed());
  if (owner_->is_closed()) return Fail(owner_->cause());
  return {};
}

awaitable<Result<size_t>> StrandStream::ReadSome(std::span<uint8_t> buf) {
  return OnStrand<size_t>(strand_, [self = shared_from_this(), buf] { return self->ReadOnStrand(buf); });
}

awaitable<Result<void>> StrandStream::Write(ByteSpan data) {
  return OnStrand<void>(strand_, [self = shared_from_this(), data] { return self->WriteOnStrand(data); });
}

awaitable<Result<void>> StrandStream::CloseWrite() {
  return OnStrand<void>(strand_, [self = shared_from_this()] { return self->CloseWriteOnStrand(); });
}

void StrandStream::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->core_->local_closed) return;
    self->core_->local_closed = true;
    self->ResetOnStrand();
  });
}

void StrandStream::SetDeadline(Deadline deadline) {
  asio::dispatch(strand_, [core = core_, deadline] {
    core->deadline = deadline;
    // A waiting reader's timer was armed with the old deadline; waking it sends it round its loop
    // to wait with the new one.
    core->WakeReader();
    core->WakeWriter();
  });
}

awaitable<Result<size_t>> StrandStream::ReadOnStrand(std::span<uint8_t> buf) {
  StreamCore& s = *core_;
  for (;;) {
    // The order matters: bytes that arrived before a fin, a reset or the connection's end are
    // still delivered first, and only our own Close overrides them.
    if (s.local_closed) co_return Fail(StreamClosed());
    if (s.buffered() > 0) {
      const size_t n = s.Take(buf);
      Consumed(n);
      co_return n;
    }
    if (s.fin) co_return Fail(EndOfStream());
    if (s.reset) co_return Fail(StreamReset());
    if (owner_->is_closed()) co_return Fail(owner_->cause());
    if (auto r = co_await Wait(s.read_waiter); !r) co_return Fail(r.error());
  }
}

awaitable<Result<void>> StrandStream::Wait(asio::steady_timer*& slot) {
  if (core_->deadline && StreamCore::Clock::now() >= *core_->deadline) {
    co_return Fail(Error("i/o deadline reached", ErrorKind::kTimeout));
  }
  asio::steady_timer t(strand_, core_->deadline.value_or(StreamCore::Clock::time_point::max()));
  // The timer lives in this coroutine's frame, so slot must be null again before it returns.
  // Expiry and a wake both end the wait with success; a passed deadline is reported when the
  // caller loops and calls Wait again.
  slot = &t;
  co_await t.async_wait(use_nothrow);
  slot = nullptr;
  if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(CancelledError());
  co_return Result<void>{};
}

Error StrandStream::StreamClosed() const {
  return Error(std::string(kind_) + ": stream closed", ErrorKind::kCancelled);
}

Error StrandStream::StreamReset() const { return Error(std::string(kind_) + ": stream reset", ErrorKind::kReset); }

}  // namespace emberlane::p2p::net
