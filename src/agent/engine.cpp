#include "agent/engine.h"

#include <algorithm>
#include <atomic>
#include <random>

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <boost/asio/strand.hpp>

#include "api/json.h"
#include "client/node/exit.h"
#include "common/files.h"
#include "common/hostport.h"
#include "common/log.h"
#include "exitpolicy/exitpolicy.h"

namespace emberlane::agent {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSuperseded = "connect superseded";
constexpr const char* kNotJoined = "not joined";
constexpr const char* kNoHealthyExit = "no healthy exit available";

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<api::MemberInfo> membersOf(const api::DirectoryResponse& dir) {
  return dir.Members.value_or(std::vector<api::MemberInfo>{});
}

// Makes the node's allowed-peer set the current member list; a failed
// fetch leaves the set as it was.
void refreshAllowed(const Context& ctx, const client::State& st, client::Node& node) {
  auto dir = st.Directory(ctx);
  if (!dir) return;
  std::vector<p2p::PeerId> ids;
  for (const auto& m : dir->Members.value_or(std::vector<api::MemberInfo>{})) {
    if (auto id = p2p::PeerId::Decode(m.PeerID)) ids.push_back(std::move(*id));
  }
  node.SetAllowedPeers(ids);
  node.usage().SetDirectory(dir->Members.value_or(std::vector<api::MemberInfo>{}));
}

// The "providing" file holds the cap per member while sharing: "1" for
// none, else {"member_rate":N}.
std::string provideText(int64_t member_rate) {
  if (member_rate <= 0) return "1";
  return "{\"member_rate\":" + std::to_string(member_rate) + "}";
}

int64_t provideRate(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return 0;
  auto o = api::json::Object::Parse(*text, true);
  int64_t rate = 0;
  if (!o || !o->Int("member_rate", rate)) return 0;
  return std::max<int64_t>(rate, 0);
}

// One connect and one ping under one deadline; the time of the ping.
Result<std::chrono::nanoseconds> measureExit(const Context& parent, Clock::duration deadline, client::Node& node,
                                             const client::State& st, const p2p::PeerId& exit) {
  auto [ctx, cancel] = Context::WithTimeout(parent, deadline);
  auto r = client::ConnectToMember(ctx, node, st, exit);
  if (!r) {
    cancel();
    return Fail(r.error());
  }
  auto t0 = Clock::now();
  auto p = RunBlocking<void>(node.executor(), node.shared_from_this()->Ping(ctx, exit));
  auto took = Clock::now() - t0;
  cancel();
  if (!p) return Fail(p.error());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(took);
}

}  // namespace

