/*
 * Joins two streams by running one copy loop per direction over a shared state. A loop that reads
 * end of stream half-closes the other side and finishes alone, so the opposite direction can go
 * on. Any failure or exceeded limit goes through the shared Abort, which closes both streams and
 * so makes the other loop's pending read or write fail too. The caller gets the reason once both
 * loops have returned.
 */
#include "p2p/protocols/relay/splice.h"

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/deadline.h"
#include "p2p/host/host.h"

namespace emberlane::p2p::relay {
namespace {

using namespace asio::experimental::awaitable_operators;

struct State {
  net::ConnPtr a, b;
  std::atomic<int> end{static_cast<int>(SpliceEnd::kClosed)};
  void Abort(SpliceEnd why) {
    int expected = static_cast<int>(SpliceEnd::kClosed);
    // Only the first reason is kept. After a data limit, for instance, the other loop fails on its
    // closed stream and reports kError, but end no longer holds kClosed, so the exchange does
    // nothing.
    end.compare_exchange_strong(expected, static_cast<int>(why));
    a->Close();
    b->Close();
  }
};

awaitable<void> Pump(std::shared_ptr<State> st, net::ConnPtr src, net::ConnPtr dst, SpliceLimits lim) {
  std::vector<uint8_t> buf(lim.buffer);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await src->ReadSome(buf);
    if (!n) {
      if (n.error().is(ErrorKind::kEndOfStream)) {
        if (!co_await dst->CloseWrite()) st->Abort(SpliceEnd::kError);
      } else {
        st->Abort(SpliceEnd::kError);
      }
      co_return;
    }
    size_t len = *n;
    // Reaching the limit exactly is still allowed. With data = 100 and total = 90, a read of 20 is
    // cut to 10, which are forwarded before the abort. With total = 100, the next read is cut to 0
    // and nothing is written.
    bool over = lim.data != 0 && total + len > lim.data;
    if (over) len = static_cast<size_t>(lim.data - total);
    if (len > 0) {
      auto wrote = co_await dst->Write(ByteSpan(buf.data(), len));
      if (!wrote) {
        st->Abort(SpliceEnd::kError);
        co_return;
      }
    }
    total += len;
    if (over) {
      st->Abort(SpliceEnd::kDataLimit);
      co_return;
    }
  }
}

// Both directions, until each has ended.
awaitable<Result<void>> PumpBoth(std::shared_ptr<State> st, SpliceLimits lim) {
  auto there = Pump(st, st->a, st->b, lim);
  auto back = Pump(st, st->b, st->a, lim);
  co_await (std::move(there) && std::move(back));
  co_return Result<void>{};
}

}  // namespace

awaitable<SpliceEnd> Splice(net::ConnPtr a, net::ConnPtr b, SpliceLimits limits) {
  auto st = std::make_shared<State>();
  st->a = a;
  st->b = b;
  auto pumps = PumpBoth(st, limits);
  if (limits.duration.count() > 0) {
    // The end of the circuit's time closes both streams under the pumps.
    auto bounded = WithDeadline(std::chrono::steady_clock::now() + limits.duration,
                                Error("circuit duration limit", ErrorKind::kTimeout), std::move(pumps),
                                [st] { st->Abort(SpliceEnd::kDurationLimit); });
    (void)co_await std::move(bounded);
  } else {
    (void)co_await std::move(pumps);
  }
  // Both directions ended with a half-close each: the streams are closed
  // both ways, and a reset now could discard data the far ends still read.
  co_return static_cast<SpliceEnd>(st->end.load());
}

}  // namespace emberlane::p2p::relay
