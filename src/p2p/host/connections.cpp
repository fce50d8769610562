// The host's table of connections: what callers see of it, the choice of
// a connection to a peer, removal when a connection closes, the connection
// manager's trimming, and the receive-memory budgets of connections and peers.
#include <algorithm>

#include "p2p/host/host.h"
#include "p2p/yamux/muxed.h"

namespace emberlane::p2p {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Copies the stored facts and takes num_streams from the multiplexer at the time of the call, so
// the count kept in info_ itself is not the one to read.
ConnInfo Connection::info() const {
  ConnInfo i = info_;
  i.num_streams = mux_ ? mux_->NumStreams() : 0;
  return i;
}

// Closes the multiplexer and leaves conns_ alone: the entry stays listed until RemoveConnection
// runs for its id, which is why BestConn and ConnsToPeer test closed().
void Connection::Close() {
  if (mux_) mux_->Close();
}

std::shared_ptr<yamux::MemoryBudget> Host::ConnMemory(const PeerId& peer) {
  std::shared_ptr<yamux::MemoryBudget> pm;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The map holds weak pointers, so a peer's budget lives only while something else, such as a
    // connection's budget, shares it. Connections of one peer that overlap in time draw on the
    // same allowance.
    auto& slot = peer_memory_[peer];
    pm = slot.lock();
    if (!pm) {
      pm = std::make_shared<yamux::MemoryBudget>(cfg_.limits.max_peer_memory, memory_);
      slot = pm;
      // Peers without connections keep no budget.
      if (peer_memory_.size() > 2 * cfg_.limits.max_connections) {
        // pm is still held here, so the slot just filled cannot expire and be swept away. With the
        // default of 1024 connections, the sweep starts once the map passes 2048 entries.
        for (auto it = peer_memory_.begin(); it != peer_memory_.end();)
          it = it->second.expired() ? peer_memory_.erase(it) : std::next(it);
      }
    }
  }
  return std::make_shared<yamux::MemoryBudget>(cfg_.limits.max_conn_memory, std::move(pm));
}

size_t Host::ReceiveMemory(const PeerId& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  // find, unlike operator[], adds no slot for an unknown peer.
  auto it = peer_memory_.find(peer);
  if (it == peer_memory_.end()) return 0;
  auto pm = it->second.lock();
  return pm ? pm->used() : 0;
}

std::vector<ConnInfo> Host::ConnsToPeer(const PeerId& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConnInfo> out;
  for (const auto& [id, c] : conns_)
    if (c->info_.remote_peer == peer && !c->mux_->closed()) out.push_back(c->info());
  return out;
}

std::vector<ConnInfo> Host::Conns() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConnInfo> out;
  for (const auto& [id, c] : conns_) out.push_back(c->info());
  return out;
}

bool Host::IsConnected(const PeerId& peer) const { return BestConn(peer, true) != nullptr; }

void Host::ClosePeer(const PeerId& peer) {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, c] : conns_)
      if (c->info_.remote_peer == peer) victims.push_back(c);
  }
  // Closed after the lock is released, since RemoveConnection takes mu_ too and the mutex is not
  // recursive.
  for (auto& v : victims) v->Close();
}

// Null means no open connection qualifies. NewStream asks with allow_limited false and then true,
// to tell a peer reached only over a limited connection from one it must dial.
std::shared_ptr<Connection> Host::BestConn(const PeerId& peer, bool allow_limited) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Connection> best;
  for (const auto& [id, c] : conns_) {
    if (c->info_.remote_peer != peer || c->mux_->closed()) continue;
    if (c->info_.limited && !allow_limited) continue;
    // Prefer unlimited connections, then the newest.
    if (!best || (best->info_.limited && !c->info_.limited) ||
        (best->info_.limited == c->info_.limited && c->info_.opened > best->info_.opened)) {
      best = c;
    }
  }
  return best;
}

void Host::RemoveConnection(uint64_t id) {
  PeerId peer;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(id);
    // An unknown id is normal: Host::Close empties conns_ before it closes the connections.
    if (it == conns_.end()) return;
    peer = it->second->info_.remote_peer;
    conns_.erase(it);
    last = std::none_of(conns_.begin(), conns_.end(), [&](const auto& kv) { return kv.second->info_.remote_peer == peer; });
  }
  if (last) {
    peerstore_.UpdateTTL(peer, kRecentlyConnectedAddrTTL);
    peerstore_.SetConnected(peer, false);
  }
}

void Host::TrimConnections() {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conns_.size() <= cfg_.conn_high_water) return;
    auto now = Clock::now();
    std::vector<std::shared_ptr<Connection>> candidates;
    for (const auto& [id, c] : conns_)
      if (now - c->info_.opened >= cfg_.conn_grace) candidates.push_back(c);
    // Idle connections go first, then the oldest.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      size_t sa = a->mux_->NumStreams(), sb = b->mux_->NumStreams();
      if (sa != sb) return sa < sb;
      return a->info_.opened < b->info_.opened;
    });
    // With the default marks and 200 connections, 40 are to go. Connections within their grace
    // period count towards the excess but are no candidates, so fewer may be closed.
    size_t excess = conns_.size() - cfg_.conn_low_water;
    for (size_t i = 0; i < candidates.size() && i < excess; ++i) victims.push_back(candidates[i]);
  }
  for (auto& v : victims) v->Close();
}

}  // namespace emberlane::p2p
