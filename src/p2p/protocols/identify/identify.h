// identify (/ipfs/id/1.0.0) and identify-push (/ipfs/id/push/1.0.0). Every
// new connection asks the peer who it is: its key, listen addresses,
// protocols and agent go to the peer store, and the address it saw us come
// from joins our observed addresses (the public side of a NAT). When our own
// addresses or protocols change, connected peers that accept pushes are told.
//
// The host starts the service when it is created and keeps it; the service
// works through the host's public interface only and holds the host weakly.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/asio.h"
#include "p2p/host/host.h"

namespace emberlane::p2p::identify {

inline constexpr const char* kProtocol = "/ipfs/id/1.0.0";
inline constexpr const char* kPushProtocol = "/ipfs/id/push/1.0.0";

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Serves both protocols on h and identifies every connection h gets from
  // now on. The host starts it before anything else can listen for
  // connections, so identify is under way when the others hear of one.
  static std::shared_ptr<Service> Start(const std::shared_ptr<Host>& h);

  // Sends our identify to every connected peer that takes pushes.
  void Push();
  // Our addresses as peers reported them back over direct connections,
  // newest first.
  std::vector<Multiaddr> ObservedAddrs() const;

 private:
  // What we tell the peer on the connection `to`.
  static std::string Message(const Host& h, const ConnInfo& to);
  explicit Service(std::weak_ptr<Host> h) : host_(std::move(h)) {}
  awaitable<void> IdentifyPeer(std::shared_ptr<Host> h, std::shared_ptr<Connection> c);
  awaitable<void> Serve(StreamPtr s);
  awaitable<void> ServePush(StreamPtr s);
  awaitable<void> PushTo(std::shared_ptr<Host> h, PeerId peer);
  void RecordObservedAddr(const ConnInfo& via, const std::string& raw);

  std::weak_ptr<Host> host_;
  mutable std::mutex mu_;
  std::map<Multiaddr, std::chrono::steady_clock::time_point> observed_;  // last report
};

}  // namespace emberlane::p2p::identify
