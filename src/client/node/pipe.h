// The byte pipe between two connections (a member's stream and its
// destination, or two hops of a relayed tunnel) and the copy loop it is
// made of, shared with the SOCKS5 front end.
//
// Memory. An idle direction holds only a small buffer inside its coroutine
// frame; a read that fills it means a burst is under way, and the direction
// switches to a large pooled block until a read comes back short. So a
// bulk transfer moves data in large reads and writes, while thousands of
// idle connections cost a few KiB each.
//
// Ending. There is no half-close: when either direction ends, both
// connections end. A direction that ends cleanly passes the end of data on
// (CloseWrite) before anything is torn down, so nothing already written is
// discarded on the way.
#pragma once

#include <cstdint>
#include <utility>

#include "client/node/usage.h"
#include "common/asio.h"
#include "common/encoding.h"
#include "p2p/net/conn.h"

namespace emberlane::client {

namespace net = p2p::net;

// The small per-direction buffer and the pooled block used for bursts.
inline constexpr size_t kIdleCopyBuffer = 2048;
inline constexpr size_t kBurstCopyBuffer = 256 * 1024;

// Copies from `from` to `to` until end of data or an error, writing `first`
// before anything read. Returns the bytes written to `to` (first included).
// On the way out it ends both connections (see endBoth).
awaitable<int64_t> CopyConn(net::ConnPtr from, net::ConnPtr to, Bytes first = {});

// Where a copy counts its bytes and whose budget it reads within; either may
// be null.
struct CopyMeter {
  std::atomic<int64_t>* bytes = nullptr;
  Pacer* pacer = nullptr;
};

// copyConn that adds what it writes to meter.bytes as it goes and, while
// meter.pacer is limited, holds off each read until the pacer allows it.
awaitable<int64_t> CopyConn(net::ConnPtr from, net::ConnPtr to, Bytes first, CopyMeter meter);

// Runs both directions at once until either ends, then ends both; first_ab
// goes to b before anything read from a. Returns the bytes written to b
// (first_ab included) and to a.
awaitable<std::pair<int64_t, int64_t>> Pipe(net::ConnPtr a, net::ConnPtr b, Bytes first_ab = {});

// The exit's pipe between a member's connection a and its destination b:
// a-to-b bytes count as the member's "up" and draw on its up pacer, b-to-a
// bytes as "down" on its down pacer. meter must outlive the pipe.
awaitable<std::pair<int64_t, int64_t>> Pipe(net::ConnPtr a, net::ConnPtr b, MemberMeter& meter);

// Stops pending and later reads and writes on c without discarding what was
// already written to it: a libp2p stream (also under Noise layers) gets an
// expired deadline, anything else is closed.
void InterruptConn(net::Conn& c);

// Ends c after what was written to it: CloseWrite, then interruptConn. A
// libp2p stream ended this way is not reset when its owner drops it, so the
// peer reads everything up to the end of data.
awaitable<void> FinishConn(net::Conn& c);

}  // namespace emberlane::client
