// STOP CONNECT, both roles: the relay asks the target to accept a circuit
// (OpenStop), and the target accepts it (ServeStop).
#include "p2p/protocols/relay/client.h"
#include "p2p/protocols/relay/messages.h"
#include "p2p/protocols/relay/server.h"

namespace emberlane::p2p::relay {

using Clock = std::chrono::steady_clock;

awaitable<Result<StreamPtr>> OpenStop(std::shared_ptr<Host> host, PeerId target, PeerId src,
                                      std::optional<CircuitLimit> limit, std::chrono::seconds timeout) {
  auto s = co_await host->NewStream(target, std::string(kStopProtocol));
  if (!s) co_return Fail(s.error().Wrap("stop"));
  StreamPtr st = *s;
  st->SetDeadline(Clock::now() + timeout);
  pb::StopMessage m;
  m.set_type(pb::StopMessage::CONNECT);
  m.mutable_peer()->set_id(std::string(AsString(src.bytes())));
  if (limit) ToProto(*limit, m.mutable_limit());
  auto w = co_await WriteMessage(*st, m);
  if (!w) {
    st->Close();
    co_return Fail(w.error().Wrap("stop"));
  }
  pb::StopMessage resp;
  auto r = co_await ReadMessage(*st, resp);
  if (!r) {
    st->Close();
    co_return Fail(r.error().Wrap("stop"));
  }
  if (resp.type() != pb::StopMessage::STATUS || resp.status() != pb::OK) {
    st->Close();
    co_return Fail(Error("stop: target answered " + StatusName(resp.status()), ErrorKind::kRefused));
  }
  co_return st;
}

namespace {

awaitable<void> SendStopStatus(net::Conn& s, pb::Status status) {
  pb::StopMessage m;
  m.set_type(pb::StopMessage::STATUS);
  m.set_status(status);
  co_await WriteMessage(s, m);
}

awaitable<void> UpgradeCircuit(std::shared_ptr<Host> host, StreamPtr s, PeerId src, Multiaddr local, Multiaddr remote,
                               std::optional<CircuitLimit> limit, Host::HandshakeSlot slot) {
  auto c = co_await host->Upgrade(s, Direction::kInbound, src, local, remote, limit.has_value());
  slot.Release();
  if (!c) co_return;
  if ((*c)->info().remote_peer != src) {
    // The relay said one peer, the handshake proved another.
    (*c)->Close();
    co_return;
  }
  CloseAfterLimit(host, *c, limit);
}

}  // namespace

awaitable<void> ServeStop(std::shared_ptr<Host> host, StreamPtr s) {
  s->SetDeadline(Clock::now() + host->config().timeouts.relay_stop);
  pb::StopMessage m;
  auto r = co_await ReadMessage(*s, m);
  if (!r) {
    if (r.error().is(ErrorKind::kInvalid)) co_await SendStopStatus(*s, pb::MALFORMED_MESSAGE);
    s->Close();
    co_return;
  }
  if (!m.has_type() || m.type() != pb::StopMessage::CONNECT) {
    co_await SendStopStatus(*s, pb::UNEXPECTED_MESSAGE);
    s->Close();
    co_return;
  }
  auto src = PeerFrom(m.peer());
  if (!src || *src == host->ID() || s->conn().limited) {
    co_await SendStopStatus(*s, src ? pb::PERMISSION_DENIED : pb::MALFORMED_MESSAGE);
    s->Close();
    co_return;
  }
  std::optional<CircuitLimit> limit;
  if (m.has_limit()) limit = LimitFrom(m.limit());
  // A relayed connection still upgrading costs what an inbound TCP one
  // does: it takes one of the same pending-handshake slots.
  auto slot = host->TryHandshakeSlot();
  if (!slot) {
    co_await SendStopStatus(*s, pb::RESOURCE_LIMIT_EXCEEDED);
    s->Close();
    co_return;
  }
  co_await SendStopStatus(*s, pb::OK);
  s->SetDeadline(std::nullopt);

  // Addresses as peers write them: .../p2p/RELAY/p2p-circuit/p2p/PEER.
  const PeerId relay = s->remote_peer();
  Multiaddr via = s->conn().remote_addr.WithoutPeerId();
  auto relay_part = Multiaddr::ForPeer(relay);
  auto circuit = Multiaddr::Parse("/p2p-circuit");
  auto src_part = Multiaddr::ForPeer(*src);
  auto self_part = Multiaddr::ForPeer(host->ID());
  Multiaddr base = relay_part ? via.Encapsulate(*relay_part) : via;
  if (circuit) base = base.Encapsulate(*circuit);
  Multiaddr remote = src_part ? base.Encapsulate(*src_part) : base;
  Multiaddr local = self_part ? base.Encapsulate(*self_part) : base;
  // The relayed connection gets a strand of its own, like any connection.
  host->tasks().Spawn(asio::make_strand(host->executor()), "relay circuit",
                      UpgradeCircuit(host, s, *src, local, remote, limit, std::move(slot)));
}

namespace {

// Closes the connection at `at`, unless the host's close ends the wait
// first; holds the connection only weakly meanwhile.
awaitable<void> CloseAt(std::weak_ptr<Connection> wc, Clock::time_point at) {
  asio::steady_timer t(co_await asio::this_coro::executor, at);
  auto [ec] = co_await t.async_wait(use_nothrow);
  if (ec) co_return;
  if (auto conn = wc.lock()) conn->Close();
}

}  // namespace

void CloseAfterLimit(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c,
                     const std::optional<CircuitLimit>& limit) {
  if (!limit || limit->duration.count() == 0) return;
  const auto at = Clock::now() + limit->duration + host->config().timeouts.relay_limit_grace;
  // A task of the host: a closed host refuses it, and its close ends it.
  (void)host->tasks().Spawn(asio::make_strand(host->executor()), "circuit limit",
                            CloseAt(std::weak_ptr<Connection>(c), at));
}

}  // namespace emberlane::p2p::relay
