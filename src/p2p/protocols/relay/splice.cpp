#include "p2p/protocols/relay/splice.h"

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/watchdog.h"
#include "p2p/host/host.h"

namespace emberlane::p2p::relay {
namespace {

using namespace asio::experimental::awaitable_operators;

struct State {
  net::ConnPtr a, b;
  std::atomic<int> end{static_cast<int>(SpliceEnd::kClosed)};
  void Abort(SpliceEnd why) {
    int expected = static_cast<int>(SpliceEnd::kClosed);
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

}  // namespace

awaitable<SpliceEnd> Splice(net::ConnPtr a, net::ConnPtr b, SpliceLimits limits) {
  auto st = std::make_shared<State>();
  st->a = a;
  st->b = b;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Watchdog> deadline;
  if (limits.duration.count() > 0) {
    deadline.emplace(ex, std::chrono::steady_clock::now() + limits.duration,
                     [st] { st->Abort(SpliceEnd::kDurationLimit); });
  }
  co_await (Pump(st, a, b, limits) && Pump(st, b, a, limits));
  // Both directions ended with a half-close each: the streams are closed
  // both ways, and a reset now could discard data the far ends still read.
  co_return static_cast<SpliceEnd>(st->end.load());
}

}  // namespace emberlane::p2p::relay