// Measures every exit at the same time (at most kMaxParallelMeasurements
// at once) and answers by the deadline, or at once when ctx ends; the
// result keeps the order of exits. The node's connect bounds the dial by
// the deadline but not the handshake after it, so a measurement can
// outlast its deadline: its result is then dropped, and its thread finishes
// on its own, counted in inflight_ for Close.
std::vector<std::optional<std::chrono::nanoseconds>> Engine::measureAll(
    const Context& ctx, Clock::duration deadline, const std::shared_ptr<client::Node>& node,
    const std::shared_ptr<const client::State>& st, const std::vector<p2p::PeerId>& exits) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<std::chrono::nanoseconds>> lat;
    size_t next = 0, done = 0;
    bool answered = false;
  };
  auto sh = std::make_shared<Shared>();
  sh->lat.resize(exits.size());
  const auto until = Clock::now() + deadline;
  auto [mctx, cancel] = Context::WithDeadline(ctx, until);

  auto inflight = inflight_;
  auto worker = [inflight, sh, node, st, exits, mctx = mctx, deadline] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(sh->mu);
        if (sh->next >= exits.size() || sh->answered) break;
        i = sh->next++;
      }
      auto r = measureExit(mctx, deadline, *node, *st, exits[i]);
      std::lock_guard<std::mutex> lock(sh->mu);
      if (r && !sh->answered) sh->lat[i] = *r;
      ++sh->done;
      sh->cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(inflight->mu);
    if (--inflight->count == 0) inflight->cv.notify_all();
  };
  size_t n = std::min(exits.size(), kMaxParallelMeasurements);
  {
    std::lock_guard<std::mutex> lock(inflight->mu);
    inflight->count += n;
  }
  for (size_t i = 0; i < n; ++i) std::thread(worker).detach();

  auto id = mctx.OnCancel([sh] {
    std::lock_guard<std::mutex> lock(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(sh->mu);
  sh->cv.wait_until(lock, until, [&] { return sh->done == exits.size() || mctx.Done(); });
  sh->answered = true;
  auto out = sh->lat;
  lock.unlock();
  mctx.RemoveCallback(id);
  cancel();
  return out;
}

namespace {

// Opens a TCP listener on "host:port"; a name is resolved and its first
// address used.
Result<std::shared_ptr<tcp::acceptor>> listenTCP(const asio::any_io_executor& ex, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail("listen tcp " + addr + ": " + hp.error().message());
  auto [host, port_text] = *hp;
  boost::system::error_code ec;
  asio::ip::address ip;
  if (host.empty()) {
    ip = asio::ip::address_v4::any();
  } else if (auto lit = asio::ip::make_address(host, ec); !ec) {
    ip = lit;
  } else {
    asio::io_context io;
    tcp::resolver r(io);
    auto res = r.resolve(host, "", ec);
    if (ec || res.empty()) return Fail("listen tcp " + addr + ": lookup " + host + ": no such host");
    ip = res.begin()->endpoint().address();
  }
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Fail("listen tcp " + addr + ": unknown port");
  }
  auto acc = std::make_shared<tcp::acceptor>(ex);
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto fail = [&](const char* op) {
    return Fail("listen tcp " + addr + ": " + op + ": " + ErrnoText(ec.value()));
  };
  acc->open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return fail("bind");
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acc;
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

awaitable<void> serveListener(std::shared_ptr<client::SocksServer> s, std::shared_ptr<tcp::acceptor> ln) {
  (void)co_await s->Serve(*ln);
}

awaitable<Result<void>> closeAcceptor(std::shared_ptr<tcp::acceptor> ln) {
  boost::system::error_code ec;
  ln->close(ec);
  co_return Result<void>{};
}

std::mt19937_64& shuffleSource(std::unique_lock<std::mutex>& lock) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  lock = std::unique_lock<std::mutex>(mu);
  return rng;
}

bool publicHost(const std::string& h) {
  return !h.empty() && h.rfind("127.", 0) != 0 && h != "::1" && h != "localhost";
}

}  // namespace

// ---- pure helpers ----------------------------------------------------------------------

std::string hostOf(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      size_t slash = a.find('/', start);
      parts.push_back(a.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const auto& p = parts[i];
      if ((p == "dns" || p == "ip4" || p == "ip6" || p == "dns4" || p == "dns6") && !parts[i + 1].empty()) {
        return parts[i + 1];
      }
    }
  }
  return "";
}

bool fresh(const api::MemberInfo& m, int64_t now) {
  return m.LastSeen > 0 && now - m.LastSeen <= kFreshWindow.count();
}

