/*
 * Runs a member of the network on this machine: it joins, connects client traffic to a chosen exit
 * through a local SOCKS listener, fails over when that exit stops answering, and can share this
 * machine as an exit. Start runs three threads, for failover, heartbeat and coordinator events;
 * the other calls run on their caller's thread. mu_ guards the fields and is held only briefly,
 * while op_mu_ makes commit, disconnect and teardown take turns and is taken first when both are
 * needed. A connect carries the generation it began under, and a disconnect or close raises that
 * number so that late work gives up.
 */
#include "agent/engine.h"

#include <algorithm>
#include <ctime>

#include <boost/asio/strand.hpp>

#include "agent/failover.h"
#include "agent/membership.h"
#include "common/files.h"
#include "common/log.h"
#include "common/net.h"

namespace emberlane::agent {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSuperseded = "connect superseded";
constexpr const char* kNotJoined = "not joined";
constexpr const char* kNoHealthyExit = "no healthy exit available";

// One connect and one ping under ctx; the time of the ping.
Result<std::chrono::nanoseconds> MeasureExit(const Context& ctx, client::Node& node, client::Coordinator& coord,
                                             const p2p::PeerId& exit) {
  // The dial comes before the clock starts, so the time is that of a ping over a connection that
  // already stands, not the cost of setting one up.
  EMB_CHECK(client::ConnectToMember(ctx, node, coord, exit));
  auto t0 = Clock::now();
  auto p = RunBlocking<void>(node.executor(), node.shared_from_this()->Ping(ctx, exit));
  auto took = Clock::now() - t0;
  if (!p) return Fail(p.error());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
}

// The shared pointers are taken by value, so the coroutine keeps the server and the acceptor alive
// while it is suspended, whatever the engine does with its own.
awaitable<void> ServeListener(std::shared_ptr<client::SocksServer> s, std::shared_ptr<tcp::acceptor> ln) {
  (void)co_await s->Serve(*ln);
}

// A coroutine so that CloseOnce can run it on the acceptor's own executor, where it does not race
// with the pending accept. A close error is dropped: nothing could be done with it during
// teardown.
awaitable<Result<void>> CloseAcceptor(std::shared_ptr<tcp::acceptor> ln) {
  boost::system::error_code ec;
  ln->close(ec);
  co_return Result<void>{};
}

}  // namespace

// ---- lifecycle ---------------------------------------------------------------------------

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {}

// Close comes before the loops stop because it still runs coroutines on them; the other way round,
// those blocking calls would have nothing to finish them.
Engine::~Engine() {
  (void)Close();
  if (own_loops_) own_loops_->Stop();
}

// Fails only when the identity cannot be loaded or created. Without usable saved state the engine
// is returned unjoined, and without a node it is returned with a coordinator alone, so methods
// check both pointers before they use them.
Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  std::unique_ptr<Engine> e(new Engine(std::move(cfg)));
  e->id_path_ = JoinPath(e->cfg_.dir, "id.key");
  e->state_path_ = JoinPath(e->cfg_.dir, "state.json");
  e->consent_path_ = JoinPath(e->cfg_.dir, "exit-consent.json");
  e->sharing_ = SharingRecord(JoinPath(e->cfg_.dir, "providing"));
  std::tie(e->stop_, e->stop_cancel_) = Context::WithCancel(Context::Background());
  // A child of stop_, so stopping the engine also ends whatever waits on the current generation.
  std::tie(e->gen_ctx_, e->gen_cancel_) = Context::WithCancel(e->stop_);
  if (e->cfg_.socks_addr.empty()) e->cfg_.socks_addr = kDefaultSocksAddr;
  if (!e->cfg_.proxy) e->cfg_.proxy = std::make_shared<Noop>();
  if (!e->cfg_.coordinators) e->cfg_.coordinators = client::HttpCoordinators();
  // Loops passed in belong to the caller and are not stopped here; own_loops_ is set only for a
  // runtime the engine made, which is what the destructor tests.
  if (e->cfg_.loops) {
    e->loops_ = e->cfg_.loops;
  } else {
    e->own_loops_ = std::make_unique<Runtime>();
    e->loops_ = e->own_loops_.get();
  }

  auto id = client::LoadOrCreateIdentity(e->id_path_);
  if (!id) return Fail(id.error());
  e->id_ = std::make_unique<client::Identity>(std::move(*id));

  auto st = client::LoadState(e->state_path_);
  if (!st) return e;
  e->coord_ = e->cfg_.coordinators(*st);
  auto node = e->NewNode(*st);
  if (!node) return e;
  e->node_ = *node;
  {
    // A failed refresh does not keep the engine from starting; its result is dropped, and later
    // connects refresh again.
    auto [ctx, cancel] = e->RequestContext();
    (void)RefreshDirectory(ctx, *e->coord_, *e->node_);
    cancel();
  }

  // Sharing resumes after a restart only if it was on and the consent file is still there, so
  // removing that file keeps it off.
  if (e->sharing_.On() && FileExists(e->consent_path_)) {
    StartSharing(e->node_, e->sharing_.MemberRate());
    e->providing_ = true;
  }
  return e;
}

