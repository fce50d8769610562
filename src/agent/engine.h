// The daemon's connection engine: the member's identity, membership and
// peer node; connecting to an exit directly, through the network's relay or
// over member relays; measuring exits, choosing the fastest and failing over
// when the current one stops answering; sharing this member's connection;
// and pointing the desktop proxy setting at the local SOCKS5 listener.
//
// Threading: every operation is blocking control-plane code and may be
// called from any number of threads at once, never from a runtime thread.
// Two locks: opMu_ serialises what changes the connection (the commit phase
// of a connect, Disconnect, Close); mu_ guards the fields and is held only
// for short reads and updates. opMu_ is always taken before mu_. Neither is
// held across a network call: a connect reaches its exit with no lock held,
// so that status, disconnect and close answer while it waits.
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

#include "api/records.h"
#include "client/coord/identity.h"
#include "client/node/node.h"
#include "client/node/socks.h"
#include "client/coord/state.h"
#include "client/node/tunnel.h"
#include "common/context.h"
#include "common/error.h"
#include "common/runtime.h"
#include "sysproxy/sysproxy.h"

namespace emberlane::agent {

using ProxyApplier = sysproxy::ProxyApplier;
using Noop = sysproxy::Noop;

inline constexpr const char* kDefaultSocksAddr = "127.0.0.1:1080";

// How long an exit counts as alive after its last announcement.
inline constexpr std::chrono::seconds kFreshWindow{90};
// Measurements that run at the same time.
inline constexpr size_t kMaxParallelMeasurements = 16;

// The engine's periods and deadlines. Every wait of the engine is bounded
// by one of them or by the operation it serves; tests shorten them.
struct Timings {
  // Reaching an exit for a single-hop connect, coordinator requests included.
  std::chrono::milliseconds ExitConnect{std::chrono::seconds(30)};
  // One measurement (connect and one ping) while choosing an exit, and for
  // the exit list; the directory request before them has the same bound.
  std::chrono::milliseconds SelectMeasure{std::chrono::seconds(8)};
  std::chrono::milliseconds ListMeasure{std::chrono::seconds(6)};
  // The health check of the current exit, every FailoverInterval; after
  // FailoverAfter failed checks in a row the engine fails over.
  std::chrono::milliseconds HealthPing{std::chrono::seconds(5)};
  std::chrono::milliseconds FailoverInterval{std::chrono::seconds(15)};
  int FailoverAfter = 2;
  std::chrono::milliseconds HeartbeatInterval{std::chrono::seconds(30)};
  // How often the event loop looks for a state after start without one, and
  // how often its watcher looks for a state replaced by a join.
  std::chrono::milliseconds JoinPoll{std::chrono::seconds(2)};
  std::chrono::milliseconds WatchInterval{std::chrono::seconds(5)};
  // A coordinator request that no deadline of a connect or a measurement
  // bounds: the heartbeat, the event loop's refresh, the member and exit
  // lists, a join, an announcement when sharing changes.
  std::chrono::milliseconds Request{std::chrono::seconds(20)};
};

struct Config {
  std::string Dir;                      // where the engine keeps its files
  std::string SocksAddr;                // SOCKS5 listen address; empty: kDefaultSocksAddr
  std::shared_ptr<ProxyApplier> Proxy;  // none: Noop
  // The process's event loops; none: the engine runs loops of its own.
  Runtime* Loops = nullptr;
  agent::Timings Timings;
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

  struct Candidates {
    std::vector<api::MemberInfo> members;
    std::shared_ptr<client::Node> node;
    std::shared_ptr<const client::State> st;
    std::string self;
  };