Result<RelayPlan> planRelays(const std::vector<api::MemberInfo>& members, const std::string& exit,
                             const std::string& self, int64_t hops, int64_t now) {
  RelayPlan plan;
  for (const auto& m : members) {
    if (m.PeerID == exit) plan.exitAddrs = m.Addrs.value_or(std::vector<std::string>{});
  }
  const std::string exitHost = hostOf(plan.exitAddrs);

  std::vector<client::HopInfo> all, distinct;
  std::vector<std::string> taken;  // public hosts already in distinct
  for (const auto& m : members) {
    if (m.PeerID == exit || m.PeerID == self || !m.IsRelay || !fresh(m, now)) continue;
    auto id = p2p::PeerId::Decode(m.PeerID);
    if (!id) continue;
    client::HopInfo hop{*id, m.Addrs.value_or(std::vector<std::string>{})};
    all.push_back(hop);
    std::string h = hostOf(hop.Addrs);
    if (publicHost(h)) {
      if (h == exitHost || std::find(taken.begin(), taken.end(), h) != taken.end()) continue;
      taken.push_back(h);
    }
    distinct.push_back(std::move(hop));
  }

  const size_t need = hops > 1 ? static_cast<size_t>(hops - 1) : 0;
  std::vector<client::HopInfo>& pool = distinct.size() >= need ? distinct : all;
  if (pool.size() < need) {
    return Fail(log::Sprintf("multi-hop needs %zu relays, only %zu available", need, pool.size()));
  }
  {
    std::unique_lock<std::mutex> lock;
    std::shuffle(pool.begin(), pool.end(), shuffleSource(lock));
  }
  pool.resize(need);
  plan.relays = std::move(pool);
  return plan;
}

int bestIndex(const std::vector<std::optional<std::chrono::nanoseconds>>& latencies) {
  int best = -1;
  for (size_t i = 0; i < latencies.size(); ++i) {
    if (!latencies[i]) continue;
    if (best < 0 || *latencies[i] < *latencies[best]) best = static_cast<int>(i);
  }
  return best;
}

// ---- lifecycle ---------------------------------------------------------------------------

Engine::Engine(Config cfg) : cfg_(std::move(cfg)) {}

Engine::~Engine() {
  (void)Close();
  if (ownLoops_) ownLoops_->Stop();
}

Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  std::unique_ptr<Engine> e(new Engine(std::move(cfg)));
  e->idPath_ = JoinPath(e->cfg_.Dir, "id.key");
  e->statePath_ = JoinPath(e->cfg_.Dir, "state.json");
  e->consentPath_ = JoinPath(e->cfg_.Dir, "exit-consent.json");
  e->providePath_ = JoinPath(e->cfg_.Dir, "providing");
  std::tie(e->stop_, e->stopCancel_) = Context::WithCancel(Context::Background());
  std::tie(e->genCtx_, e->genCancel_) = Context::WithCancel(e->stop_);
  if (e->cfg_.SocksAddr.empty()) e->cfg_.SocksAddr = kDefaultSocksAddr;
  if (!e->cfg_.Proxy) e->cfg_.Proxy = std::make_shared<Noop>();
  if (e->cfg_.Loops) {
    e->loops_ = e->cfg_.Loops;
  } else {
    e->ownLoops_ = std::make_unique<Runtime>();
    e->loops_ = e->ownLoops_.get();
  }

  auto id = client::LoadOrCreateIdentity(e->idPath_);
  if (!id) return Fail(id.error());
  e->id_ = std::make_unique<client::Identity>(std::move(*id));

  auto st = client::LoadState(e->statePath_);
  if (!st) return e;
  e->st_ = std::make_shared<const client::State>(std::move(*st));
  auto node = e->newNode(*e->st_);
  if (!node) return e;
  e->node_ = *node;
  {
    auto [ctx, cancel] = e->requestContext();
    refreshAllowed(ctx, *e->st_, *e->node_);
    cancel();
  }

  if (e->provideMarked() && FileExists(e->consentPath_)) {
    e->node_->usage().SetMemberRate(provideRate(e->providePath_));
    client::EnableExit(e->node_, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
    e->providing_ = true;
  }
  return e;
}

Result<std::shared_ptr<client::Node>> Engine::newNode(const client::State& st) {
  std::vector<client::NodeOption> opts{client::WithConnectionLoops(loops_->executors())};
  auto node = client::Node::NewNode(loops_->executor(), Context::Background(), *id_, client::RelaysFromState(st), opts);
  if (node) (*node)->usage().SetFile(JoinPath(cfg_.Dir, client::kUsageFile));
  return node;
}

std::pair<Context, Context::CancelFunc> Engine::requestContext() const {
  return Context::WithTimeout(stop_, cfg_.Timings.Request);
}

