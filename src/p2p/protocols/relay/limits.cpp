/*
 * Decides whether a reservation or circuit fits the limits, using maps keyed by peer and one
 * total. Nothing here locks, so callers must serialize access. Each successful AcquireCircuit
 * needs one ReleaseCircuit with the same two peers.
 */
#include "p2p/protocols/relay/limits.h"

#include <algorithm>

namespace emberlane::p2p::relay {

ReserveVerdict ReservationTable::Reserve(const PeerId& peer, const std::string& ip, int64_t now, int64_t* expire) {
  auto& times = requests_[peer];
  // A request made at 100 leaves the window at 160. A refused request is not recorded, so a
  // flooding peer is let in again once older entries age out.
  times.erase(std::remove_if(times.begin(), times.end(), [&](int64_t t) { return t <= now - 60; }), times.end());
  if (times.size() >= limits_.max_reserve_requests_per_peer) return ReserveVerdict::kFlood;
  times.push_back(now);
  // Forget peers whose request window is empty so the map stays small.
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.empty() || it->second.back() <= now - 60) it = requests_.erase(it);
    else ++it;
  }

  auto it = rsvps_.find(peer);
  // The caps apply to new reservations only; a holder can renew even when the table is full.
  if (it == rsvps_.end()) {
    if (rsvps_.size() >= limits_.max_reservations) return ReserveVerdict::kTooMany;
    if (!ip.empty()) {
      size_t same_ip = std::count_if(rsvps_.begin(), rsvps_.end(), [&](const auto& kv) { return kv.second.ip == ip; });
      if (same_ip >= limits_.max_reservations_per_ip) return ReserveVerdict::kTooManyForIp;
    }
    it = rsvps_.emplace(peer, Rsvp{ip, 0}).first;
  }
  it->second.ip = ip;
  it->second.expire = now + limits_.reservation_ttl.count();
  *expire = it->second.expire;
  return ReserveVerdict::kOk;
}

bool ReservationTable::Has(const PeerId& peer, int64_t now) const {
  auto it = rsvps_.find(peer);
  // The expiry second itself no longer counts: a reservation with expire 500 is gone at 500.
  return it != rsvps_.end() && it->second.expire > now;
}

std::optional<int64_t> ReservationTable::Expiry(const PeerId& peer) const {
  auto it = rsvps_.find(peer);
  if (it == rsvps_.end()) return std::nullopt;
  return it->second.expire;
}

void ReservationTable::Remove(const PeerId& peer) { rsvps_.erase(peer); }

bool ReservationTable::AcquireCircuit(const PeerId& src, const PeerId& dst) {
  if (circuits_ >= limits_.max_circuits) return false;
  if (per_peer_circuits_[src] >= limits_.max_circuits_per_peer ||
      per_peer_circuits_[dst] >= limits_.max_circuits_per_peer) {
    // The lookups above create zero entries for unknown peers; they are removed so that refusals
    // do not grow the map.
    if (per_peer_circuits_[src] == 0) per_peer_circuits_.erase(src);
    if (per_peer_circuits_[dst] == 0) per_peer_circuits_.erase(dst);
    return false;
  }
  ++circuits_;
  ++per_peer_circuits_[src];
  ++per_peer_circuits_[dst];
  return true;
}

void ReservationTable::ReleaseCircuit(const PeerId& src, const PeerId& dst) {
  if (circuits_ > 0) --circuits_;
  for (const PeerId* p : {&src, &dst}) {
    auto it = per_peer_circuits_.find(*p);
    if (it != per_peer_circuits_.end() && --it->second == 0) per_peer_circuits_.erase(it);
  }
}

}  // namespace emberlane::p2p::relay
