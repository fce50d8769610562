// The relay client mounted on a host, with static relays (auto-relay):
// answers STOP, lets the host dial circuit addresses, and keeps a
// reservation on every static relay: reserve on start, renew at half the
// remaining time, reserve again as soon as the relay connection comes back
// after it was lost. The host advertises the circuit addresses of the
// reservations it holds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/tasks.h"
#include "p2p/host/host.h"
#include "p2p/protocols/relay/client.h"

namespace emberlane::p2p::relay {

struct RelayClientConfig {
  std::vector<PeerInfo> static_relays;
  std::chrono::milliseconds retry_interval{5000};  // after a failed reservation
  std::chrono::milliseconds check_interval{1000};  // how often the relay connection is checked
  // Called for every new reservation (not for renewals), from a runtime thread.
  std::function<void(const ReservationInfo&)> on_reserved;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  static std::shared_ptr<RelayClient> Enable(std::shared_ptr<Host> host, RelayClientConfig cfg);
  ~RelayClient();
  // Stops keeping reservations (the loops end) and answering STOP.
  void Close();

  // Circuit addresses of the reservations held now (without /p2p/SELF).
  std::vector<Multiaddr> CircuitAddrs() const;
  std::optional<ReservationInfo> ReservationOn(const PeerId& relay) const;
  // How many reservations were made on the relay so far (renewals included).
  size_t ReserveCount(const PeerId& relay) const;

  // Whether the relay is one of the static relays this client keeps a
  // reservation on.
  bool Keeps(const PeerId& relay) const;
  // The keeper's requests to the relay so far, and how the latest ended.
  struct Outcome {
    size_t attempts = 0;
    std::optional<ReservationInfo> reservation;  // held now
    std::optional<Error> error;                  // the latest attempt failed with it
  };
  Outcome LastOutcome(const PeerId& relay) const;

 private:
  RelayClient(std::shared_ptr<Host> host, RelayClientConfig cfg) : host_(host), cfg_(std::move(cfg)) {}
  awaitable<void> Keep(PeerInfo relay);
  awaitable<bool> Sleep(std::chrono::steady_clock::duration d);
  void Set(const PeerId& relay, std::optional<ReservationInfo> r);

  std::weak_ptr<Host> host_;
  RelayClientConfig cfg_;
  // The reservation loops run as tasks of the host, so that closing the
  // host ends them too.
  std::vector<TaskGroup::Ticket> tickets_;  // guarded by mu_
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::map<PeerId, ReservationInfo> current_;
  std::map<PeerId, size_t> counts_;
  std::map<PeerId, size_t> attempts_;
  std::map<PeerId, Error> failures_;
};

}  // namespace emberlane::p2p::relay