void Engine::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || closed_) return;
  started_ = true;
  wg_.emplace_back([this] { failoverLoop(); });
  wg_.emplace_back([this] { heartbeatLoop(); });
  wg_.emplace_back([this] { eventLoop(); });
}

void Engine::bumpGenLocked() {
  ++gen_;
  genCancel_();
  std::tie(genCtx_, genCancel_) = Context::WithCancel(stop_);
}

Result<void> Engine::Close() {
  // Once; a call while the first runs waits for it.
  std::call_once(stopOnce_, [this] { closeOnce(); });
  return {};
}

void Engine::closeOnce() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    bumpGenLocked();
  }
  // Ends every request and measurement the loops and the callers wait on.
  stopCancel_();
  for (auto& t : wg_) {
    if (t.joinable()) t.join();
  }

  std::lock_guard<std::mutex> op(opMu_);
  bool proxyOn;
  std::shared_ptr<tcp::acceptor> ln;
  std::vector<std::shared_ptr<client::Node>> nodes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    proxyOn = proxyOn_;
    proxyOn_ = false;
    connected_ = false;
    ln = socksLn_;
    nodes.swap(retired_);
    if (node_) nodes.push_back(node_);
  }
  // The desktop setting is the user's: it goes back to "none" only when
  // this engine pointed it at its listener.
  if (proxyOn) (void)cfg_.Proxy->Disable();
  if (ln) {
    (void)RunBlocking<void>(ln->get_executor(), closeAcceptor(ln));
    serveTasks_.Wait(5s);
  }
  for (auto& n : nodes) n->Close();
  // Measurements see the engine's stop at once; a dial that has not yet
  // noticed ends with its node.
  std::unique_lock<std::mutex> wait(inflight_->mu);
  inflight_->cv.wait_for(wait, cfg_.Timings.ExitConnect, [&] { return inflight_->count == 0; });
}

// ---- membership and status -------------------------------------------------------------

Result<void> Engine::Join(const std::string& coordinator_url, const std::string& invite_token) {
  auto [ctx, cancel] = requestContext();
  auto st = client::Enroll(ctx, coordinator_url, invite_token, *id_, {});
  if (!st) return Fail(st.error());
  if (auto r = st->Save(statePath_); !r) return r;
  auto node = newNode(*st);
  if (!node) return Fail(node.error());
  refreshAllowed(ctx, *st, **node);
  cancel();
  std::lock_guard<std::mutex> lock(mu_);
  if (node_) retired_.push_back(node_);
  st_ = std::make_shared<const client::State>(std::move(*st));
  node_ = *node;
  return {};
}

api::Status Engine::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  api::Status s;
  s.Joined = st_ != nullptr;
  if (st_) {
    s.NetworkID = st_->NetworkID;
    s.VirtualIP = st_->VirtualIP;
  }
  s.Connected = connected_;
  s.CurrentExit = exit_;
  s.Providing = providing_;
  s.ProxyApplied = proxyOn_;
  if (socksLn_) s.SocksAddr = socksLnAddr_;
  if (connected_) {
    if (multiHop_) {
      s.Route = log::Sprintf("multi-hop (%lld hops)", static_cast<long long>(hops_));
    } else if (node_ && !exit_.empty()) {
      if (auto pid = p2p::PeerId::Decode(exit_)) s.Route = node_->RouteTo(*pid);
    }
    s.Hops = hops_;
    s.Auto = autoExit_;
  }
  return s;
}

Result<api::List<api::MemberInfo>> Engine::Peers() {
  std::shared_ptr<const client::State> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st = st_;
  }
  if (!st) return Fail(kNotJoined);
  auto [ctx, cancel] = requestContext();
  auto dir = st->Directory(ctx);
  cancel();
  if (!dir) return Fail(dir.error());
  return std::move(dir->Members);
}

Result<api::Metrics> Engine::Metrics() {
  std::shared_ptr<client::Node> node;
  {
    std::lock_guard<std::mutex> lock(mu_);
    node = node_;
  }
  if (!node) return Fail(kNotJoined);
  return node->GetMetrics();
}

