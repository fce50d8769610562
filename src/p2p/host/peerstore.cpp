/*
 * Keeps a mutex-guarded map from peer ID to what is known of that peer. Setters that may create a
 * record go through EntryFor, which refreshes its recency stamp and makes room before inserting.
 * Lookups, UpdateTTL and ClearAddrs leave the stamp alone, so reading a peer does not shield it
 * from eviction. CollectLocked drops expired addresses, then unconnected peers left with none.
 * Both helpers need mu_ already held, and since the mutex is not recursive they must not lock it
 * themselves.
 */
#include "p2p/host/peerstore.h"

#include <algorithm>

namespace emberlane::p2p {

namespace {
// Expired entries are swept at most this often when new peers come in.
constexpr std::chrono::seconds kCollectInterval{30};
}  // namespace

Peerstore::Entry& Peerstore::EntryFor(const PeerId& p, Clock::time_point now) {
  auto it = peers_.find(p);
  if (it != peers_.end()) {
    it->second.touched = now;
    return it->second;
  }
  // The sweep runs before the insert because a new entry has no addresses yet and would be erased
  // by it. A full store sweeps at once, whatever the interval, so expired peers go before live
  // ones.
  if (peers_.size() >= limits_.max_peers || now - last_collect_ >= kCollectInterval) CollectLocked(now);
  while (peers_.size() >= limits_.max_peers) {
    // Full of live entries: the unconnected peer seen least recently goes.
    auto victim = peers_.end();
    for (auto i = peers_.begin(); i != peers_.end(); ++i) {
      if (i->second.connected) continue;
      if (victim == peers_.end() || i->second.touched < victim->second.touched) victim = i;
    }
    if (victim == peers_.end()) break;  // every peer is connected: the connection limits bound them
    peers_.erase(victim);
  }
  // The map keeps references valid across rehashing, so callers may use the result until they
  // release mu_; after that another thread may erase the entry.
  auto& e = peers_[p];
  e.touched = now;
  return e;
}

void Peerstore::AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Clock::duration ttl) {
  const auto now = Clock::now();
  const auto expiry = now + ttl;
  std::lock_guard<std::mutex> lock(mu_);
  auto& e = EntryFor(p, now);
  for (const auto& a : addrs) {
    // Keys are stored without the peer ID, so the same address given with and without it shares
    // one slot.
    Multiaddr bare = a.GetPeerId() ? a.WithoutPeerId() : a;
    if (bare.empty()) continue;
    auto [it, fresh] = e.addrs.try_emplace(std::move(bare), expiry);
    if (!fresh) {
      if (it->second < expiry) it->second = expiry;
      continue;
    }
    // Each pass inserts at most one address, so one erase restores the cap: with a cap of 32, the
    // 33rd address brings the map back to 32.
    if (e.addrs.size() <= limits_.max_addrs_per_peer) continue;
    // Over the cap: drop the address that expires first (the new one when
    // all live as long as it does).
    auto victim = it;
    for (auto i = e.addrs.begin(); i != e.addrs.end(); ++i)
      if (i->second < victim->second) victim = i;
    e.addrs.erase(victim);
  }
}

void Peerstore::UpdateTTL(const PeerId& p, Clock::duration ttl) {
  auto expiry = Clock::now() + ttl;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  // Unlike AddAddrs this can shorten a lifetime, and it also revives expired addresses that no
  // sweep has removed yet.
  for (auto& [a, t] : it->second.addrs) t = expiry;
}

std::vector<Multiaddr> Peerstore::Addrs(const PeerId& p) const {
  auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Multiaddr> out;
  auto it = peers_.find(p);
  if (it == peers_.end()) return out;
  for (const auto& [a, t] : it->second.addrs)
    if (t > now) out.push_back(a);
  return out;
}

void Peerstore::ClearAddrs(const PeerId& p) {
  std::lock_guard<std::mutex> lock(mu_);
  // The key, protocols and agent stay until a sweep finds the peer unconnected and still without
  // addresses.
  if (auto it = peers_.find(p); it != peers_.end()) it->second.addrs.clear();
}

void Peerstore::SetPublicKey(const PeerId& p, const crypto::PublicKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  EntryFor(p, Clock::now()).key = key;
}

std::optional<crypto::PublicKey> Peerstore::PublicKey(const PeerId& p) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  return it->second.key;
}

void Peerstore::SetProtocols(const PeerId& p, std::vector<std::string> protocols) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& e = EntryFor(p, Clock::now());
  e.protocols.clear();
  for (auto& proto : protocols) {
    // The cap counts what the set holds, so duplicates and overlong IDs use up no slot.
    if (e.protocols.size() >= limits_.max_protocols_per_peer) break;
    if (proto.size() <= limits_.max_text) e.protocols.insert(std::move(proto));
  }
}

std::vector<std::string> Peerstore::Protocols(const PeerId& p) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return {};
  return {it->second.protocols.begin(), it->second.protocols.end()};
}

bool Peerstore::SupportsProtocol(const PeerId& p, const std::string& protocol) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(p);
  return it != peers_.end() && it->second.protocols.count(protocol) > 0;
}

void Peerstore::SetAgentVersion(const PeerId& p, std::string agent) {
  if (agent.size() > limits_.max_text) agent.resize(limits_.max_text);
  std::lock_guard<std::mutex> lock(mu_);
  EntryFor(p, Clock::now()).agent = std::move(agent);
}

std::string Peerstore::AgentVersion(const PeerId& p) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() ? std::string() : it->second.agent;
}

void Peerstore::SetConnected(const PeerId& p, bool connected) {
  std::lock_guard<std::mutex> lock(mu_);
  if (connected) {
    EntryFor(p, Clock::now()).connected = true;
  } else if (auto it = peers_.find(p); it != peers_.end()) {
    it->second.connected = false;
    // Recency counts from the disconnect, so a long-connected peer is not the first to be evicted
    // once it leaves.
    it->second.touched = Clock::now();
  }
}

std::vector<PeerId> Peerstore::Peers() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [p, e] : peers_) out.push_back(p);
  return out;
}

size_t Peerstore::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peers_.size();
}

void Peerstore::GarbageCollect() {
  std::lock_guard<std::mutex> lock(mu_);
  CollectLocked(Clock::now());
}

void Peerstore::CollectLocked(Clock::time_point now) {
  last_collect_ = now;
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& addrs = it->second.addrs;
    // An address whose expiry equals now is already gone, matching the strict comparison in Addrs.
    for (auto a = addrs.begin(); a != addrs.end();) a = a->second <= now ? addrs.erase(a) : std::next(a);
    it = addrs.empty() && !it->second.connected ? peers_.erase(it) : std::next(it);
  }
}

}  // namespace emberlane::p2p
