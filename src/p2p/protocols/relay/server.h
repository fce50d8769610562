// The hop side of circuit relay v2, attached to a Host: reservations with
// expiry and signed vouchers, circuit admission, STOP towards the target and
// the spliced data path, all under RelayLimits. Reservations and connects
// that arrive over a relayed connection are refused.
//
// Files: server.cpp (hop stream dispatch), reserve.cpp (RESERVE),
// connect.cpp (CONNECT and the circuit), stop.cpp (STOP, both roles),
// limits.cpp (accounting), splice.cpp (data path).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "common/asio.h"
#include "p2p/host/host.h"
#include "p2p/protocols/relay/limits.h"
#include "p2p/protocols/relay/circuit.h"

// The wire messages stay out of this header: its users need none of them.
namespace emberlane::p2p::pb {
class HopMessage;
enum Status : int;
}  // namespace emberlane::p2p::pb

namespace emberlane::p2p::relay {

struct ServerConfig {
  RelayLimits limits;
  // Optional admission checks for RESERVE (the reserving peer) and CONNECT
  // (the initiator); a peer must pass every check that is set. The
  // asynchronous form suits checks that must not block a runtime thread
  // (a database lookup).
  std::function<bool(const PeerId&)> admit;
  std::function<awaitable<bool>(PeerId)> admit_async;
  // Time budget for reading a request and for the STOP exchange.
  std::chrono::seconds request_timeout{10};
  // How long an answered hop stream waits for the peer's end of stream, so
  // that a reset does not overtake the answer, before it is released.
  std::chrono::milliseconds end_grace{2000};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Registers the hop handler on host. The server lives while the host
  // holds its handler or someone holds the returned pointer.
  static std::shared_ptr<Server> Attach(std::shared_ptr<Host> host, ServerConfig cfg);
  // Removes the hop handler; running circuits end on their own.
  void Detach();
  // Drops the peer's reservation and closes its connections, which ends
  // every circuit it is an end of. The peer is refused from then on only
  // if the admission checks refuse it.
  void Evict(const PeerId& peer);

  size_t NumReservations();
  size_t NumCircuits() const;
  // The peer's reservation expiry in Unix seconds, if it holds one.
  std::optional<int64_t> ReservationExpiry(const PeerId& peer) const;
  const ServerConfig& config() const { return cfg_; }

 private:
  Server(std::shared_ptr<Host> host, ServerConfig cfg);
  awaitable<void> ServeHop(StreamPtr s);
  awaitable<bool> Admit(const PeerId& peer);
  awaitable<void> HandleReserve(StreamPtr s);                        // reserve.cpp
  awaitable<void> HandleConnect(StreamPtr s, pb::HopMessage req);    // connect.cpp
  std::optional<CircuitLimit> AnnouncedLimit() const;
  static int64_t Now();

  std::weak_ptr<Host> host_;
  ServerConfig cfg_;
  mutable std::mutex mu_;
  ReservationTable table_;  // guarded by mu_
};

// Sends a STATUS answer on a hop stream.
awaitable<void> SendHopStatus(net::Conn& s, pb::Status status);
// Half-closes s, waits up to grace for the peer to finish, then releases it.
awaitable<void> EndStream(StreamPtr s, std::chrono::milliseconds grace);
// SendHopStatus, then EndStream.
awaitable<void> RefuseHop(StreamPtr s, pb::Status status, std::chrono::milliseconds grace);

// The relay's side of STOP: asks target to accept a circuit from src.
// On success the returned stream carries the target's side of the circuit.
awaitable<Result<StreamPtr>> OpenStop(std::shared_ptr<Host> host, PeerId target, PeerId src,
                                      std::optional<CircuitLimit> limit, std::chrono::seconds timeout);

}  // namespace emberlane::p2p::relay