Result<std::shared_ptr<client::Node>> Engine::NewNode(const client::State& st) {
  std::vector<client::NodeOption> opts{client::WithConnectionLoops(loops_->executors())};
  // The node gets the background context rather than stop_, so cancelling stop_ does not by itself
  // end it: CloseOnce closes it explicitly, after the SOCKS clients.
  auto node = client::Node::NewNode(loops_->executor(), Context::Background(), *id_, client::RelaysFromState(st), opts);
  if (node) (*node)->usage().SetFile(JoinPath(cfg_.dir, client::kUsageFile));
  return node;
}

// Derived from stop_, so a request ends at its timeout or when the engine closes, whichever is
// first.
std::pair<Context, Context::CancelFunc> Engine::RequestContext() const {
  return Context::WithTimeout(stop_, cfg_.timings.request);
}

// A copy taken under one lock, so coordinator and node belong together even if a join replaces
// both right after. It locks mu_ itself, so the caller must not hold it.
Engine::Membership Engine::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Membership{coord_, node_, id_->PeerID().ToString()};
}

// Does nothing on a second call or after a close. The threads are added under mu_, and CloseOnce
// sets closed_ under it too, so threads_ no longer grows once it is being joined.
void Engine::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  threads_.emplace_back([this] { FailoverLoop(); });
  threads_.emplace_back([this] { HeartbeatLoop(); });
  threads_.emplace_back([this] { EventLoop(); });
}

// Call with mu_ held. The new number marks earlier work as stale, the cancel wakes it if it is
// waiting, and the fresh context serves connects that start afterwards.
void Engine::BumpGenLocked() {
  ++gen_;
  gen_cancel_();
  std::tie(gen_ctx_, gen_cancel_) = Context::WithCancel(stop_);
}

Result<void> Engine::Close() {
  // Once; a call while the first runs waits for it.
  std::call_once(stop_once_, [this] { CloseOnce(); });
  return {};
}

// Must not run on one of the engine's own threads, since it joins them.
void Engine::CloseOnce() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    BumpGenLocked();
  }
  // Ends every request and measurement the loops and the callers wait on.
  stop_cancel_();
  // Joined before op_mu_ is taken and with mu_ free: the failover thread may be in Commit waiting
  // for either lock, and holding it here would deadlock.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }

  // Waits for a commit or disconnect under way on another thread, so the listener and proxy state
  // read below are settled.
  std::lock_guard<std::mutex> op(op_mu_);
  bool proxy_on;
  std::shared_ptr<tcp::acceptor> ln;
  std::shared_ptr<client::SocksServer> socks;
  std::vector<std::shared_ptr<client::Node>> nodes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    proxy_on = proxy_on_;
    proxy_on_ = false;
    connected_ = false;
    ln = socks_ln_;
    socks = socks_;
    // Nodes replaced by a join were kept open for work still using them; they are closed here with
    // the current one.
    nodes.swap(retired_);
    if (node_) nodes.push_back(node_);
  }
  // The desktop setting is the user's: it goes back to "none" only when
  // this engine pointed it at its listener.
  if (proxy_on) (void)cfg_.proxy->Disable();
  if (ln) {
    (void)RunBlocking<void>(ln->get_executor(), CloseAcceptor(ln));
    serve_tasks_.Close("socks listener", 5s);
  }
  // The clients' connections end before the nodes they run over.
  if (socks) socks->Close(5s);
  for (auto& n : nodes) n->Close();
  // Measurements see the engine's stop at once; a dial that has not yet
  // noticed ends with its node.
  (void)measurer_.WaitIdle(cfg_.timings.exit_connect);
}