Result<api::Usage> Engine::Usage() {
  std::shared_ptr<client::Node> node;
  {
    std::lock_guard<std::mutex> lock(mu_);
    node = node_;
  }
  if (!node) return Fail(kNotJoined);
  return node->usage().Report(static_cast<int64_t>(std::time(nullptr)));
}

std::string Engine::SocksAddr() {
  std::lock_guard<std::mutex> lock(mu_);
  return socksLn_ ? socksLnAddr_ : cfg_.SocksAddr;
}

// ---- connecting --------------------------------------------------------------------------

Result<void> Engine::openListenerLocked(const std::shared_ptr<client::Node>& node, const p2p::PeerId& exit) {
  if (socksLn_) return {};
  auto strand = asio::make_strand(loops_->executor());
  auto ln = listenTCP(strand, cfg_.SocksAddr);
  if (!ln) return Fail(ln.error().Wrap("socks listen"));
  boost::system::error_code ec;
  auto ep = (*ln)->local_endpoint(ec);
  socksLn_ = *ln;
  socksLnAddr_ = ec ? cfg_.SocksAddr : endpointText(ep);
  socks_ = client::SocksServer::NewSocksServer(node, exit);
  serveTasks_.Spawn(strand, "socks listener", serveListener(socks_, socksLn_));
  return {};
}

bool Engine::stale(uint64_t gen) const {
  std::lock_guard<std::mutex> lock(mu_);
  return staleLocked(gen);
}

Result<void> Engine::Connect(const std::string& exit) {
  uint64_t gen;
  Context genCtx = Context::Background();
  {
    std::lock_guard<std::mutex> lock(mu_);
    gen = gen_;
    genCtx = genCtx_;
  }
  if (exit == "auto") {
    auto best = selectBestExit(genCtx);
    // A disconnect during the choice wins, also over a choice it cut short.
    if (stale(gen)) return Fail(kSuperseded);
    if (!best) return Fail(best.error());
    return connectTo(*best, true, gen);
  }
  auto id = p2p::PeerId::Decode(exit);
  if (!id) return Fail(id.error().Wrap("bad exit peer id"));
  return connectTo(*id, false, gen);
}

Result<void> Engine::connectTo(const p2p::PeerId& exit, bool automatic, uint64_t gen) {
  std::shared_ptr<client::Node> node;
  std::shared_ptr<const client::State> st;
  Context genCtx = Context::Background();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (staleLocked(gen)) return Fail(kSuperseded);
    node = node_;
    st = st_;
    genCtx = genCtx_;
  }
  if (!node || !st) return Fail(kNotJoined);

  // The exit is reached with no lock held, under the connect's deadline,
  // which a disconnect or close ends at once.
  auto [ctx, cancel] = Context::WithTimeout(genCtx, cfg_.Timings.ExitConnect);
  auto reached = client::ConnectToMember(ctx, *node, *st, exit);
  if (reached) refreshAllowed(ctx, *st, *node);
  cancel();
  // A disconnect that came while the exit was being reached wins, also
  // over a dial it made fail.
  if (stale(gen)) return Fail(kSuperseded);
  if (!reached) return Fail(reached.error().Wrap("connect to exit"));

  std::lock_guard<std::mutex> op(opMu_);
  std::string addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (staleLocked(gen)) return Fail(kSuperseded);
    if (auto r = openListenerLocked(node, exit); !r) return r;
    socks_->Set(exit, true);
    addr = socksLnAddr_;
  }
  bool applied = cfg_.Proxy->Enable(addr).has_value();

  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!staleLocked(gen)) {
      connected_ = true;
      exit_ = exit.ToString();
      autoMode_ = automatic;
      autoExit_ = automatic;
      multiHop_ = false;
      hops_ = 1;
      monFails_ = 0;
      proxyOn_ = applied;
      return {};
    }
  }
  if (applied) (void)cfg_.Proxy->Disable();
  return Fail(kSuperseded);
}

