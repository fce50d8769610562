/*
 * Answers AutoNAT requests on the main host and dials back through a second host that has a
 * freshly generated key. A stream passes through Serve (read, decode, reply), Handle (admission
 * under the mutex) and DialBack (the connection itself). A peer stays in in_flight_ while its dial
 * runs, so DialBack can clear that peer's addresses and close its connections on the dialler
 * without disturbing another test.
 */
#include "p2p/protocols/autonat/service.h"

#include "p2p/host/delimited.h"

namespace emberlane::p2p::autonat {

using Clock = std::chrono::steady_clock;

Result<std::shared_ptr<Service>> Service::Start(const std::shared_ptr<Host>& host, ServiceConfig cfg) {
  HostConfig dcfg;
  auto key = crypto::PrivateKey::GenerateEd25519();
  if (!key) return Fail(key.error().Wrap("autonat dial-back key"));
  dcfg.identity = *key;
  dcfg.agent_version = host->config().agent_version;
  dcfg.limits.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(cfg.dial_timeout);
  // The cast to whole seconds truncates: 1500 ms becomes 1 s and 500 ms becomes 0, which this
  // raises to 1 s.
  if (dcfg.limits.handshake_timeout.count() < 1) dcfg.limits.handshake_timeout = std::chrono::seconds(1);
  auto dialer = Host::Create(host->executor(), std::move(dcfg));
  if (!dialer) return Fail(dialer.error().Wrap("autonat dial-back host"));
  std::shared_ptr<Service> svc(new Service(host, *dialer, cfg));
  // The host stores the handler, so a shared pointer in it would keep the service alive for as
  // long as it stays registered.
  std::weak_ptr<Service> weak = svc;
  host->SetStreamHandler(kProtocol, [weak](StreamPtr s) -> awaitable<void> {
    if (auto self = weak.lock()) co_await self->Serve(std::move(s));
    else s->Close();
  });
  return svc;
}

Service::~Service() { Close(); }

void Service::Close() {
  if (auto h = host_.lock()) h->RemoveStreamHandler(kProtocol);
  if (dialer_) dialer_->Close();
}

awaitable<void> Service::Serve(StreamPtr s) {
  auto self = shared_from_this();
  s->SetDeadline(Clock::now() + cfg_.request_timeout);
  auto body = co_await ReadDelimitedMessage(*s, kMaxMessageSize);
  if (!body) {
    s->Close();
    co_return;
  }
  DialResponse resp;
  auto req = DecodeDialRequest(AsBytes(*body));
  if (!req) {
    resp.status = Status::kBadRequest;
    resp.text = req.error().message();
  } else {
    resp = co_await Handle(s->conn(), *req);
  }
  // The dial-back may have used much of the first deadline, so the reply gets a new one.
  s->SetDeadline(Clock::now() + cfg_.request_timeout);
  std::string out = EncodeDialResponse(resp);
  auto w = co_await WriteDelimitedMessage(*s, out);
  if (w) co_await s->CloseWrite();
  else s->Close();
}

awaitable<DialResponse> Service::Handle(const ConnInfo& conn, const DialRequest& req) {
  Admission adm;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (in_flight_.count(conn.remote_peer)) {
      adm.refusal = DialResponse{Status::kDialRefused, "dial-back already running", std::nullopt};
    } else {
      // The in-flight check, admission and insert share one lock, so two streams from one peer
      // cannot both pass. The lock is released before the dial is awaited.
      adm = Admit(conn, req, cfg_.allow_private, cfg_.max_addrs, limiter_, Clock::now());
      if (!adm.refusal) in_flight_.insert(conn.remote_peer);
    }
  }
  if (adm.refusal) co_return *adm.refusal;
  auto resp = co_await DialBack(conn.remote_peer, std::move(adm.addrs));
  {
    std::lock_guard<std::mutex> lock(mu_);
    in_flight_.erase(conn.remote_peer);
  }
  co_return resp;
}

awaitable<DialResponse> Service::DialBack(PeerId peer, std::vector<Multiaddr> addrs) {
  DialResponse resp;
  if (!dialer_ || dialer_->closed()) co_return DialResponse{Status::kInternalError, "service closed", std::nullopt};
  // Only the addresses just admitted: the dialler's peer store must not add
  // others (identify fills it with every address the peer listens on).
  dialer_->peerstore().ClearAddrs(peer);
  PeerInfo pi{peer, addrs};
  ConnectOptions opts;
  opts.timeout = cfg_.dial_timeout;
  auto r = co_await dialer_->Connect(pi, opts);
  std::optional<Multiaddr> dialled;
  // Has to come before ClosePeer, which ends the connections listed here. If several match, the
  // last one is reported.
  for (const auto& c : dialer_->ConnsToPeer(peer))
    if (!c.limited && c.direction == Direction::kOutbound) dialled = c.remote_addr;
  dialer_->ClosePeer(peer);
  dialer_->peerstore().ClearAddrs(peer);
  // A Connect that succeeds without leaving a direct outbound connection still counts as a dial
  // error.
  if (!r || !dialled) co_return DialResponse{Status::kDialError, r ? "dial failed" : r.error().message(), std::nullopt};
  co_return DialResponse{Status::kOk, "OK", dialled};
}

}  // namespace emberlane::p2p::autonat
