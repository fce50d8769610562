// The AutoNAT v1 service: answers a peer's DIAL request by dialling the
// addresses it names on the IP it connects from, and reports whether one
// answered. Dial-backs come from a separate identity with no listeners, so
// an existing connection to the requester can neither satisfy nor mask the
// test. The client side (asking others about ourselves) is not here.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>

#include "common/asio.h"
#include "common/error.h"
#include "p2p/host/host.h"
#include "p2p/protocols/autonat/policy.h"

namespace emberlane::p2p::autonat {

struct ServiceConfig {
  RateLimits limits;
  // Also serve requesters on private, loopback and other non-public IPs
  // (a LAN deployment, tests).
  bool allow_private = false;
  size_t max_addrs = 16;
  std::chrono::milliseconds dial_timeout{15'000};
  std::chrono::milliseconds request_timeout{30'000};  // reading the request
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static Result<std::shared_ptr<Service>> Start(const std::shared_ptr<Host>& host, ServiceConfig cfg = {});
  ~Service();
  // Stops serving and closes the dial-back identity's connections.
  void Close();

 private:
  Service(std::weak_ptr<Host> host, std::shared_ptr<Host> dialer, ServiceConfig cfg)
      : host_(std::move(host)), dialer_(std::move(dialer)), cfg_(cfg), limiter_(cfg.limits) {}
  awaitable<void> Serve(StreamPtr s);
  awaitable<DialResponse> Handle(const ConnInfo& conn, const DialRequest& req);
  awaitable<DialResponse> DialBack(PeerId peer, std::vector<Multiaddr> addrs);

  std::weak_ptr<Host> host_;
  std::shared_ptr<Host> dialer_;
  ServiceConfig cfg_;
  std::mutex mu_;
  DialRateLimiter limiter_;                  // guarded by mu_
  std::unordered_set<PeerId> in_flight_;     // guarded by mu_: one dial-back per peer at a time
};

}  // namespace emberlane::p2p::autonat
