#include "p2p/protocols/relay/server.h"

#include "p2p/protocols/relay/messages.h"

namespace emberlane::p2p::relay {

Server::Server(std::shared_ptr<Host> host, ServerConfig cfg)
    : host_(host), cfg_(std::move(cfg)), table_(cfg_.limits) {}

std::shared_ptr<Server> Server::Attach(std::shared_ptr<Host> host, ServerConfig cfg) {
  std::shared_ptr<Server> s(new Server(host, std::move(cfg)));
  host->SetStreamHandler(kHopProtocol, [s](StreamPtr st) -> awaitable<void> { co_await s->ServeHop(std::move(st)); });
  return s;
}

void Server::Detach() {
  if (auto h = host_.lock()) h->RemoveStreamHandler(kHopProtocol);
}

void Server::Evict(const PeerId& peer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    table_.Remove(peer);
  }
  // Circuits run over the connections of both their ends: closing the
  // peer's ends the splices, which release their slots.
  if (auto h = host_.lock()) h->ClosePeer(peer);
}

int64_t Server::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

size_t Server::NumReservations() {
  auto host = host_.lock();
  std::lock_guard<std::mutex> lock(mu_);
  table_.Sweep(Now(), [&](const PeerId& p) { return host && host->IsConnected(p); });
  return table_.size();
}

size_t Server::NumCircuits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_.circuits();
}

std::optional<int64_t> Server::ReservationExpiry(const PeerId& peer) const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_.Expiry(peer);
}

std::optional<CircuitLimit> Server::AnnouncedLimit() const {
  CircuitLimit l;
  l.data = cfg_.limits.circuit_data;
  l.duration = cfg_.limits.circuit_duration;
  // An unlimited relay omits the limit: peers then treat its circuits as
  // ordinary connections.
  if (l.unlimited()) return std::nullopt;
  return l;
}

awaitable<bool> Server::Admit(const PeerId& peer) {
  if (cfg_.admit && !cfg_.admit(peer)) co_return false;
  if (!cfg_.admit_async) co_return true;
  // (No co_await inside a short-circuit expression: GCC 12 miscompiles it.)
  bool ok = co_await cfg_.admit_async(peer);
  co_return ok;
}

awaitable<void> SendHopStatus(net::Conn& s, pb::Status status) {
  pb::HopMessage m;
  m.set_type(pb::HopMessage::STATUS);
  m.set_status(status);
  co_await WriteMessage(s, m);
}

awaitable<void> EndStream(StreamPtr s, std::chrono::milliseconds grace) {
  // Our FIN goes after the answer; wait a little for the peer's, so that a
  // reset never overtakes the answer, then let go.
  co_await s->CloseWrite();
  s->SetDeadline(std::chrono::steady_clock::now() + grace);
  uint8_t sink[256];
  for (;;) {
    auto n = co_await s->ReadSome(sink);
    if (!n) break;
  }
  s->Close();
}

awaitable<void> RefuseHop(StreamPtr s, pb::Status status, std::chrono::milliseconds grace) {
  co_await SendHopStatus(*s, status);
  co_await EndStream(std::move(s), grace);
}

awaitable<void> Server::ServeHop(StreamPtr s) {
  auto self = shared_from_this();
  s->SetDeadline(std::chrono::steady_clock::now() + cfg_.request_timeout);
  pb::HopMessage req;
  auto r = co_await ReadMessage(*s, req);
  if (!r) {
    if (r.error().is(ErrorKind::kInvalid)) co_await SendHopStatus(*s, pb::MALFORMED_MESSAGE);
    s->Close();  // hostile or broken: no courtesy
    co_return;
  }
  if (!req.has_type()) {
    co_await RefuseHop(s, pb::MALFORMED_MESSAGE, cfg_.end_grace);
    co_return;
  }
  // Relaying over a relayed connection would stack limits and hops.
  if (s->conn().limited || s->conn().remote_addr.IsCircuit()) {
    co_await RefuseHop(s, pb::PERMISSION_DENIED, cfg_.end_grace);
    co_return;
  }
  switch (req.type()) {
    case pb::HopMessage::RESERVE:
      co_await HandleReserve(s);
      co_return;
    case pb::HopMessage::CONNECT:
      co_await HandleConnect(s, std::move(req));
      co_return;
    default:
      co_await RefuseHop(s, pb::UNEXPECTED_MESSAGE, cfg_.end_grace);
      co_return;
  }
}

}  // namespace emberlane::p2p::relay
