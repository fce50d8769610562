// The daemon's connection engine: the member's identity, membership and
// peer node; connecting to an exit directly, through the network's relay or
// over member relays; and pointing the desktop proxy setting at the local
// SOCKS5 listener. It puts together the pieces that do one job each:
// choosing and measuring exits (selection.h), failing over (failover.h),
// the heartbeat and the directory refresh (membership.h, shared with `up`)
// and sharing this member's connection (sharing.h).
//
// Threading: every operation is blocking control-plane code and may be
// called from any number of threads at once, never from a runtime thread.
// Two locks: op_mu_ serialises what changes the connection (the commit step
// of a connect, Disconnect, Close); mu_ guards the fields and is held only
// for short reads and updates. op_mu_ is always taken before mu_. Neither is
// held across a network call: a connect reaches its exit with no lock held,
// so that status, disconnect and close answer while it waits. Every connect,
// whatever its route, ends in the one commit step.
//
// Every coordinator request and peer operation runs under a context: the
// deadline of the operation it serves (a connect, a measurement), ended
// early when a disconnect or close supersedes it, or, for the background
// loops and the lists, Timings::Request under the engine's own stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/selection.h"
#include "agent/sharing.h"
#include "api/records.h"
#include "client/coord/coordinator.h"
#include "client/coord/identity.h"
#include "client/coord/state.h"
#include "client/node/node.h"
#include "client/node/socks.h"
#include "common/context.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/tasks.h"
#include "sysproxy/sysproxy.h"

namespace emberlane::agent {

using ProxyApplier = sysproxy::ProxyApplier;
using Noop = sysproxy::Noop;

inline constexpr const char* kDefaultSocksAddr = "127.0.0.1:1080";

// The engine's periods and deadlines. Every wait of the engine is bounded
// by one of them or by the operation it serves; tests shorten them.
struct Timings {
  // Reaching an exit for a single-hop connect, coordinator requests included.
  std::chrono::milliseconds exit_connect{std::chrono::seconds(30)};
  // One measurement (connect and one ping) while choosing an exit, and for
  // the exit list; the directory request before them has the same bound.
  std::chrono::milliseconds select_measure{std::chrono::seconds(8)};
  std::chrono::milliseconds list_measure{std::chrono::seconds(6)};
  // The health check of the current exit, every FailoverInterval; after
  // FailoverAfter failed checks in a row the engine fails over.
  std::chrono::milliseconds health_ping{std::chrono::seconds(5)};
  std::chrono::milliseconds failover_interval{std::chrono::seconds(15)};
  int failover_after = 2;
  std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(30)};
  // How often the event loop looks for a state after start without one, and
  // how often its watcher looks for a state replaced by a join.
  std::chrono::milliseconds join_poll{std::chrono::seconds(2)};
  std::chrono::milliseconds watch_interval{std::chrono::seconds(5)};
  // A coordinator request that no deadline of a connect or a measurement
  // bounds: the heartbeat, the event loop's refresh, the member and exit
  // lists, a join, an announcement when sharing changes.
  std::chrono::milliseconds request{std::chrono::seconds(20)};
};

struct Config {
  std::string dir;                      // where the engine keeps its files
  std::string socks_addr;                // SOCKS5 listen address; empty: kDefaultSocksAddr
  std::shared_ptr<ProxyApplier> proxy;  // none: Noop
  // The process's event loops; none: the engine runs loops of its own.
  Runtime* loops = nullptr;
  agent::Timings timings;
  // Opens the coordinator of a membership, the stored one and every one a
  // join makes; none: HTTP.
  client::CoordinatorOpener coordinators;
};

