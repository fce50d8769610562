// The network's relay node, run inside the coordinator: a libp2p host with
// its own long-lived key, listening on a configurable TCP port. Its address
// info is the "relay" of every join answer and directory.
//
// The host runs the circuit relay v2 hop service for members only (the
// admission check asks the store), without per-circuit data or time limits:
// members' traffic runs over it. Its reservations carry no Limit, so members
// treat circuits through it as ordinary connections.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "common/asio.h"
#include "common/error.h"

namespace emberlane::p2p {
class Host;
namespace relay {
class Server;
}  // namespace relay
}  // namespace emberlane::p2p

namespace emberlane::coordinator {

class StoreThread;

class EmbeddedRelay {
 public:
  // Loads the key at key_path, or creates a new Ed25519 key there (mode
  // 0600); listens on 0.0.0.0:port (0 picks a free port). public_host,
  // when not empty, is advertised first as /dns/HOST/tcp/PORT (or /ip4,
  // /ip6 for an address): the name members reach the coordinator by.
  // members answers the admission check; without it (tests) every peer
  // is served. Connections are spread over loops (empty: ex alone).
  static Result<std::unique_ptr<EmbeddedRelay>> Start(asio::any_io_executor ex, const std::string& key_path,
                                                      uint16_t port, const std::string& public_host,
                                                      std::shared_ptr<StoreThread> members = nullptr,
                                                      std::vector<asio::any_io_executor> loops = {});
  ~EmbeddedRelay();

  // The relay's peer ID and its addresses, each ending in /p2p/ID.
  // Safe from any thread.
  api::AddrInfo Info() const;
  // A peer that is no member any more: its reservation goes, its circuits
  // close, and the admission check refuses it from now on.
  void Evict(const std::string& peer_id);
  void Close();

 private:
  EmbeddedRelay() = default;
  std::shared_ptr<p2p::Host> host_;
  std::shared_ptr<p2p::relay::Server> hop_;
  std::string public_host_;
};

}  // namespace emberlane::coordinator
