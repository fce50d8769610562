#include "client/node/pipe.h"

#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "p2p/host/host.h"

namespace emberlane::client {

namespace {

// Large blocks for bursts, kept on a small per-thread free list so that a
// steady transfer does not allocate. A block may be returned on another
// thread than it came from; each list is capped, so none grows without end.
class BurstPool {
 public:
  static constexpr size_t kMaxFree = 4;
  ~BurstPool() {
    for (auto* b : free_) delete[] b;
  }
  uint8_t* Get() {
    if (free_.empty()) return new uint8_t[kBurstCopyBuffer];
    uint8_t* b = free_.back();
    free_.pop_back();
    return b;
  }
  void Put(uint8_t* b) {
    if (free_.size() >= kMaxFree) {
      delete[] b;
      return;
    }
    free_.push_back(b);
  }

 private:
  std::vector<uint8_t*> free_;
};

BurstPool& Pool() {
  thread_local BurstPool p;
  return p;
}

class BurstBlock {
 public:
  BurstBlock() = default;
  ~BurstBlock() { Reset(); }
  BurstBlock(const BurstBlock&) = delete;
  BurstBlock& operator=(const BurstBlock&) = delete;
  explicit operator bool() const { return b_ != nullptr; }
  void Take() {
    if (!b_) b_ = Pool().Get();
  }
  void Reset() {
    if (b_) Pool().Put(std::exchange(b_, nullptr));
  }
  std::span<uint8_t> span() { return {b_, kBurstCopyBuffer}; }

 private:
  uint8_t* b_ = nullptr;
};

}  // namespace

void InterruptConn(net::Conn& c) {
  if (auto* s = p2p::StreamUnder(c)) {
    s->SetDeadline(std::chrono::steady_clock::now());
    return;
  }
  c.Close();
}

awaitable<void> FinishConn(net::Conn& c) {
  (void)co_await c.CloseWrite();
  InterruptConn(c);
}

awaitable<int64_t> CopyConn(net::ConnPtr from, net::ConnPtr to, Bytes first) {
  return CopyConn(std::move(from), std::move(to), std::move(first), CopyMeter{});
}

namespace {

// The longest single wait of a paced read; the budget is asked again after
// it, since the rate may have changed meanwhile.
constexpr auto kMaxPaceStep = std::chrono::milliseconds(100);

// A paced read takes at most this much, so that the connections of a
// member take turns in small steps.
constexpr size_t kPacedRead = 64 * 1024;
// The receive buffer of a paced TCP connection. Left to itself the kernel
// grows it to megabytes, which the sender fills at the link's full speed
// however slowly the pacer reads; a small one closes the TCP window soon,
// so that pacing holds the sender back and leaves the link to others.
constexpr int kPacedReceiveBuffer = 128 * 1024;

void NarrowReceiveBuffer(net::Conn& c) {
  auto* t = dynamic_cast<net::TcpConn*>(&c);
  if (!t) return;
  boost::system::error_code ec;
  t->socket().set_option(asio::socket_base::receive_buffer_size(kPacedReceiveBuffer), ec);
}

// Waits until pacer lets the next read through. False when the wait was
// cancelled.
awaitable<bool> PaceRead(Pacer& pacer, std::optional<asio::steady_timer>& timer) {
  for (;;) {
    auto d = pacer.Delay(std::chrono::steady_clock::now());
    if (d <= std::chrono::steady_clock::duration::zero()) co_return true;
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(std::min<std::chrono::steady_clock::duration>(d, kMaxPaceStep));
    auto [ec] = co_await timer->async_wait(use_nothrow);
    if (ec) co_return false;
  }
}

}  // namespace

awaitable<int64_t> CopyConn(net::ConnPtr from, net::ConnPtr to, Bytes first, CopyMeter meter) {
  int64_t n = 0;
  bool clean_end = false;
  bool ok = true;
  if (!first.empty()) {
    auto w = co_await to->Write(first);
    if (w) {
      n += static_cast<int64_t>(first.size());
      if (meter.bytes) meter.bytes->fetch_add(static_cast<int64_t>(first.size()), std::memory_order_relaxed);
    } else {
      ok = false;
    }
    Bytes().swap(first);
  }
  uint8_t small[kIdleCopyBuffer];
  BurstBlock big;
  std::optional<asio::steady_timer> pace_timer;
  bool narrowed = false;
  while (ok) {
    const bool paced = meter.pacer && meter.pacer->limited();
    if (paced) {
      if (!narrowed) {
        NarrowReceiveBuffer(*from);
        narrowed = true;
      }
      if (!co_await PaceRead(*meter.pacer, pace_timer)) break;
    }
    std::span<uint8_t> buf = big ? big.span() : std::span<uint8_t>(small, sizeof small);
    if (paced && buf.size() > kPacedRead) buf = buf.first(kPacedRead);
    // A stream hands out what it holds in place; only a read that had to
    // wait lands in buf.
    auto r = co_await from->ReadView(buf);
    if (!r) {
      clean_end = r.error().is(ErrorKind::kEndOfStream);
      break;
    }
    const ByteSpan got = *r;
    if (meter.pacer && meter.pacer->limited()) meter.pacer->Take(got.size(), std::chrono::steady_clock::now());
    auto w = co_await to->Write(got);
    if (!w) break;
    n += static_cast<int64_t>(got.size());
    if (meter.bytes) meter.bytes->fetch_add(static_cast<int64_t>(got.size()), std::memory_order_relaxed);
    if (got.data() != buf.data()) continue;  // buf was not needed
    if (got.size() == buf.size() || (paced && got.size() == kPacedRead)) {
      big.Take();  // the read filled the buffer: more is waiting
    } else {
      big.Reset();  // the burst paused: wait for the next with the small buffer
    }
  }
  big.Reset();
  if (clean_end) (void)co_await to->CloseWrite();
  InterruptConn(*from);
  InterruptConn(*to);
  co_return n;
}

awaitable<std::pair<int64_t, int64_t>> Pipe(net::ConnPtr a, net::ConnPtr b, Bytes first_ab) {
  using namespace asio::experimental::awaitable_operators;
  auto up = CopyConn(a, b, std::move(first_ab));
  auto down = CopyConn(b, a);
  auto both = co_await (std::move(up) && std::move(down));
  co_return std::make_pair(std::get<0>(both), std::get<1>(both));
}

awaitable<std::pair<int64_t, int64_t>> Pipe(net::ConnPtr a, net::ConnPtr b, MemberMeter& meter) {
  using namespace asio::experimental::awaitable_operators;
  auto up = CopyConn(a, b, Bytes{}, CopyMeter{&meter.up, &meter.up_pacer});
  auto down = CopyConn(b, a, Bytes{}, CopyMeter{&meter.down, &meter.down_pacer});
  auto both = co_await (std::move(up) && std::move(down));
  co_return std::make_pair(std::get<0>(both), std::get<1>(both));
}

}  // namespace emberlane::client
