// What the AutoNAT service agrees to dial, kept apart from the I/O so each
// rule can be tested on its own.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "p2p/crypto/peer_id.h"
#include "p2p/host/host.h"
#include "p2p/protocols/autonat/message.h"

namespace emberlane::p2p::autonat {

struct RateLimits {
  size_t global = 30;    // dial-backs in one window, all peers together
  size_t per_peer = 3;   // dial-backs in one window for one peer
  std::chrono::seconds window{60};
};

// A sliding-window count of dial-backs.
class DialRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DialRateLimiter(RateLimits limits) : limits_(limits) {}
  // Takes one dial-back for peer at now; false when a limit is reached.
  bool Allow(const PeerId& peer, Clock::time_point now);

 private:
  RateLimits limits_;
  std::deque<std::pair<Clock::time_point, PeerId>> recent_;
};

// The requested addresses that may be dialled back: TCP addresses on the IP
// the request came from (any port), at most max of them. Nothing when the
// request came over a relay or, unless allow_private, from a non-public IP.
std::vector<Multiaddr> DialBackAddrs(const ConnInfo& conn, const std::vector<Multiaddr>& requested,
                                     bool allow_private, size_t max);

// The checks before a dial-back: a response to send at once, or the
// addresses to dial (the rate limit is taken only in that case).
struct Admission {
  std::optional<DialResponse> refusal;
  std::vector<Multiaddr> addrs;
};
Admission Admit(const ConnInfo& conn, const DialRequest& req, bool allow_private, size_t max_addrs,
                DialRateLimiter& limiter, DialRateLimiter::Clock::time_point now);

}  // namespace emberlane::p2p::autonat
