// Circuit relay v2 without its wire encoding: protocol IDs, the message
// size bound, circuit limits and status names.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace emberlane::p2p::relay {

inline constexpr const char* kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr const char* kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// The largest hop or stop message either side accepts.
inline constexpr size_t kMaxMessageSize = 4096;

// What a relay applies to one circuit; zero means no limit.
struct CircuitLimit {
  std::chrono::seconds duration{0};
  uint64_t data = 0;  // bytes in each direction
  bool unlimited() const { return duration.count() == 0 && data == 0; }
};

// "OK", "NO_RESERVATION", ... or the number for a value we do not know.
std::string StatusName(int status);

}  // namespace emberlane::p2p::relay