Result<void> Engine::ConnectVia(const std::string& exit, int64_t hops) {
  if (hops < 2) return Connect(exit);
  const bool automatic = exit == "auto";
  uint64_t gen;
  Context genCtx = Context::Background();
  std::shared_ptr<const client::State> st;
  std::shared_ptr<client::Node> node;
  std::string self;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gen = gen_;
    genCtx = genCtx_;
    st = st_;
    node = node_;
    self = id_->PeerID().ToString();
  }
  if (!st || !node) return Fail(kNotJoined);

  std::string exitText = exit;
  if (automatic) {
    auto best = selectBestExit(genCtx);
    if (stale(gen)) return Fail(kSuperseded);
    if (!best) return Fail(best.error());
    exitText = best->ToString();
  }
  auto exitId = p2p::PeerId::Decode(exitText);
  if (!exitId) return Fail(exitId.error().Wrap("bad exit peer id"));

  auto [ctx, cancel] = Context::WithTimeout(genCtx, cfg_.Timings.ExitConnect);
  auto dir = st->Directory(ctx);
  cancel();
  if (stale(gen)) return Fail(kSuperseded);
  if (!dir) return Fail(dir.error());
  auto plan = planRelays(membersOf(*dir), exitText, self, hops, unixNow());
  if (!plan) return Fail(plan.error());

  std::lock_guard<std::mutex> op(opMu_);
  std::string addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (staleLocked(gen)) return Fail(kSuperseded);
    if (auto r = openListenerLocked(node, *exitId); !r) return r;
    socks_->SetPath(*exitId, plan->exitAddrs, plan->relays, true);
    addr = socksLnAddr_;
  }
  bool applied = cfg_.Proxy->Enable(addr).has_value();

  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!staleLocked(gen)) {
      connected_ = true;
      exit_ = exitText;
      autoMode_ = false;
      autoExit_ = automatic;
      multiHop_ = true;
      hops_ = hops;
      monFails_ = 0;
      proxyOn_ = applied;
      return {};
    }
  }
  if (applied) (void)cfg_.Proxy->Disable();
  return Fail(kSuperseded);
}

Result<void> Engine::Disconnect() {
  {
    // Supersede a connect that is still choosing or reaching its exit now,
    // rather than after it let go of opMu_.
    std::lock_guard<std::mutex> lock(mu_);
    bumpGenLocked();
  }
  std::lock_guard<std::mutex> op(opMu_);
  std::shared_ptr<client::SocksServer> socks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    bumpGenLocked();
    socks = socks_;
  }
  if (socks) socks->Set(p2p::PeerId{}, false);
  (void)cfg_.Proxy->Disable();
  std::lock_guard<std::mutex> lock(mu_);
  proxyOn_ = false;
  connected_ = false;
  autoMode_ = false;
  autoExit_ = false;
  multiHop_ = false;
  exit_.clear();
  hops_ = 0;
  monFails_ = 0;
  return {};
}

// ---- exits, selection, failover, heartbeat -------------------------------------------------

Engine::Candidates Engine::exitCandidates(const Context& ctx) {
  Candidates c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c.self = id_->PeerID().ToString();
    c.st = st_;
    c.node = node_;
  }
  if (!c.st) return c;
  auto dir = c.st->Directory(ctx);
  if (!dir) return c;
  int64_t now = unixNow();
  for (auto& m : membersOf(*dir)) {
    if (m.IsExit && fresh(m, now)) c.members.push_back(std::move(m));
  }
  return c;
}

Result<p2p::PeerId> Engine::selectBestExit(const Context& ctx) {
  Candidates c;
  {
    auto [dctx, cancel] = Context::WithTimeout(ctx, cfg_.Timings.SelectMeasure);
    c = exitCandidates(dctx);
    cancel();
  }
  if (!c.node || !c.st) return Fail(kNotJoined);
  std::vector<p2p::PeerId> ids;
  for (const auto& m : c.members) {
    if (m.PeerID == c.self) continue;
    if (auto id = p2p::PeerId::Decode(m.PeerID)) ids.push_back(*id);
  }
  auto lat = measureAll(ctx, cfg_.Timings.SelectMeasure, c.node, c.st, ids);
  int best = bestIndex(lat);
  if (best < 0) return Fail(kNoHealthyExit);
  return ids[best];
}

