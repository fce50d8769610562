// The go-libp2p test peer (tests/interop/bin/go-peer) as a server for a
// host's tests, and an echo over a stream to it.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime.h"
#include "p2p/host/host.h"
#include "support/process.h"

namespace emberlane::testing {

inline std::string GoPeer() { return SourceDir() + "/tests/interop/bin/go-peer"; }

struct GoServer {
  std::unique_ptr<BackgroundProcess> proc;
  p2p::PeerId id;
  p2p::Multiaddr addr;  // the listen address it announced, without /p2p; empty when it announced none
};

// Runs go-peer as an echo server listening on listen and reads its READY
// line ("READY <peer id> <address>").
inline GoServer ServeGoPeer(const std::string& listen) {
  GoServer s;
  s.proc = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{GoPeer(), "-mode", "serve", "-listen", listen, "-identified"});
  auto ready = s.proc->WaitForLine("READY ", std::chrono::seconds(30));
  if (!ready) return s;
  auto f = Fields(*ready);
  if (f.size() < 3) return s;
  auto id = p2p::PeerId::Decode(f[1]);
  auto a = p2p::Multiaddr::Parse(f[2]);
  if (id && a) {
    s.id = *id;
    s.addr = a->WithoutPeerId();
  }
  return s;
}

// Echoes n bytes (byte i is i mod 251) over a new /echo/1.0.0 stream to
// peer: writes them while reading, half-closes, reads to the end; the
// bytes must come back.
inline Result<void> EchoOver(Runtime& rt, std::shared_ptr<p2p::Host> host, p2p::PeerId peer, size_t n) {
  return RunBlocking<void>(
      rt.executor(), [](std::shared_ptr<p2p::Host> h, p2p::PeerId p, size_t n) -> awaitable<Result<void>> {
        auto s = co_await h->NewStream(p, std::string("/echo/1.0.0"));
        if (!s) co_return Fail(s.error());
        auto st = *s;
        Bytes out(n);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 251);
        auto writer = [](p2p::StreamPtr st, Bytes out) -> awaitable<Result<void>> {
          for (size_t off = 0; off < out.size(); off += 100000) {
            auto w = co_await st->Write(ByteSpan(out).subspan(off, std::min<size_t>(100000, out.size() - off)));
            if (!w) co_return w;
          }
          co_return co_await st->CloseWrite();
        };
        auto reader = [](p2p::StreamPtr st) -> awaitable<Result<Bytes>> {
          Bytes in;
          Bytes buf(65536);
          for (;;) {
            auto r = co_await st->ReadSome(buf);
            if (!r) {
              if (r.error().is(ErrorKind::kEndOfStream)) co_return in;
              co_return Fail(r.error());
            }
            in.insert(in.end(), buf.begin(), buf.begin() + *r);
          }
        };
        using namespace asio::experimental::awaitable_operators;
        auto [w, got] = co_await (writer(st, out) && reader(st));
        if (!w) co_return w;
        if (!got) co_return Fail(got.error());
        if (*got != out)
          co_return Fail("echo: " + std::to_string(got->size()) + " bytes back, not the " + std::to_string(n) +
                         " sent");
        co_return Result<void>{};
      }(host, peer, n));
}

}  // namespace emberlane::testing