class Engine {
 public:
  // Fails only when the identity cannot be loaded or created. A missing
  // state leaves the engine unjoined; a node that cannot be created leaves
  // it joined without a node.
  static Result<std::unique_ptr<Engine>> New(Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the failover, heartbeat and event loops. Once.
  void Start();
  // Supersedes a connect in progress and ends every coordinator request and
  // measurement, stops the loops, turns the desktop proxy off when this
  // engine turned it on, closes the listener and the node. Operations
  // called afterwards fail at once. A second call is harmless.
  Result<void> Close();

  Result<void> Join(const std::string& coordinator_url, const std::string& invite_token);
  api::Status Status();
  // The member list as the coordinator sent it (absent when it sent null).
  Result<api::List<api::MemberInfo>> Peers();
  Result<api::Metrics> Metrics();
  // The listener's address once it is open, else the configured one.
  std::string SocksAddr();

  // exit is "auto" or a peer ID.
  Result<void> Connect(const std::string& exit);
  // hops below 2 is Connect; N routes over N-1 member relays to the exit.
  Result<void> ConnectVia(const std::string& exit, int64_t hops);
  Result<void> Disconnect();

  Result<std::vector<api::ExitHealth>> Exits();
  // Rounds of the failover loop completed so far (a health check of the
  // current exit when there is one to check): what a caller waits on to
  // know that the engine has looked again.
  uint64_t FailoverRounds() const;
  // Turns sharing on or off. The value is "needs consent": true when sharing
  // was asked for but the exit consent has not been recorded.
  Result<bool> SetProvide(bool on);
  // The same; with member_rate, the cap per member in bytes per second (0:
  // none) from now on. It is kept for the next start while sharing lasts.
  Result<bool> SetProvide(bool on, std::optional<int64_t> member_rate);
  // Who used this node's exit and how much.
  Result<api::Usage> Usage();

 private:
  explicit Engine(Config cfg);

  // What a connect works with: the membership's coordinator and node at
  // the time it started, and this member's peer ID.
  struct Membership {
    std::shared_ptr<client::Coordinator> coord;
    std::shared_ptr<client::Node> node;
    std::string self;
  };
  // What a connect commits once its exit is reached or its path planned.
  struct Route {
    p2p::PeerId exit;
    bool automatic_mode = false;  // failover chooses the exit again
    bool automatic_exit = false;  // the engine chose the exit
    int64_t hops = 1;
    std::optional<RelayPlan> path;  // the relays of a multi-hop route
  };

  Result<std::shared_ptr<client::Node>> NewNode(const client::State& st);
  void CloseOnce();
  // A context that ends with the engine or after Timings::Request.
  std::pair<Context, Context::CancelFunc> RequestContext() const;
  Membership Current() const;
  bool StaleLocked(uint64_t gen) const { return closed_ || gen_ != gen; }
  bool Stale(uint64_t gen) const;
  void BumpGenLocked();
  Result<void> OpenListenerLocked(const std::shared_ptr<client::Node>& node, const p2p::PeerId& exit);
  // Reaches exit in one hop and commits.
  Result<void> ConnectDirect(const p2p::PeerId& exit, bool automatic, uint64_t gen);
  // The commit step of every connect: unless a disconnect or close came
  // first (gen), opens the listener, points it at the route, turns the
  // desktop proxy on and records the connection.
  Result<void> Commit(const Route& route, const std::shared_ptr<client::Node>& node, uint64_t gen);
  // ctx ends the measurements early (a disconnect or close).
  Result<p2p::PeerId> SelectBestExit(const Context& ctx);
  std::vector<std::optional<std::chrono::nanoseconds>> Measure(const Context& ctx,
                                                               std::chrono::steady_clock::duration deadline,
                                                               const Membership& m,
                                                               const std::vector<p2p::PeerId>& exits);
  Result<void> PingExit(const p2p::PeerId& exit);
  void AnnounceSharing(bool on);

  void EventLoop();
  void OnEvent();
  void FailoverLoop();
  void CheckFailover();
  void HeartbeatLoop();

  // Members of Engine in the order they must be destroyed last to first:
  // the runtime outlives every object that lives on it.
  std::unique_ptr<Runtime> own_loops_;
  Runtime* loops_ = nullptr;

  Config cfg_;
  std::string id_path_, state_path_, consent_path_;
  SharingRecord sharing_{""};

  std::mutex op_mu_;
  mutable std::mutex mu_;
  std::unique_ptr<client::Identity> id_;
  std::shared_ptr<client::Coordinator> coord_;
  std::shared_ptr<client::Node> node_;
  // Nodes replaced by a later join: a front end made for one keeps using it.
  std::vector<std::shared_ptr<client::Node>> retired_;
  std::shared_ptr<client::SocksServer> socks_;
  std::shared_ptr<tcp::acceptor> socks_ln_;
  std::string socks_ln_addr_;
  bool connected_ = false;
  std::string exit_;
  bool auto_mode_ = false;
  bool auto_exit_ = false;
  bool multi_hop_ = false;
  int64_t hops_ = 0;
  int64_t mon_fails_ = 0;
  bool providing_ = false;
  bool proxy_on_ = false;
  uint64_t gen_ = 0;
  // Ended at every change of gen_: what a connect waits on (dials,
  // measurements) is told to stop when a disconnect or close supersedes it.
  Context gen_ctx_ = Context::Background();
  Context::CancelFunc gen_cancel_;
  bool closed_ = false;
  bool started_ = false;
  uint64_t failover_rounds_ = 0;

  Context stop_ = Context::Background();
  Context::CancelFunc stop_cancel_;
  std::once_flag stop_once_;
  std::vector<std::thread> threads_;
  TaskGroup serve_tasks_;
  // Measurements still running; Close waits for them.
  Measurer measurer_;
};

}  // namespace emberlane::agent
