// TCP listen and dial for the host. Listeners and outgoing dials set
// SO_REUSEADDR and SO_REUSEPORT so that a dial can leave from the listen
// port, which is what lets a simultaneous open punch through a NAT.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "common/asio.h"
#include "common/error.h"
#include "p2p/transport/transport.h"

namespace emberlane::p2p::transport {

// Binds and listens on ep with address reuse.
Result<tcp::acceptor> Listen(const asio::any_io_executor& ex, const tcp::endpoint& ep, int backlog = 1024);

// Connects to ep within timeout. With local set, the socket is bound to it
// first (address reuse on), so the dial leaves from that address and port.
awaitable<Result<tcp::socket>> Dial(const tcp::endpoint& ep, std::chrono::milliseconds timeout,
                                    std::optional<tcp::endpoint> local = std::nullopt);

// Sets the options every connection gets (no Nagle delay, keep-alive).
void TuneSocket(tcp::socket& s);

// Dials /ip4 and /ip6 .../tcp addresses.
class TcpTransport final : public Transport {
 public:
  // The local endpoint a dial to remote should leave from (the host's listen
  // port), or nullopt for any.
  using SourceFor = std::function<std::optional<tcp::endpoint>(const tcp::endpoint& remote)>;
  explicit TcpTransport(SourceFor source = nullptr) : source_(std::move(source)) {}

  bool CanDial(const Multiaddr& addr) const override;
  // A dial from the listen port that fails (an identical 4-tuple exists)
  // is retried from any port.
  awaitable<Result<Dialed>> Dial(DialRequest req) override;

 private:
  SourceFor source_;
};

}  // namespace emberlane::p2p::transport
