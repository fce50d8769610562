#include "p2p/multistream/async.h"

#include <algorithm>
#include <array>
#include <utility>

#include "p2p/multistream/message.h"
#include "p2p/multistream/negotiator.h"

namespace emberlane::p2p::multistream {
namespace {

// The largest read while negotiating. A header with a typical proposal
// ("/multistream/1.0.0\n/yamux/1.0.0\n" is 34 bytes) fits in one read.
constexpr size_t kReadChunk = 64;

// The size of msg on the wire: uvarint length, bytes, newline.
size_t FramedLen(std::string_view msg) {
  size_t body = msg.size() + 1;
  size_t prefix = 1;
  for (size_t v = body; v >= 0x80; v >>= 7) ++prefix;
  return prefix + body;
}

// What a listener sends in answer to proposal, before it waits for us
// again: its echo or "na", whichever is longer.
size_t AnswerLen(std::string_view proposal) {
  return std::max(FramedLen(proposal), FramedLen(kNotAvailable));
}

awaitable<Result<size_t>> ReadChunk(net::Conn& c, std::span<uint8_t> buf) {
  auto n = co_await c.ReadSome(buf);
  if (!n) co_return Fail(n.error().Wrap("multistream"));
  if (*n == 0) co_return Fail("multistream: read returned no data");
  co_return *n;
}

awaitable<Result<void>> WriteOutput(net::Conn& c, const Bytes& out) {
  if (out.empty()) co_return Result<void>{};
  auto w = co_await c.Write(out);
  if (!w) co_return Fail(w.error().Wrap("multistream"));
  co_return Result<void>{};
}

}  // namespace

awaitable<Result<Negotiated>> SelectOutbound(net::ConnPtr c, std::vector<std::string> protocols) {
  auto dialer = Dialer::Create(std::move(protocols));
  if (!dialer) co_return Fail(dialer.error());
  Step start = dialer->Start();
  if (auto w = co_await WriteOutput(*c, start.output); !w) co_return Fail(w.error());

  // The listener answers each proposal and then waits for us, so reading
  // no more than its longest possible answer never takes bytes of the
  // protocol it may send right after accepting. Only a listener that breaks
  // this (a longer message than any valid answer) makes us read further.
  size_t expect = FramedLen(kProtocolId) + AnswerLen(dialer->proposed());
  std::array<uint8_t, kReadChunk> buf;
  for (;;) {
    size_t want = expect > 0 ? std::min(expect, buf.size()) : buf.size();
    auto n = co_await ReadChunk(*c, std::span<uint8_t>(buf).first(want));
    if (!n) co_return Fail(n.error());
    expect -= std::min(expect, *n);
    auto step = dialer->Feed(ByteSpan(buf.data(), *n));
    if (!step) co_return Fail(step.error());
    if (auto w = co_await WriteOutput(*c, step->output); !w) co_return Fail(w.error());
    if (step->done) {
      co_return Negotiated{std::move(step->protocol), net::WithPrefix(std::move(c), std::move(step->leftover))};
    }
    if (!step->output.empty()) expect = AnswerLen(dialer->proposed());
  }
}

awaitable<Result<Negotiated>> SelectInbound(net::ConnPtr c, std::function<bool(std::string_view)> supported) {
  if (!supported) co_return Fail("multistream: no protocol handler", ErrorKind::kInvalid);
  Listener listener(std::move(supported));
  std::array<uint8_t, kReadChunk> buf;
  for (;;) {
    auto n = co_await ReadChunk(*c, buf);
    if (!n) co_return Fail(n.error());
    auto step = listener.Feed(ByteSpan(buf.data(), *n));
    if (!step) co_return Fail(step.error());
    if (auto w = co_await WriteOutput(*c, step->output); !w) co_return Fail(w.error());
    if (step->done) {
      co_return Negotiated{std::move(step->protocol), net::WithPrefix(std::move(c), std::move(step->leftover))};
    }
  }
}

}  // namespace emberlane::p2p::multistream
