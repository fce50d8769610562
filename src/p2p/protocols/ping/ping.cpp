/*
 * Runs both ends of the echo exchange. Serve sends each full payload back until a read or write
 * fails, while Ping sends one random payload, times its return and compares the bytes.
 */
#include "p2p/protocols/ping/ping.h"

#include <algorithm>

#include "p2p/crypto/keys.h"

namespace emberlane::p2p::ping {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPayloadSize = 32;

}  // namespace

awaitable<void> Serve(StreamPtr s, Clock::duration idle) {
  uint8_t buf[kPayloadSize];
  for (;;) {
    // The deadline moves forward on each round, so idle bounds one read and its echo, not the life
    // of the stream.
    s->SetDeadline(Clock::now() + idle);
    auto r = co_await net::ReadFull(*s, buf);
    if (!r) break;
    auto w = co_await s->Write(ByteSpan(buf, sizeof buf));
    if (!w) break;
  }
  s->Close();
}

awaitable<Result<std::chrono::nanoseconds>> Ping(std::shared_ptr<Host> h, PeerId peer) {
  NewStreamOptions opts;
  opts.allow_limited = true;
  auto s = co_await h->NewStream(std::move(peer), std::string(kProtocol), opts);
  if (!s) co_return Fail(s.error());
  (*s)->SetDeadline(Clock::now() + h->config().timeouts.ping);
  uint8_t out[kPayloadSize], in[kPayloadSize];
  if (auto r = crypto::RandomBytes(out); !r) co_return Fail(r.error());
  // Timing starts once the stream is open and the payload is drawn, so connecting and random
  // generation do not count in the round trip.
  auto start = Clock::now();
  auto w = co_await (*s)->Write(ByteSpan(out, sizeof out));
  if (!w) {
    (*s)->Close();
    co_return Fail(w.error());
  }
  auto r = co_await net::ReadFull(**s, in);
  auto rtt = Clock::now() - start;
  (*s)->Close();
  if (!r) co_return Fail(r.error());
  if (!std::equal(std::begin(in), std::end(in), std::begin(out))) co_return Fail("ping packet was incorrect");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(rtt);
}

}  // namespace emberlane::p2p::ping