// ---- membership and status -------------------------------------------------------------

Result<void> Engine::Join(const std::string& coordinator_url, const std::string& invite_token) {
  // Enrolls, saves the state, builds the node and only then swaps the membership in. The network
  // work is done without mu_, and any failure before the swap leaves the running membership as it
  // was.
  auto [ctx, cancel] = RequestContext();
  client::JoinRequest join;
  join.coordinator_url = coordinator_url;
  join.invite_token = invite_token;
  auto st = client::Enroll(ctx, join, *id_);
  if (!st) return Fail(st.error());
  if (auto r = st->Save(state_path_); !r) return r;
  auto node = NewNode(*st);
  if (!node) return Fail(node.error());
  auto coord = cfg_.coordinators(*st);
  (void)RefreshDirectory(ctx, *coord, **node);
  cancel();
  std::lock_guard<std::mutex> lock(mu_);
  // The old node is retired rather than closed, because calls that took a snapshot before the join
  // may still be running over it.
  if (node_) retired_.push_back(node_);
  coord_ = std::move(coord);
  node_ = *node;
  return {};
}

api::Status Engine::Status() {
  // One lock for the whole report, so that exit, route and flags describe the same moment.
  std::lock_guard<std::mutex> lock(mu_);
  api::Status s;
  s.joined = coord_ != nullptr;
  if (coord_) {
    s.network_id = coord_->Membership().network_id;
    s.virtual_ip = coord_->Membership().virtual_ip;
  }
  s.connected = connected_;
  s.current_exit = exit_;
  s.providing = providing_;
  s.proxy_applied = proxy_on_;
  if (socks_ln_) s.socks_addr = socks_ln_addr_;
  // Route, hops and the automatic flag are filled in only while connected. With hops_ at 3, a
  // multi-hop route reads "multi-hop (3 hops)"; a direct one is asked of the node, since it can
  // change while connected.
  if (connected_) {
    if (multi_hop_) {
      s.route = log::Sprintf("multi-hop (%lld hops)", static_cast<long long>(hops_));
    } else if (node_ && !exit_.empty()) {
      if (auto pid = p2p::PeerId::Decode(exit_)) s.route = node_->RouteTo(*pid);
    }
    s.hops = hops_;
    s.auto_exit = auto_exit_;
  }
  return s;
}

Result<api::List<api::MemberInfo>> Engine::Peers() {
  auto m = Current();
  if (!m.coord) return Fail(kNotJoined);
  auto [ctx, cancel] = RequestContext();
  auto dir = m.coord->Directory(ctx);
  cancel();
  if (!dir) return Fail(dir.error());
  return std::move(dir->members);
}

Result<api::Metrics> Engine::Metrics() {
  auto node = Current().node;
  if (!node) return Fail(kNotJoined);
  return node->GetMetrics();
}

Result<api::Usage> Engine::Usage() {
  auto node = Current().node;
  if (!node) return Fail(kNotJoined);
  return node->usage().Report(static_cast<int64_t>(std::time(nullptr)));
}

std::string Engine::SocksAddr() {
  std::lock_guard<std::mutex> lock(mu_);
  // The bound address can differ from the configured one: with port 0 in the configuration, this
  // returns the port the system picked once the listener is open.
  return socks_ln_ ? socks_ln_addr_ : cfg_.socks_addr;
}

// ---- connecting --------------------------------------------------------------------------

Result<void> Engine::OpenListenerLocked(const std::shared_ptr<client::Node>& node, const p2p::PeerId& exit) {
  // Call with mu_ held. The listener is opened by the first commit and then kept, so later
  // connects only change the route of the existing server and clients keep the same address.
  if (socks_ln_) return {};
  // The acceptor and its serving task share this strand, which is what lets CloseAcceptor run
  // without overlapping an accept step.
  auto strand = asio::make_strand(loops_->executor());
  auto ln = ListenTCP(strand, cfg_.socks_addr);
  if (!ln) return Fail(ln.error().Wrap("socks listen"));
  boost::system::error_code ec;
  auto ep = ln->local_endpoint(ec);
  socks_ln_ = std::make_shared<tcp::acceptor>(std::move(*ln));
  socks_ln_addr_ = ec ? cfg_.socks_addr : EndpointText(ep);
  socks_ = client::SocksServer::NewSocksServer(node, exit);
  serve_tasks_.Spawn(strand, "socks listener", ServeListener(socks_, socks_ln_));
  return {};
}

