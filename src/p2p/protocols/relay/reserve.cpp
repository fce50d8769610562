// HOP RESERVE on the relay.
#include "p2p/protocols/relay/server.h"
#include "p2p/protocols/relay/messages.h"
#include "p2p/protocols/relay/voucher.h"

namespace emberlane::p2p::relay {

// Books the reservation in table_ before answering; mu_ is not held while the admission check or a
// refusal is awaited.
awaitable<void> Server::HandleReserve(StreamPtr s) {
  auto host = host_.lock();
  if (!host) {
    s->Close();
    co_return;
  }
  const PeerId peer = s->remote_peer();
  if (!co_await Admit(peer)) {
    co_await RefuseHop(s, pb::PERMISSION_DENIED, cfg_.end_grace);
    co_return;
  }
  std::string ip;
  // ip stays empty when the remote address has neither an IPv4 nor an IPv6 part; Reserve is called
  // all the same.
  if (auto v4 = s->conn().remote_addr.ValueForProtocol(ma::kIp4)) ip = *v4;
  else if (auto v6 = s->conn().remote_addr.ValueForProtocol(ma::kIp6)) ip = *v6;

  // Read after Admit, which may suspend, so that the table works with a current time.
  int64_t now = Now();
  int64_t expire = 0;
  ReserveVerdict verdict;
  {
    std::lock_guard<std::mutex> lock(mu_);
    table_.Sweep(now, [&](const PeerId& p) { return p == peer || host->IsConnected(p); });
    verdict = table_.Reserve(peer, ip, now, &expire);
  }
  if (verdict != ReserveVerdict::kOk) {
    co_await RefuseHop(s, verdict == ReserveVerdict::kFlood ? pb::RESOURCE_LIMIT_EXCEEDED : pb::RESERVATION_REFUSED, cfg_.end_grace);
    co_return;
  }

  pb::HopMessage resp;
  resp.set_type(pb::HopMessage::STATUS);
  resp.set_status(pb::OK);
  auto* r = resp.mutable_reservation();
  r->set_expire(static_cast<uint64_t>(expire));
  auto self_addr = Multiaddr::ForPeer(host->ID());
  for (const auto& a : host->Addrs()) {
    // A circuit address would lead here through another relay, and ServeHop refuses requests that
    // arrive that way.
    if (a.IsCircuit() || !self_addr) continue;
    r->add_addrs(std::string(AsString(a.Encapsulate(*self_addr).bytes())));
  }
  // The voucher signs the same expiry the answer carries. If sealing fails, the field is left out
  // and the reservation still stands.
  auto voucher = SealVoucher(host->Key(), Voucher{host->ID(), peer, static_cast<uint64_t>(expire)});
  if (voucher) r->set_voucher(std::string(AsString(*voucher)));
  if (auto l = AnnouncedLimit()) ToProto(*l, resp.mutable_limit());
  auto w = co_await WriteMessage(*s, resp);
  if (!w) {
    std::lock_guard<std::mutex> lock(mu_);
    table_.Remove(peer);
    {
    s->Close();
    co_return;
  }
  }
  co_await EndStream(std::move(s), cfg_.end_grace);
}

}  // namespace emberlane::p2p::relay
