// What the host knows about other peers: addresses with lifetimes, public
// keys, supported protocols and agent versions. Thread-safe.
//
// Bounded against peers that claim too much: a peer keeps at most
// max_addrs_per_peer addresses (the ones that live longest), and at most
// max_peers peers are remembered. Peers the host is connected to are
// marked as such and never forgotten; the others go when their addresses
// expire, or, when the store is full, the one seen least recently goes
// first.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"

namespace emberlane::p2p {

// Common address lifetimes.
inline constexpr std::chrono::seconds kTempAddrTTL{120};
inline constexpr std::chrono::seconds kRecentlyConnectedAddrTTL{15 * 60};
inline constexpr std::chrono::seconds kConnectedAddrTTL{365LL * 24 * 3600};

struct PeerstoreLimits {
  size_t max_addrs_per_peer = 32;
  size_t max_peers = 512;
  size_t max_protocols_per_peer = 128;
  size_t max_text = 256;  // bytes of an agent version or protocol ID
};

class Peerstore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Peerstore(PeerstoreLimits limits = {}) : limits_(limits) {}

  // Adds addresses (a trailing /p2p/ component is dropped); an address
  // already known keeps the later of the two expiries. Beyond the cap the
  // addresses that expire first are dropped.
  void AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Clock::duration ttl);
  // Replaces the lifetime of every known address of p.
  void UpdateTTL(const PeerId& p, Clock::duration ttl);
  std::vector<Multiaddr> Addrs(const PeerId& p) const;
  void ClearAddrs(const PeerId& p);

  void SetPublicKey(const PeerId& p, const crypto::PublicKey& key);
  std::optional<crypto::PublicKey> PublicKey(const PeerId& p) const;

  // Keeps up to max_protocols_per_peer protocol IDs of a sane length.
  void SetProtocols(const PeerId& p, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& p) const;
  bool SupportsProtocol(const PeerId& p, const std::string& protocol) const;

  void SetAgentVersion(const PeerId& p, std::string agent);
  std::string AgentVersion(const PeerId& p) const;

  // The host marks the peers it holds connections to; they are kept
  // whatever their addresses' lifetimes.
  void SetConnected(const PeerId& p, bool connected);

  std::vector<PeerId> Peers() const;
  size_t Size() const;
  // Forgets unconnected peers with no live address.
  void GarbageCollect();

 private:
  struct Entry {
    std::map<Multiaddr, Clock::time_point> addrs;
    std::optional<crypto::PublicKey> key;
    std::set<std::string> protocols;
    std::string agent;
    Clock::time_point touched;
    bool connected = false;
  };
  // The entry of p, made (and room made for it) when missing. mu_ held.
  Entry& EntryFor(const PeerId& p, Clock::time_point now);
  void CollectLocked(Clock::time_point now);

  const PeerstoreLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<PeerId, Entry> peers_;
  Clock::time_point last_collect_{};
};

}  // namespace emberlane::p2p