// For callers that do not hold mu_; those that do use StaleLocked, as locking twice would
// deadlock.
bool Engine::Stale(uint64_t gen) const {
  std::lock_guard<std::mutex> lock(mu_);
  return StaleLocked(gen);
}

Result<void> Engine::Connect(const std::string& exit) { return ConnectVia(exit, 1); }

Result<void> Engine::ConnectVia(const std::string& exit, int64_t hops) {
  // Values of 0 and 1, or below, all mean a direct connection; relays are planned from 2 hops up.
  const bool multi_hop = hops >= 2;
  uint64_t gen;
  Context gen_ctx = Context::Background();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The generation is read before anything slow, so a disconnect at any later point makes this
    // connect stale.
    gen = gen_;
    gen_ctx = gen_ctx_;
  }
  auto m = Current();
  if (multi_hop && (!m.coord || !m.node)) return Fail(kNotJoined);

  const bool automatic = exit == "auto";
  std::string exit_text = exit;
  if (automatic) {
    auto best = SelectBestExit(gen_ctx);
    // A disconnect during the choice wins, also over a choice it cut short.
    if (Stale(gen)) return Fail(kSuperseded);
    if (!best) return Fail(best.error());
    exit_text = best->ToString();
  }
  auto exit_id = p2p::PeerId::Decode(exit_text);
  if (!exit_id) return Fail(exit_id.error().Wrap("bad exit peer id"));
  if (!multi_hop) return ConnectDirect(*exit_id, automatic, gen);

  // A path over member relays: planned from the directory; the relays and
  // the exit are reached when the first client connects.
  auto [ctx, cancel] = Context::WithTimeout(gen_ctx, cfg_.timings.exit_connect);
  // The directory is the only request on this path, and it runs under the generation's context, so
  // a disconnect cuts it short.
  auto dir = m.coord->Directory(ctx);
  cancel();
  if (Stale(gen)) return Fail(kSuperseded);
  if (!dir) return Fail(dir.error());
  auto plan = PlanRelays(client::MembersOf(*dir), exit_text, m.self, hops, UnixNow());
  if (!plan) return Fail(plan.error());
  Route route;
  route.exit = *exit_id;
  // automatic_mode is left at its default here, since failover does not watch multi-hop routes.
  route.automatic_exit = automatic;
  route.hops = hops;
  route.path = std::move(*plan);
  return Commit(route, m.node, gen);
}

// Shared by ConnectVia and failover. Both pass in the generation they started from rather than
// reading it here, so a disconnect before this call is noticed too.
Result<void> Engine::ConnectDirect(const p2p::PeerId& exit, bool automatic, uint64_t gen) {
  Membership m;
  Context gen_ctx = Context::Background();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (StaleLocked(gen)) return Fail(kSuperseded);
    m = Membership{coord_, node_, ""};
    // Read under the same lock as the stale check, so this context is the one that a disconnect of
    // this generation cancels.
    gen_ctx = gen_ctx_;
  }
  if (!m.node || !m.coord) return Fail(kNotJoined);

  // The exit is reached with no lock held, under the connect's deadline,
  // which a disconnect or close ends at once.
  auto [ctx, cancel] = Context::WithTimeout(gen_ctx, cfg_.timings.exit_connect);
  auto reached = client::ConnectToMember(ctx, *m.node, *m.coord, exit);
  if (reached) (void)RefreshDirectory(ctx, *m.coord, *m.node);
  cancel();
  // A disconnect that came while the exit was being reached wins, also
  // over a dial it made fail.
  if (Stale(gen)) return Fail(kSuperseded);
  if (!reached) return Fail(reached.error().Wrap("connect to exit"));
  Route route;
  route.exit = exit;
  route.automatic_mode = automatic;
  route.automatic_exit = automatic;
  return Commit(route, m.node, gen);
}

