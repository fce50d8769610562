/*
 * Decides whether an AutoNAT dial request is served and which addresses are dialled. Admit checks
 * the relay, the claimed identity, the addresses and finally the rate limit, and stops at the
 * first refusal. The limiter's history is the only state kept between calls. Nothing here locks,
 * so callers that share a limiter must serialise their calls.
 */
#include "p2p/protocols/autonat/policy.h"

#include <algorithm>

namespace emberlane::p2p::autonat {

// Expiry stops at the first fresh entry, which relies on now not going backwards between calls.
// With a 60 s window, an entry made at second 0 no longer counts at second 60. A refused call
// records nothing.
bool DialRateLimiter::Allow(const PeerId& peer, Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front().first >= limits_.window) recent_.pop_front();
  if (recent_.size() >= limits_.global) return false;
  size_t mine = std::count_if(recent_.begin(), recent_.end(), [&](const auto& e) { return e.second == peer; });
  if (mine >= limits_.per_peer) return false;
  recent_.emplace_back(now, peer);
  return true;
}

std::vector<Multiaddr> DialBackAddrs(const ConnInfo& conn, const std::vector<Multiaddr>& requested,
                                     bool allow_private, size_t max) {
  std::vector<Multiaddr> out;
  if (conn.limited || conn.remote_addr.IsCircuit()) return out;
  auto observed = conn.remote_addr.ToTcpEndpoint();
  if (!observed) return out;
  if (!allow_private && !IsPublicIp(observed->ip)) return out;
  for (const auto& a : requested) {
    if (out.size() >= max) break;
    if (a.IsCircuit()) continue;
    Multiaddr plain = a.WithoutPeerId();
    auto ep = plain.ToTcpEndpoint();
    if (!ep || ep->port == 0 || ep->ip != observed->ip) continue;
    if (std::find(out.begin(), out.end(), plain) == out.end()) out.push_back(std::move(plain));
  }
  return out;
}

Admission Admit(const ConnInfo& conn, const DialRequest& req, bool allow_private, size_t max_addrs,
                DialRateLimiter& limiter, DialRateLimiter::Clock::time_point now) {
  Admission a;
  auto refuse = [&](Status st, std::string text) {
    a.refusal = DialResponse{st, std::move(text), std::nullopt};
    return a;
  };
  // Over a relay the requester's IP is unknown, so nothing can be checked.
  if (conn.limited || conn.remote_addr.IsCircuit()) return refuse(Status::kDialRefused, "dial request over a relay");
  auto id = PeerId::FromBytes(req.peer_id);
  if (!id || *id != conn.remote_peer) return refuse(Status::kBadRequest, "peer id mismatch");
  a.addrs = DialBackAddrs(conn, req.addrs, allow_private, max_addrs);
  if (a.addrs.empty()) return refuse(Status::kDialRefused, "no dialable addresses");
  // Last, because Allow uses up quota: a request refused above costs none. This refusal leaves
  // addrs filled, so callers must test refusal first.
  if (!limiter.Allow(conn.remote_peer, now)) return refuse(Status::kDialRefused, "too many dials");
  return a;
}

}  // namespace emberlane::p2p::autonat