Result<std::vector<api::ExitHealth>> Engine::Exits() {
  std::shared_ptr<const client::State> st;
  std::shared_ptr<client::Node> node;
  std::string self;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st = st_;
    node = node_;
    self = id_->PeerID().ToString();
  }
  if (!st) return Fail(kNotJoined);
  auto [ctx, cancel] = requestContext();
  auto dir = st->Directory(ctx);
  cancel();
  if (!dir) return Fail(dir.error());
  int64_t now = unixNow();

  std::vector<api::ExitHealth> out;
  std::vector<p2p::PeerId> measure;
  std::vector<size_t> slot;  // the entry of out that each measurement fills
  for (const auto& m : membersOf(*dir)) {
    if (!m.IsExit || m.PeerID == self) continue;
    api::ExitHealth h{m.PeerID, m.VirtualIP, m.Label, fresh(m, now), -1};
    if (h.Healthy && node) {
      if (auto id = p2p::PeerId::Decode(m.PeerID)) {
        measure.push_back(*id);
        slot.push_back(out.size());
      }
    }
    out.push_back(std::move(h));
  }
  if (node && !measure.empty()) {
    auto lat = measureAll(stop_, cfg_.Timings.ListMeasure, node, st, measure);
    for (size_t i = 0; i < lat.size(); ++i) {
      if (lat[i]) out[slot[i]].LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(*lat[i]).count();
    }
  }
  return out;
}

Result<void> Engine::pingExit(const p2p::PeerId& exit) {
  std::shared_ptr<client::Node> node;
  {
    std::lock_guard<std::mutex> lock(mu_);
    node = node_;
  }
  if (!node) return Fail("no node");
  auto [ctx, cancel] = Context::WithTimeout(stop_, cfg_.Timings.HealthPing);
  auto r = RunBlocking<void>(node->executor(), node->Ping(ctx, exit));
  cancel();
  return r;
}

uint64_t Engine::FailoverRounds() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failoverRounds_;
}

void Engine::failoverLoop() {
  auto next = Clock::now() + cfg_.Timings.FailoverInterval;
  for (;;) {
    auto now = Clock::now();
    if (next > now && stop_.WaitFor(next - now)) return;
    if (stop_.Done()) return;
    checkFailover();
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++failoverRounds_;
    }
    next += cfg_.Timings.FailoverInterval;
    if (next < Clock::now()) next = Clock::now();
  }
}

void Engine::checkFailover() {
  std::string exit;
  std::shared_ptr<client::Node> node;
  uint64_t gen;
  Context genCtx = Context::Background();
  bool connected, autoMode, closed, multiHop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    genCtx = genCtx_;
    exit = exit_;
    node = node_;
    gen = gen_;
    connected = connected_;
    autoMode = autoMode_;
    closed = closed_;
    multiHop = multiHop_;
  }
  if (closed || !connected || !node || exit.empty() || multiHop) return;
  auto id = p2p::PeerId::Decode(exit);
  if (!id) return;

  auto [ctx, cancel] = Context::WithTimeout(stop_, cfg_.Timings.HealthPing);
  auto ping = RunBlocking<void>(node->executor(), node->Ping(ctx, *id));
  cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (gen_ != gen || !connected_ || exit_ != exit) return;
    if (ping) {
      monFails_ = 0;
      return;
    }
    if (++monFails_ < cfg_.Timings.FailoverAfter) return;
  }
  log::Printf("exit %s unreachable (%s); failing over", exit.c_str(), ping.error().message().c_str());

  if (autoMode) {
    auto best = selectBestExit(genCtx);
    if (!best) {
      log::Printf("failover auto-select: %s", best.error().message().c_str());
      return;
    }
    if (auto r = connectTo(*best, true, gen); !r) {
      log::Printf("failover auto-select: %s", r.error().message().c_str());
    }
    return;
  }
  if (connectTo(*id, false, gen) && pingExit(*id)) return;
  // The best exit may be the chosen one itself, back but slow to answer its
  // first ping: that is no reason to leave manual mode.
  if (auto best = selectBestExit(genCtx)) (void)connectTo(*best, *best != *id, gen);
}

