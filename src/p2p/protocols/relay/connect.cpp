// HOP CONNECT on the relay: admission, the target's reservation, a circuit
// slot, STOP towards the target, then the spliced circuit.
#include "p2p/protocols/relay/server.h"
#include "p2p/protocols/relay/messages.h"
#include "p2p/protocols/relay/splice.h"

namespace emberlane::p2p::relay {

awaitable<void> Server::HandleConnect(StreamPtr s, pb::HopMessage req) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) {
    s->Close();
    co_return;
  }
  const PeerId src = s->remote_peer();
  if (!req.has_peer()) {
    co_await RefuseHop(s, pb::MALFORMED_MESSAGE, cfg_.end_grace);
    co_return;
  }
  auto dst = PeerFrom(req.peer());
  if (!dst) {
    co_await RefuseHop(s, pb::MALFORMED_MESSAGE, cfg_.end_grace);
    co_return;
  }
  if (!co_await Admit(src)) {
    co_await RefuseHop(s, pb::PERMISSION_DENIED, cfg_.end_grace);
    co_return;
  }
  const PeerId target = *dst;
  pb::Status refusal = pb::OK;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A reservation counts only while its holder stays connected to us.
    if (target == src || !table_.Has(target, Now()) || !host->IsConnected(target)) refusal = pb::NO_RESERVATION;
    else if (!table_.AcquireCircuit(src, target)) refusal = pb::RESOURCE_LIMIT_EXCEEDED;
  }
  if (refusal != pb::OK) {
    co_await RefuseHop(s, refusal, cfg_.end_grace);
    co_return;
  }
  auto limit = AnnouncedLimit();
  auto stop = co_await OpenStop(host, target, src, limit, cfg_.request_timeout);
  if (!stop) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      table_.ReleaseCircuit(src, target);
    }
    co_await RefuseHop(s, pb::CONNECTION_FAILED, cfg_.end_grace);
    co_return;
  }
  StreamPtr ts = *stop;
  pb::HopMessage ok;
  ok.set_type(pb::HopMessage::STATUS);
  ok.set_status(pb::OK);
  if (limit) ToProto(*limit, ok.mutable_limit());
  auto w = co_await WriteMessage(*s, ok);
  if (w) {
    // The circuit has its own limits; no request deadline any more.
    s->SetDeadline(std::nullopt);
    ts->SetDeadline(std::nullopt);
    SpliceLimits sl;
    sl.data = cfg_.limits.circuit_data;
    sl.duration = cfg_.limits.circuit_duration;
    sl.buffer = cfg_.limits.buffer_size;
    co_await Splice(s, ts, sl);
  } else {
    s->Close();
    ts->Close();
  }
  std::lock_guard<std::mutex> lock(mu_);
  table_.ReleaseCircuit(src, target);
}

}  // namespace emberlane::p2p::relay
