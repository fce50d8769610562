// HOP RESERVE and HOP CONNECT, the client's side.
#include "p2p/protocols/relay/client.h"

#include <algorithm>

#include "p2p/protocols/relay/messages.h"
#include "p2p/protocols/relay/voucher.h"

namespace emberlane::p2p::relay {

using Clock = std::chrono::steady_clock;

namespace {

// Appends /p2p-circuit to each relay address, keeping the order and dropping repeats.
std::vector<Multiaddr> CircuitAddrsOf(const std::vector<Multiaddr>& relay_addrs) {
  std::vector<Multiaddr> out;
  auto circuit = Multiaddr::Parse("/p2p-circuit");
  if (!circuit) return out;
  for (const auto& a : relay_addrs) {
    auto c = a.Encapsulate(*circuit);
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

}  // namespace

// Makes one request and reads one answer on a new hop stream, then builds the result from that
// answer. Nothing is kept or renewed here; RelayClient::Keep calls this again for each renewal.
awaitable<Result<ReservationInfo>> Reserve(std::shared_ptr<Host> host, PeerInfo relay) {
  ConnectOptions copts;
  copts.force_direct = true;
  auto c = co_await host->Connect(relay, copts);
  if (!c) co_return Fail(c.error().Wrap("reserve"));
  auto s = co_await host->NewStream(relay.id, std::string(kHopProtocol));
  if (!s) co_return Fail(s.error().Wrap("reserve"));
  StreamPtr st = *s;
  st->SetDeadline(Clock::now() + host->config().timeouts.relay_reserve);
  pb::HopMessage req;
  req.set_type(pb::HopMessage::RESERVE);
  auto w = co_await WriteMessage(*st, req);
  if (!w) {
    st->Close();
    co_return Fail(w.error().Wrap("reserve"));
  }
  pb::HopMessage resp;
  auto r = co_await ReadMessage(*st, resp);
  // One answer completes the exchange, so the stream is closed before the answer is judged, and
  // the returns below need no cleanup.
  st->Close();
  if (!r) co_return Fail(r.error().Wrap("reserve"));
  if (resp.type() != pb::HopMessage::STATUS) co_return Fail("reserve: unexpected answer", ErrorKind::kInvalid);
  if (resp.status() != pb::OK)
    co_return Fail(Error("reserve: relay answered " + StatusName(resp.status()), ErrorKind::kRefused));
  if (!resp.has_reservation()) co_return Fail("reserve: answer without a reservation", ErrorKind::kInvalid);

  ReservationInfo info;
  info.relay = relay.id;
  // The expiry arrives as absolute Unix seconds, so it belongs to the system clock, unlike the
  // stream deadline, which is steady time.
  info.expire = std::chrono::system_clock::time_point(std::chrono::seconds(resp.reservation().expire()));
  if (resp.has_limit()) info.limit = LimitFrom(resp.limit());
  // A voucher is optional, but one that is present must open and must name both this relay and
  // this host; otherwise the whole reservation fails.
  if (resp.reservation().has_voucher()) {
    info.voucher.assign(resp.reservation().voucher().begin(), resp.reservation().voucher().end());
    auto v = OpenVoucher(info.voucher);
    if (!v) co_return Fail(v.error().Wrap("reserve"));
    if (v->relay != relay.id || v->peer != host->ID()) co_return Fail("reserve: voucher for another reservation", ErrorKind::kInvalid);
  }
  for (const auto& raw : resp.reservation().addrs()) {
    auto a = Multiaddr::FromBytes(AsBytes(raw));
    // An unreadable or circuit address is skipped without failing the reservation. Circuit
    // addresses must stay out because /p2p-circuit is appended to every entry later.
    if (!a || a->IsCircuit()) continue;
    auto with = a->WithPeerId(relay.id);
    if (with && std::find(info.relay_addrs.begin(), info.relay_addrs.end(), *with) == info.relay_addrs.end())
      info.relay_addrs.push_back(*with);
  }
  if (info.relay_addrs.empty()) {
    // Relays list only their public addresses; on a private network use the
    // address we reached the relay at.
    for (const auto& ci : host->ConnsToPeer(relay.id)) {
      // Only a direct connection shows an address at which the relay itself can be reached.
      if (ci.limited || ci.remote_addr.IsCircuit()) continue;
      auto with = ci.remote_addr.WithPeerId(relay.id);
      if (with && std::find(info.relay_addrs.begin(), info.relay_addrs.end(), *with) == info.relay_addrs.end())
        info.relay_addrs.push_back(*with);
    }
  }
  info.circuit_addrs = CircuitAddrsOf(info.relay_addrs);
  co_return info;
}

// Connects to the relay, asks it for target with CONNECT and, after STATUS OK, upgrades that same
// stream into the connection. The stream is therefore closed here on a failed exchange but left
// open on success, unlike in Reserve.
awaitable<Result<std::shared_ptr<Connection>>> DialCircuit(std::shared_ptr<Host> host, PeerId target, Multiaddr addr,
                                                           Clock::time_point deadline) {
  auto circuit = Multiaddr::Parse("/p2p-circuit");
  if (!circuit) co_return Fail(circuit.error());
  // For example, ADDR/p2p/RELAY/p2p-circuit/p2p/TARGET leaves ADDR/p2p/RELAY, and the relay's ID
  // is read from the end of that.
  Multiaddr relay_part = addr.Decapsulate(*circuit);
  auto relay = relay_part.GetPeerId();
  if (!relay) co_return Fail("circuit address without a relay peer: " + addr.ToString(), ErrorKind::kInvalid);
  if (*relay == host->ID()) co_return Fail("circuit through ourselves", ErrorKind::kInvalid);
  PeerInfo rpi{*relay, {}};
  // With only /p2p/RELAY before the circuit part there is no transport address to pass on, so
  // Connect gets the bare ID.
  if (!relay_part.WithoutPeerId().empty()) rpi.addrs.push_back(relay_part);
  ConnectOptions copts;
  copts.force_direct = true;
  // A deadline that has already passed gives a timeout of 1 ms instead of zero or a negative
  // value.
  copts.timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
  auto c = co_await host->Connect(rpi, copts);
  if (!c) co_return Fail(c.error().Wrap("relay " + relay->ToString()));
  auto s = co_await host->NewStream(*relay, std::string(kHopProtocol));
  if (!s) co_return Fail(s.error().Wrap("relay " + relay->ToString()));
  StreamPtr st = *s;
  st->SetDeadline(deadline);
  pb::HopMessage req;
  req.set_type(pb::HopMessage::CONNECT);
  req.mutable_peer()->set_id(std::string(AsString(target.bytes())));
  auto w = co_await WriteMessage(*st, req);
  if (!w) {
    st->Close();
    co_return Fail(w.error().Wrap("relay connect"));
  }
  pb::HopMessage resp;
  auto r = co_await ReadMessage(*st, resp);
  if (!r) {
    st->Close();
    co_return Fail(r.error().Wrap("relay connect"));
  }
  if (resp.type() != pb::HopMessage::STATUS || resp.status() != pb::OK) {
    st->Close();
    co_return Fail(Error("relay connect: relay answered " + StatusName(resp.status()), ErrorKind::kRefused));
  }
  // The deadline was meant for the CONNECT exchange; left in place it would later cut off the
  // relayed traffic.
  st->SetDeadline(std::nullopt);
  std::optional<CircuitLimit> limit;
  if (resp.has_limit()) limit = LimitFrom(resp.limit());

  // The ID is removed first so that the relay is not named twice once it is added back. With VIA
  // as the relay's transport address, base is VIA/p2p/RELAY/p2p-circuit, remote adds /p2p/TARGET
  // and local adds /p2p/ and our own ID.
  Multiaddr via = st->conn().remote_addr.WithoutPeerId();
  auto relay_ma = Multiaddr::ForPeer(*relay);
  auto target_ma = Multiaddr::ForPeer(target);
  auto self_ma = Multiaddr::ForPeer(host->ID());
  Multiaddr base = (relay_ma ? via.Encapsulate(*relay_ma) : via).Encapsulate(*circuit);
  Multiaddr remote = target_ma ? base.Encapsulate(*target_ma) : base;
  Multiaddr local = self_ma ? base.Encapsulate(*self_ma) : base;
  // The last argument marks the connection limited by the mere presence of a limit, so one of
  // zeros counts too.
  auto conn = co_await host->Upgrade(st, Direction::kOutbound, target, local, remote, limit.has_value());
  if (!conn) co_return Fail(conn.error().Wrap("relayed connection"));
  CloseAfterLimit(host, *conn, limit);
  co_return *conn;
}

}  // namespace emberlane::p2p::relay