void Engine::heartbeatLoop() {
  while (!stop_.WaitFor(cfg_.Timings.HeartbeatInterval)) {
    std::shared_ptr<const client::State> st;
    std::shared_ptr<client::Node> node;
    bool providing;
    {
      std::lock_guard<std::mutex> lock(mu_);
      st = st_;
      node = node_;
      providing = providing_;
    }
    if (!st || !node || !providing) continue;
    auto [ctx, cancel] = requestContext();
    auto r = st->Announce(ctx, client::HostAddrStrings(*node), true, false, "", {});
    cancel();
    if (!r) {
      log::Printf("heartbeat announce: %s", r.error().message().c_str());
    }
  }
}

void Engine::eventLoop() {
  for (;;) {
    if (stop_.Done()) return;
    std::shared_ptr<const client::State> st;
    {
      std::lock_guard<std::mutex> lock(mu_);
      st = st_;
    }
    if (!st) {
      if (stop_.WaitFor(cfg_.Timings.JoinPoll)) return;
      continue;
    }
    // The subscription ends with the engine (its context is a child of
    // stop_) or when the watcher sees that a join replaced the state.
    auto [sub, cancel] = Context::WithCancel(stop_);
    std::thread watcher([this, sub = sub, cancel = cancel, st] {
      while (!sub.WaitFor(cfg_.Timings.WatchInterval)) {
        std::lock_guard<std::mutex> lock(mu_);
        if (st_ != st) break;
      }
      cancel();
    });
    st->SubscribeEvents(sub, [this] { onEvent(); });
    cancel();
    watcher.join();
  }
}

void Engine::onEvent() {
  std::shared_ptr<const client::State> st;
  std::shared_ptr<client::Node> node;
  bool providing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st = st_;
    node = node_;
    providing = providing_;
  }
  if (!st || !node || !providing) return;
  auto [ctx, cancel] = requestContext();
  refreshAllowed(ctx, *st, *node);
  cancel();
}

// ---- sharing ---------------------------------------------------------------------------------

void Engine::announce(const client::State& st, client::Node& node, bool is_exit) {
  auto [ctx, cancel] = requestContext();
  (void)st.Announce(ctx, client::HostAddrStrings(node), is_exit, false, "", {});
  cancel();
}

Result<bool> Engine::SetProvide(bool on) { return SetProvide(on, std::nullopt); }

Result<bool> Engine::SetProvide(bool on, std::optional<int64_t> member_rate) {
  std::shared_ptr<client::Node> node;
  std::shared_ptr<const client::State> st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    node = node_;
    st = st_;
  }
  if (!node) return Fail(kNotJoined);
  if (on) {
    if (!FileExists(consentPath_)) return true;
    if (member_rate) node->usage().SetMemberRate(*member_rate);
    client::EnableExit(node, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
    {
      std::lock_guard<std::mutex> lock(mu_);
      providing_ = true;
    }
    (void)markProvide(true, node->usage().MemberRate());
    if (st) announce(*st, *node, true);
  } else {
    client::DisableExit(node);
    {
      std::lock_guard<std::mutex> lock(mu_);
      providing_ = false;
    }
    (void)markProvide(false, 0);
    if (st) announce(*st, *node, false);
  }
  return false;
}

Result<void> Engine::markProvide(bool on, int64_t member_rate) {
  if (on) return WriteFile(providePath_, provideText(member_rate), 0600);
  if (::unlink(providePath_.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", providePath_, errno));
  return {};
}

bool Engine::provideMarked() const { return FileExists(providePath_); }

}  // namespace emberlane::agent
