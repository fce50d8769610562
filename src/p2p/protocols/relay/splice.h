// The relay's data path: two streams joined by a bounded buffer in each
// direction. A half-close is passed on; a reset, an error, the data limit
// of either direction or the duration limit ends (resets) both streams.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/asio.h"
#include "p2p/net/conn.h"

namespace emberlane::p2p::relay {

struct SpliceLimits {
  uint64_t data = 0;                  // bytes per direction; 0 = no limit
  std::chrono::seconds duration{0};   // 0 = no limit
  size_t buffer = 16 * 1024;
};

// How a splice ended, for accounting and tests.
enum class SpliceEnd { kClosed, kDataLimit, kDurationLimit, kError };

// Returns when both directions are done.
awaitable<SpliceEnd> Splice(net::ConnPtr a, net::ConnPtr b, SpliceLimits limits);

}  // namespace emberlane::p2p::relay
