#include "p2p/host/peerstore.h"

namespace emberlane::p2p {

void Peerstore::AddAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, Clock::duration ttl) {
  auto expiry = Clock::now() + ttl;
  std::lock_guard<std::mutex> lock(mu_);
  auto& e = peers_[p];
  for (const auto& a : addrs) {
    Multiaddr bare = a.GetPeerId() ? a.WithoutPeerId() : a;
    if (bare.empty()) continue;
    auto& t = e.addrs[bare];
    if (t < expiry) t = expiry;
  }
}

void Peerstore::UpdateTTL(const PeerId& p, Clock::duration ttl) {
  auto expiry = Clock::now() + ttl;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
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
  if (auto it = peers_.find(p); it != peers_.end()) it->second.addrs.clear();
}

void Peerstore::SetPublicKey(const PeerId& p, const crypto::PublicKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  peers_[p].key = key;
}

std::optional<crypto::PublicKey> Peerstore::PublicKey(const PeerId& p) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(p);
  if (it == peers_.end()) return std::nullopt;
  return it->second.key;
}

void Peerstore::SetProtocols(const PeerId& p, std::vector<std::string> protocols) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& e = peers_[p];
  e.protocols.clear();
  e.protocols.insert(protocols.begin(), protocols.end());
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
  std::lock_guard<std::mutex> lock(mu_);
  peers_[p].agent = std::move(agent);
}

std::string Peerstore::AgentVersion(const PeerId& p) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() ? std::string() : it->second.agent;
}

std::vector<PeerId> Peerstore::Peers() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<PeerId> out;
  out.reserve(peers_.size());
  for (const auto& [p, e] : peers_) out.push_back(p);
  return out;
}

void Peerstore::GarbageCollect() {
  auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = peers_.begin(); it != peers_.end();) {
    auto& addrs = it->second.addrs;
    for (auto a = addrs.begin(); a != addrs.end();) a = a->second <= now ? addrs.erase(a) : std::next(a);
    it = addrs.empty() && it->second.protocols.empty() ? peers_.erase(it) : std::next(it);
  }
}

}  // namespace emberlane::p2p
