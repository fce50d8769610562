// The relay's resource accounting, free of I/O and of the clock (callers
// pass "now" in Unix seconds): reservations with expiry, per-IP and total
// reservation caps, a per-peer cap on reservation requests (floods), and
// circuit slots in total and per peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::p2p::relay {

struct RelayLimits {
  std::chrono::seconds reservation_ttl{3600};
  size_t max_reservations = 128;
  size_t max_reservations_per_ip = 8;
  // Reservation requests (new or renewal) one peer may make per minute.
  size_t max_reserve_requests_per_peer = 10;
  size_t max_circuits = 16;           // relayed connections at once
  size_t max_circuits_per_peer = 4;   // counted on each end
  // Per circuit; zero means no limit. A relay with both at zero announces
  // no limit at all, so its circuits are ordinary (unlimited) connections.
  uint64_t circuit_data = 128 * 1024;  // bytes in each direction
  std::chrono::seconds circuit_duration{120};
  size_t buffer_size = 16 * 1024;  // per direction of a circuit
};

enum class ReserveVerdict { kOk, kTooMany, kTooManyForIp, kFlood };

class ReservationTable {
 public:
  explicit ReservationTable(const RelayLimits& limits) : limits_(limits) {}

  // Makes or renews the peer's reservation; on kOk *expire is its new
  // expiry. ip may be empty (no per-IP accounting).
  ReserveVerdict Reserve(const PeerId& peer, const std::string& ip, int64_t now, int64_t* expire);
  bool Has(const PeerId& peer, int64_t now) const;
  std::optional<int64_t> Expiry(const PeerId& peer) const;
  void Remove(const PeerId& peer);
  // Drops expired reservations and those for which keep returns false
  // (the relay passes "still connected").
  template <class Keep>
  void Sweep(int64_t now, Keep keep) {
    for (auto it = rsvps_.begin(); it != rsvps_.end();) {
      if (it->second.expire <= now || !keep(it->first)) it = rsvps_.erase(it);
      else ++it;
    }
  }
  size_t size() const { return rsvps_.size(); }

  // Takes a circuit slot for src -> dst; false at a limit.
  bool AcquireCircuit(const PeerId& src, const PeerId& dst);
  void ReleaseCircuit(const PeerId& src, const PeerId& dst);
  size_t circuits() const { return circuits_; }

 private:
  struct Rsvp {
    std::string ip;
    int64_t expire = 0;
  };
  const RelayLimits limits_;
  std::map<PeerId, Rsvp> rsvps_;
  std::map<PeerId, std::vector<int64_t>> requests_;  // request times in the last minute
  std::map<PeerId, size_t> per_peer_circuits_;
  size_t circuits_ = 0;
};

}  // namespace emberlane::p2p::relay