// Makes a route live in two steps under mu_, with the proxy setting changed in between while mu_
// is free, so Status need not wait for the desktop. op_mu_ is held throughout to keep other
// commits and disconnects out.
Result<void> Engine::Commit(const Route& route, const std::shared_ptr<client::Node>& node, uint64_t gen) {
  std::lock_guard<std::mutex> op(op_mu_);
  std::string addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (StaleLocked(gen)) return Fail(kSuperseded);
    // Listener and route are in place before the proxy setting points programs at the address.
    if (auto r = OpenListenerLocked(node, route.exit); !r) return r;
    if (route.path) {
      socks_->SetPath(route.exit, route.path->exit_addrs, route.path->relays, true);
    } else {
      socks_->Set(route.exit, true);
    }
    addr = socks_ln_addr_;
  }
  // A proxy setting that cannot be applied does not fail the connect: the listener works without
  // it, and Status reports proxy_applied as false.
  bool applied = cfg_.proxy->Enable(addr).has_value();

  {
    std::lock_guard<std::mutex> lock(mu_);
    // Disconnect raises the generation before it waits for op_mu_, so it can do so during Enable.
    // If this connect began at 4 and gen_ is now 5, nothing is recorded, the setting is undone
    // below and the waiting disconnect then clears the route.
    if (!StaleLocked(gen)) {
      connected_ = true;
      exit_ = route.exit.ToString();
      auto_mode_ = route.automatic_mode;
      auto_exit_ = route.automatic_exit;
      multi_hop_ = route.path.has_value();
      hops_ = route.hops;
      mon_fails_ = 0;
      proxy_on_ = applied;
      return {};
    }
  }
  if (applied) (void)cfg_.proxy->Disable();
  return Fail(kSuperseded);
}

Result<void> Engine::Disconnect() {
  {
    // Supersede a connect that is still choosing or reaching its exit now,
    // rather than after it let go of op_mu_.
    std::lock_guard<std::mutex> lock(mu_);
    BumpGenLocked();
  }
  std::lock_guard<std::mutex> op(op_mu_);
  std::shared_ptr<client::SocksServer> socks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Raised again for a connect that began while this call waited for op_mu_. If the first bump
    // made 5 and such a connect took 5, it is still dialing now, and the move to 6 stops it from
    // committing after the disconnect.
    BumpGenLocked();
    socks = socks_;
  }
  // The listener stays open; only the server's route is taken away, so the next connect finds the
  // same address.
  if (socks) socks->Set(p2p::PeerId{}, false);
  (void)cfg_.proxy->Disable();
  std::lock_guard<std::mutex> lock(mu_);
  proxy_on_ = false;
  connected_ = false;
  auto_mode_ = false;
  auto_exit_ = false;
  multi_hop_ = false;
  exit_.clear();
  hops_ = 0;
  mon_fails_ = 0;
  return {};
}

// ---- exits and selection -----------------------------------------------------------------

std::vector<std::optional<std::chrono::nanoseconds>> Engine::Measure(const Context& ctx, Clock::duration deadline,
                                                                     const Membership& m,
                                                                     const std::vector<p2p::PeerId>& exits) {
  // The threads hold the node and the coordinator for as long as they run.
  return measurer_.MeasureAll(ctx, deadline, exits,
                              [node = m.node, coord = m.coord](const Context& mctx, const p2p::PeerId& exit) {
                                return MeasureExit(mctx, *node, *coord, exit);
                              });
}

Result<p2p::PeerId> Engine::SelectBestExit(const Context& ctx) {
  auto m = Current();
  if (!m.coord || !m.node) return Fail(kNotJoined);
  std::vector<p2p::PeerId> ids;
  {
    // A directory that cannot be read leaves no exit to measure.
    auto [dctx, cancel] = Context::WithTimeout(ctx, cfg_.timings.select_measure);
    auto dir = m.coord->Directory(dctx);
    cancel();
    if (dir) ids = ExitCandidates(client::MembersOf(*dir), m.self, UnixNow());
  }
  // The directory read and the measurements each get select_measure as their limit, so a choice
  // can take about twice that time. Entry i of lat belongs to ids[i], which is why the best index
  // can be used on ids directly.
  auto lat = Measure(ctx, cfg_.timings.select_measure, m, ids);
  int best = BestIndex(lat);
  if (best < 0) return Fail(kNoHealthyExit);
  return ids[best];
}