  Result<std::shared_ptr<client::Node>> newNode(const client::State& st);
  void closeOnce();
  // A context that ends with the engine or after Timings::Request.
  std::pair<Context, Context::CancelFunc> requestContext() const;
  bool staleLocked(uint64_t gen) const { return closed_ || gen_ != gen; }
  bool stale(uint64_t gen) const;
  void bumpGenLocked();
  Result<void> openListenerLocked(const std::shared_ptr<client::Node>& node, const p2p::PeerId& exit);
  Result<void> connectTo(const p2p::PeerId& exit, bool automatic, uint64_t gen);
  // ctx ends the measurements early (a disconnect or close).
  Result<p2p::PeerId> selectBestExit(const Context& ctx);
  std::vector<std::optional<std::chrono::nanoseconds>> measureAll(const Context& ctx,
                                                                 std::chrono::steady_clock::duration deadline,
                                                                 const std::shared_ptr<client::Node>& node,
                                                                 const std::shared_ptr<const client::State>& st,
                                                                 const std::vector<p2p::PeerId>& exits);
  Candidates exitCandidates(const Context& ctx);
  Result<void> pingExit(const p2p::PeerId& exit);
  Result<void> markProvide(bool on, int64_t member_rate);
  bool provideMarked() const;
  void announce(const client::State& st, client::Node& node, bool is_exit);

  void eventLoop();
  void onEvent();
  void failoverLoop();
  void checkFailover();
  void heartbeatLoop();

  // Members of Engine in the order they must be destroyed last to first:
  // the runtime outlives every object that lives on it.
  std::unique_ptr<Runtime> ownLoops_;
  Runtime* loops_ = nullptr;

  Config cfg_;
  std::string idPath_, statePath_, consentPath_, providePath_;

  std::mutex opMu_;
  mutable std::mutex mu_;
  std::unique_ptr<client::Identity> id_;
  std::shared_ptr<const client::State> st_;
  std::shared_ptr<client::Node> node_;
  // Nodes replaced by a later join: a front end made for one keeps using it.
  std::vector<std::shared_ptr<client::Node>> retired_;
  std::shared_ptr<client::SocksServer> socks_;
  std::shared_ptr<tcp::acceptor> socksLn_;
  std::string socksLnAddr_;
  bool connected_ = false;
  std::string exit_;
  bool autoMode_ = false;
  bool autoExit_ = false;
  bool multiHop_ = false;
  int64_t hops_ = 0;
  int64_t monFails_ = 0;
  bool providing_ = false;
  bool proxyOn_ = false;
  uint64_t gen_ = 0;
  // Ended at every change of gen_: what a connect waits on (dials,
  // measurements) is told to stop when a disconnect or close supersedes it.
  Context genCtx_ = Context::Background();
  Context::CancelFunc genCancel_;
  bool closed_ = false;
  bool started_ = false;
  uint64_t failoverRounds_ = 0;

  Context stop_ = Context::Background();
  Context::CancelFunc stopCancel_;
  std::once_flag stopOnce_;
  std::vector<std::thread> wg_;
  TaskGroup serveTasks_;
  // Measurement threads still running; shared with them, since one may
  // outlast even Close's wait.
  struct Inflight {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
  };
  std::shared_ptr<Inflight> inflight_ = std::make_shared<Inflight>();
};

// ---- the pure parts of connecting, exposed for tests --------------------------------

// The first host named in the addresses ("/ip4/HOST/...", "/dns4/HOST/..."),
// or "".
std::string hostOf(const std::vector<std::string>& addrs);

// Whether a member announced itself within the freshness window before now
// (Unix seconds). A LastSeen of 0 never counts.
bool fresh(const api::MemberInfo& m, int64_t now);

struct RelayPlan {
  std::vector<std::string> exitAddrs;  // the exit's directory addresses
  std::vector<client::HopInfo> relays;  // the path, first hop first
};

// Picks hops-1 fresh member relays for a path to exit (its peer ID text),
// skipping the exit and self. Relays whose public host differs from the
// exit's and from each other's are preferred; when there are too few of
// them, any fresh relay will do. The chosen ones are taken in random order.
Result<RelayPlan> planRelays(const std::vector<api::MemberInfo>& members, const std::string& exit,
                             const std::string& self, int64_t hops, int64_t now);

// The index of the lowest latency; among equal ones the first. -1 when no
// entry holds a latency.
int bestIndex(const std::vector<std::optional<std::chrono::nanoseconds>>& latencies);

}  // namespace emberlane::agent
