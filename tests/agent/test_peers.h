// Peers that the engine tests put in its way: a TCP forwarder that holds
// every chunk back for a while (this kernel has no netem), a listener that
// takes connections and never answers, and an exit node inside the test
// process that announces whichever address the test gives it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/invite.h"
#include "client/coord/identity.h"
#include "client/node/node.h"
#include "client/coord/coordinator.h"
#include "client/coord/state.h"
#include "common/context.h"
#include "common/runtime.h"

namespace emberlane::testing {

// Forwards every connection on 127.0.0.1:port() to 127.0.0.1:target,
// delaying each chunk by delay in each direction.
class DelayForwarder {
 public:
  DelayForwarder(uint16_t target, std::chrono::milliseconds delay);
  ~DelayForwarder();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();
  void pipe(int from, int to);

  uint16_t target_, port_ = 0;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Accepts connections on 127.0.0.1:port() and never sends or reads a byte.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

// A member that joined with a fresh identity.
struct Member {
  std::unique_ptr<client::Identity> id;
  client::State st;
  std::string peer() const { return id->PeerID().ToString(); }
  static Member Join(const api::InviteLink& link);
};

// An exit with the default policy inside this process. It listens on
// loopback only and announces its own address, or the address of a
// forwarder in front of it when delay is given. It keeps its allowed-peer
// set in step with the coordinator's events.
class LocalExit {
 public:
  LocalExit(Runtime& rt, const api::InviteLink& link, std::chrono::milliseconds delay = {});
  ~LocalExit();
  std::string peer() const { return m_.peer(); }
  DelayForwarder* forwarder() { return fwd_.get(); }
  void refresh();

 private:
  Member m_;
  std::shared_ptr<client::Node> node_;
  std::unique_ptr<DelayForwarder> fwd_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::thread events_;
};

// A member announced as a fresh exit at an address where nothing answers.
struct SilentExit {
  BlackHole hole;
  Member m;
  SilentExit(const api::InviteLink& link);
};

}  // namespace emberlane::testing
