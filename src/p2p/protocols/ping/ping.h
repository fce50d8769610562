// ping (/ipfs/ping/1.0.0): the peer echoes 32-byte payloads back on one
// stream; the round trip of one of them is the ping time.
#pragma once

#include <chrono>
#include <memory>

#include "common/asio.h"
#include "common/error.h"
#include "p2p/host/host.h"

namespace emberlane::p2p::ping {

inline constexpr const char* kProtocol = "/ipfs/ping/1.0.0";

// The handler the host serves the protocol with.
awaitable<void> Serve(StreamPtr s, std::chrono::steady_clock::duration idle);

// Sends one ping to peer over h (connecting first if needed, relayed
// connections allowed) and returns the round-trip time.
awaitable<Result<std::chrono::nanoseconds>> Ping(std::shared_ptr<Host> h, PeerId peer);

}  // namespace emberlane::p2p::ping
