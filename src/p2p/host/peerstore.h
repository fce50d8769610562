// What the host knows about other peers: addresses with lifetimes, public
// keys, supported protocols and agent versions. Thread-safe.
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

class Peerstore {
 public:
  using Clock = std::chrono::steady_clock;

  // Adds addresses (a trailing /p2p/ component is dropped); an address
  // already known keeps the later of the two expiries.
  void AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Clock::duration ttl);
  // Replaces the lifetime of every known address of p.
  void UpdateTTL(const PeerId& p, Clock::duration ttl);
  std::vector<Multiaddr> Addrs(const PeerId& p) const;
  void ClearAddrs(const PeerId& p);

  void SetPublicKey(const PeerId& p, const crypto::PublicKey& key);
  std::optional<crypto::PublicKey> PublicKey(const PeerId& p) const;

  void SetProtocols(const PeerId& p, std::vector<std::string> protocols);
  std::vector<std::string> Protocols(const PeerId& p) const;
  bool SupportsProtocol(const PeerId& p, const std::string& protocol) const;

  void SetAgentVersion(const PeerId& p, std::string agent);
  std::string AgentVersion(const PeerId& p) const;

  std::vector<PeerId> Peers() const;
  // Forgets peers with no live address and no connection record.
  void GarbageCollect();

 private:
  struct Entry {
    std::map<Multiaddr, Clock::time_point> addrs;
    std::optional<crypto::PublicKey> key;
    std::set<std::string> protocols;
    std::string agent;
  };
  mutable std::mutex mu_;
  std::unordered_map<PeerId, Entry> peers_;
};

}  // namespace emberlane::p2p
