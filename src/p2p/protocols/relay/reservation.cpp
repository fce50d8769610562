/*
 * Keeps a reservation alive on each configured relay. Enable installs the STOP handler and circuit
 * dialer on the host and spawns one Keep loop per relay; each loop reserves, publishes through
 * Set, and waits for renewal or a lost connection. The query methods read the maps the loops fill,
 * shared under mu_. Close ends the loops and takes the hooks off the host.
 */
#include "p2p/protocols/relay/reservation.h"

#include "common/tasks.h"

#include <algorithm>

namespace emberlane::p2p::relay {

using Clock = std::chrono::steady_clock;

std::shared_ptr<RelayClient> RelayClient::Enable(std::shared_ptr<Host> host, RelayClientConfig cfg) {
  std::shared_ptr<RelayClient> c(new RelayClient(host, std::move(cfg)));
  // The host stores both callbacks, so a strong pointer in them would make the host keep itself
  // alive.
  std::weak_ptr<Host> weak = host;
  host->SetStreamHandler(kStopProtocol, [weak](StreamPtr s) -> awaitable<void> {
    if (auto h = weak.lock()) co_await ServeStop(h, std::move(s));
  });
  host->SetCircuitDialer([weak](PeerId peer, Multiaddr addr, Clock::time_point deadline)
                             -> awaitable<Result<std::shared_ptr<Connection>>> {
    auto h = weak.lock();
    if (!h) co_return Fail("host closed", ErrorKind::kCancelled);
    co_return co_await DialCircuit(h, std::move(peer), std::move(addr), deadline);
  });
  std::lock_guard<std::mutex> lock(c->mu_);
  for (const auto& r : c->cfg_.static_relays)
    c->tickets_.push_back(host->tasks().Spawn(asio::make_strand(host->executor()), "relay reservation", c->Keep(r)));
  return c;
}

// The reservation loops hold the client, so it goes only once none runs;
// what it installed on the host (STOP, circuit dialling) stays with the
// host unless Close removes it.
RelayClient::~RelayClient() = default;

void RelayClient::Close() {
  // Only the first call does the work. The flag is set before the tickets are cancelled, so a loop
  // that wakes up sees it and stops.
  if (closed_.exchange(true)) return;
  std::vector<TaskGroup::Ticket> tickets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The tickets are moved out so that Cancel runs without mu_, which the loops take as well.
    tickets.swap(tickets_);
  }
  for (auto& t : tickets) t.Cancel();
  if (auto h = host_.lock()) {
    h->RemoveStreamHandler(kStopProtocol);
    h->SetCircuitDialer(nullptr);
  }
}

std::vector<Multiaddr> RelayClient::CircuitAddrs() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Multiaddr> out;
  for (const auto& [id, r] : current_)
    for (const auto& a : r.circuit_addrs)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::optional<ReservationInfo> RelayClient::ReservationOn(const PeerId& relay) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = current_.find(relay);
  if (it == current_.end()) return std::nullopt;
  return it->second;
}

// Tells whether the relay is configured, not whether a reservation on it is held now.
bool RelayClient::Keeps(const PeerId& relay) const {
  for (const auto& r : cfg_.static_relays)
    if (r.id == relay) return true;
  return false;
}

// Reads all three maps under one lock so the parts match. After a lost connection both reservation
// and error can be empty until the next attempt ends.
RelayClient::Outcome RelayClient::LastOutcome(const PeerId& relay) const {
  std::lock_guard<std::mutex> lock(mu_);
  Outcome o;
  if (auto it = attempts_.find(relay); it != attempts_.end()) o.attempts = it->second;
  if (auto it = current_.find(relay); it != current_.end()) o.reservation = it->second;
  if (auto it = failures_.find(relay); it != failures_.end()) o.error = it->second;
  return o;
}

// Counts successful reservations, renewals included; LastOutcome's attempts count failures too.
size_t RelayClient::ReserveCount(const PeerId& relay) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = counts_.find(relay);
  return it == counts_.end() ? 0 : it->second;
}

// Stores a reservation, or drops it when r is empty, then gives the host the full new address
// list. The lock is released first because CircuitAddrs takes mu_ itself.
void RelayClient::Set(const PeerId& relay, std::optional<ReservationInfo> r) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (r) {
      current_[relay] = std::move(*r);
      ++counts_[relay];
    } else if (current_.erase(relay) == 0) {
      return;  // nothing changed
    }
  }
  if (auto h = host_.lock()) h->SetExtraAddrs(CircuitAddrs());
}

// Returns false when the wait was cancelled or the client closed, which tells the loop to end.
awaitable<bool> RelayClient::Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  co_return !ec && !closed_;
}

awaitable<void> RelayClient::Keep(PeerInfo relay) {
  auto self = shared_from_this();
  bool have = false;
  while (!closed_) {
    auto host = host_.lock();
    if (!host) co_return;
    auto r = co_await Reserve(host, relay);
    // A reservation that completes after Close is neither recorded nor published.
    if (closed_) co_return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++attempts_[relay.id];
      if (r) {
        failures_.erase(relay.id);
      } else {
        failures_.insert_or_assign(relay.id, r.error());
      }
    }
    if (!r) {
      Set(relay.id, std::nullopt);
      have = false;
      if (!co_await Sleep(cfg_.retry_interval)) co_return;
      continue;
    }
    auto remaining = r->expire - std::chrono::system_clock::now();
    // Renews at half the remaining time: 3600 s left means after 1800 s. The one-second floor
    // keeps a short or past expiry from causing a busy loop.
    auto renew_in = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(remaining / 2),
                                              std::chrono::seconds(1));
    bool fresh = !have;
    // Copied because Set takes the original. The callback runs after Set, once the host has the
    // new addresses, and only for a first or regained reservation, not a renewal.
    ReservationInfo info = *r;
    Set(relay.id, std::move(*r));
    have = true;
    if (fresh && cfg_.on_reserved) cfg_.on_reserved(info);
    // Dropped so that the long wait below does not keep the host alive.
    host.reset();

    // Wait for the renewal time; a lost relay connection ends the
    // reservation at once (the relay forgets it too).
    auto renew_at = Clock::now() + renew_in;
    while (Clock::now() < renew_at) {
      // Sleeps in short steps to notice a lost connection; the last step is cut to end at the
      // renewal time.
      auto step = std::min<Clock::duration>(cfg_.check_interval, renew_at - Clock::now());
      if (!co_await Sleep(step)) co_return;
      auto h = host_.lock();
      if (!h) co_return;
      bool connected = false;
      for (const auto& ci : h->ConnsToPeer(relay.id))
        if (!ci.limited) connected = true;
      if (!connected) {
        Set(relay.id, std::nullopt);
        have = false;
        // Goes straight back to Reserve, which reconnects, without waiting for retry_interval.
        break;
      }
    }
  }
}

}  // namespace emberlane::p2p::relay