Result<std::vector<api::ExitHealth>> Engine::Exits() {
  auto m = Current();
  if (!m.coord) return Fail(kNotJoined);
  auto [ctx, cancel] = RequestContext();
  auto dir = m.coord->Directory(ctx);
  cancel();
  if (!dir) return Fail(dir.error());
  int64_t now = UnixNow();

  std::vector<api::ExitHealth> out;
  std::vector<p2p::PeerId> measure;
  std::vector<size_t> slot;  // the entry of out that each measurement fills
  for (const auto& member : client::MembersOf(*dir)) {
    // This machine is left out: it cannot be its own exit.
    if (!member.is_exit || member.peer_id == m.self) continue;
    // A latency of -1 stays when the exit is not fresh, its id does not decode, there is no node,
    // or the measurement brought no result.
    api::ExitHealth h{member.peer_id, member.virtual_ip, member.label, Fresh(member, now), -1};
    if (h.healthy && m.node) {
      if (auto id = p2p::PeerId::Decode(member.peer_id)) {
        measure.push_back(*id);
        // The size before the push is the index this entry is about to get. If the first listed
        // exit is stale and the next two are healthy, slot is {1, 2}, and lat[0] goes to out[1].
        slot.push_back(out.size());
      }
    }
    out.push_back(std::move(h));
  }
  if (m.node && !measure.empty()) {
    // Bound to stop_ rather than a generation, so a disconnect does not cut a listing short.
    auto lat = Measure(stop_, cfg_.timings.list_measure, m, measure);
    for (size_t i = 0; i < lat.size(); ++i) {
      // The cast drops the fraction: 12.9 ms is listed as 12, and anything under a millisecond as
      // 0, which still differs from -1.
      if (lat[i]) out[slot[i]].latency_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*lat[i]).count();
    }
  }
  return out;
}

// ---- failover ------------------------------------------------------------------------------

Result<void> Engine::PingExit(const p2p::PeerId& exit) {
  auto node = Current().node;
  if (!node) return Fail("no node");
  auto [ctx, cancel] = Context::WithTimeout(stop_, cfg_.timings.health_ping);
  auto r = RunBlocking<void>(node->executor(), node->Ping(ctx, exit));
  cancel();
  return r;
}

uint64_t Engine::FailoverRounds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failover_rounds_;
}

void Engine::FailoverLoop() {
  auto next = Clock::now() + cfg_.timings.failover_interval;
  for (;;) {
    auto now = Clock::now();
    if (next > now && stop_.WaitFor(next - now)) return;
    // Needed besides the wait above, which is skipped when a round is already due.
    if (stop_.Done()) return;
    CheckFailover();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counts finished rounds, including those that found nothing to watch.
      ++failover_rounds_;
    }
    next += cfg_.timings.failover_interval;
    // Rounds keep a fixed beat, but missed ones are not made up. At a 10 s interval, a round begun
    // at 10 that ends at 35 is followed by one at once and the next at 45, not by a burst for 20
    // and 30.
    if (next < Clock::now()) next = Clock::now();
  }
}

void Engine::CheckFailover() {
  std::string exit;
  uint64_t gen;
  Context gen_ctx = Context::Background();
  bool watched, automatic;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gen_ctx = gen_ctx_;
    exit = exit_;
    gen = gen_;
    automatic = auto_mode_;
    // A multi-hop route reaches its exit afresh with every client: there
    // is no standing connection to check.
    watched = !closed_ && connected_ && node_ && !exit_.empty() && !multi_hop_;
  }
  if (!watched) return;
  auto id = p2p::PeerId::Decode(exit);
  if (!id) return;

  auto ping = PingExit(*id);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The ping ran without the lock, so its result counts only if the same connection still
    // stands. The exit is compared as well because Commit switches exits without raising gen_.
    if (gen_ != gen || !connected_ || exit_ != exit) return;
    if (ping) {
      mon_fails_ = 0;
      return;
    }
    // With failover_after at 3, the first two failures in a row return here and the third goes on.
    // The count is cleared by a good ping, a commit or a disconnect, so after an unsuccessful
    // failover the next failed round tries again.
    if (++mon_fails_ < cfg_.timings.failover_after) return;
  }
  log::Printf("exit %s unreachable (%s); failing over", exit.c_str(), ping.error().message().c_str());
  // The callbacks keep the context and generation read at the start, so a disconnect ends a
  // failover in progress instead of being undone by it.
  FailOver(*id, automatic,
           FailoverActions{
               .select_best = [&] { return SelectBestExit(gen_ctx); },
               .connect = [&](const p2p::PeerId& to, bool automatic_exit) { return ConnectDirect(to, automatic_exit, gen); },
               .ping = [&](const p2p::PeerId& to) { return PingExit(to); },
           });
}

