/*
 * Starts the host's traversal services and hands them back as one bundle to be closed together; a
 * relay reservation is a separate blocking call that runs a coroutine on the host's executor.
 */
#include "client/node/relay_client.h"

#include "client/node/node.h"
#include "common/runtime.h"
#include "p2p/protocols/autonat/service.h"
#include "p2p/protocols/dcutr/holepunch.h"
#include "p2p/protocols/relay/client.h"
#include "p2p/protocols/relay/reservation.h"

namespace emberlane::client {

Result<Traversal> EnableRelayClient(const std::shared_ptr<p2p::Host>& h, const std::vector<p2p::PeerInfo>& relays) {
  Traversal t;
  p2p::relay::RelayClientConfig rc;
  rc.static_relays = relays;
  t.relay_client = p2p::relay::RelayClient::Enable(h, rc);
  t.hole_puncher = p2p::dcutr::HolePuncher::Start(h);
  auto nat = p2p::autonat::Service::Start(h);
  if (!nat) return Fail(nat.error());
  t.autonat = *nat;
  return t;
}

void Traversal::Close() {
  // A default-constructed Traversal holds null pointers, so each service is checked before it is
  // closed.
  if (relay_client) relay_client->Close();
  if (hole_puncher) hole_puncher->Close();
  if (autonat) autonat->Close();
}

Result<void> ReserveOnRelay(const Context& ctx, Node& n, const p2p::PeerInfo& relay) {
  auto host = n.Host();
  auto op = [](std::shared_ptr<p2p::Host> h, p2p::PeerInfo relay) -> awaitable<Result<void>> {
    auto r = co_await p2p::relay::Reserve(std::move(h), std::move(relay));
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  };
  // The reservation is bounded by the caller's context: closing the relay
  // connection ends a request that outlives it.
  auto cb = ctx.OnCancel([host, id = relay.id] { host->ClosePeer(id); });
  auto r = RunBlocking<void>(host->executor(), op(host, relay));
  // Left registered, a later cancellation of ctx would close the relay connection even after the
  // reservation succeeded.
  ctx.RemoveCallback(cb);
  // A cancelled request fails with whatever error the closed connection caused, so the context's
  // own error replaces it; a success stands even if ctx has ended since.
  if (!r && ctx.Done()) return Fail(ctx.Err());
  return r;
}

}  // namespace emberlane::client