// ---- the coordinator's side: heartbeat and events ------------------------------------------

void Engine::HeartbeatLoop() {
  // The callback reads the membership afresh for each beat, so a join or a change in sharing takes
  // effect without restarting the loop. An empty result means there is nothing to announce.
  RunHeartbeat(stop_, HeartbeatTimings{cfg_.timings.heartbeat_interval, cfg_.timings.request},
               [this]() -> std::optional<Beat> {
                 Membership m;
                 {
                   std::lock_guard<std::mutex> lock(mu_);
                   if (!providing_) return std::nullopt;
                   m = Membership{coord_, node_, ""};
                 }
                 if (!m.coord || !m.node) return std::nullopt;
                 return Beat{m.coord, Announcement(*m.node, /*exit=*/true, /*relay=*/false)};
               });
}

void Engine::EventLoop() {
  for (;;) {
    if (stop_.Done()) return;
    std::shared_ptr<client::Coordinator> coord;
    {
      std::lock_guard<std::mutex> lock(mu_);
      coord = coord_;
    }
    if (!coord) {
      if (stop_.WaitFor(cfg_.timings.join_poll)) return;
      continue;
    }
    // The subscription ends with the engine (its context is a child of
    // stop_) or when the watcher sees that a join replaced the membership.
    auto [sub, cancel] = Context::WithCancel(stop_);
    // SubscribeEvents occupies this thread, so noticing a replaced membership takes a second one.
    // Comparing pointers is enough: coord keeps the old object alive, so its address cannot be
    // reused.
    std::thread watcher([this, sub = sub, cancel = cancel, coord] {
      while (!sub.WaitFor(cfg_.timings.watch_interval)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (coord_ != coord) break;
      }
      cancel();
    });
    coord->SubscribeEvents(sub, [this] { OnEvent(); });
    // If the subscription ended by itself, the watcher is still waiting; without this cancel the
    // join below would last until the next join or close.
    cancel();
    watcher.join();
  }
}

void Engine::OnEvent() {
  Membership m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Events matter here only while sharing; connects refresh the directory on their own.
    if (!providing_) return;
    m = Membership{coord_, node_, ""};
  }
  if (!m.coord || !m.node) return;
  auto [ctx, cancel] = RequestContext();
  (void)RefreshDirectory(ctx, *m.coord, *m.node);
  cancel();
}

// ---- sharing ---------------------------------------------------------------------------------

void Engine::AnnounceSharing(bool on) {
  // Best effort: sharing has already changed locally, so a failed announcement is not reported.
  auto m = Current();
  if (!m.coord || !m.node) return;
  (void)AnnounceOnce(stop_, cfg_.timings.request, *m.coord, Announcement(*m.node, on, /*relay=*/false));
}

Result<bool> Engine::SetProvide(bool on) { return SetProvide(on, std::nullopt); }

// The returned bool tells whether consent is still needed: true means the consent file is missing
// and nothing was changed, false that the switch was made.
Result<bool> Engine::SetProvide(bool on, std::optional<int64_t> member_rate) {
  auto node = Current().node;
  if (!node) return Fail(kNotJoined);
  if (on) {
    if (!FileExists(consent_path_)) return true;
    // Without a given rate, the one the node already uses is kept.
    StartSharing(node, member_rate.value_or(node->usage().MemberRate()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Set after sharing has started, so the heartbeat does not announce an exit that is not yet
      // ready.
      providing_ = true;
    }
    (void)sharing_.Set(true, node->usage().MemberRate());
  } else {
    StopSharing(node);
    {
      std::lock_guard<std::mutex> lock(mu_);
      providing_ = false;
    }
    (void)sharing_.Set(false, 0);
  }
  // Sent at once instead of with the next beat. When turning off it is also the withdrawal, since
  // the heartbeat falls silent once providing_ is false.
  AnnounceSharing(on);
  return false;
}

}  // namespace emberlane::agent
