// The connection engine against a real network on this machine: the
// reference coordinator with its relay, exits and member relays (processes
// of "emberlane up" and nodes inside this process), and a destination
// server in a network namespace on an address the default exit policy
// allows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "agent/engine.h"
#include "agent/test_peers.h"
#include "client/coord/identity.h"
#include "integration/node_network.h"
#include "sysproxy/sysproxy.h"
#include "common/files.h"

namespace emberlane::agent {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::MemberHome;
using testing::NetNamespace;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A member running "emberlane up" with the given role flags.
struct UpProc {
  MemberHome home;
  std::unique_ptr<BackgroundProcess> proc;
  std::string peer;

  // "-provide" (after recording consent) or "-relay".
  UpProc(const api::InviteLink& link, const std::string& role) : role_(role) {
    // Joins are rate-limited per address (see JoinEngine).
    testing::WaitUntil([&] { return !home.Join(link).empty(); }, 90s);
    peer = home.peer_id();
    if (role == "-provide") home.Run({"consent", "--accept"});
    Start();
  }
  void Start() {
    std::string err;
    proc = home.Up({role_}, "running. Ctrl-C to stop.", &err);
    EXPECT_TRUE(err.empty()) << err;
  }
  void Kill() { proc->Stop(9); }

 private:
  std::string role_;
};

// A peer ID that names nobody.
std::string StrayPeer() {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  return p2p::PeerId::FromPublicKey(key.GetPublic()).value().ToString();
}

// The peer ID of the engine that keeps its files in dir.
std::string SelfOf(const TempDir& dir) {
  return client::LoadOrCreateIdentity(dir / "id.key").value().PeerID().ToString();
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // 198.18.0.0/15 (network benchmarks) is open under the default exit
    // policy; a /24 of it per process keeps parallel runs apart.
    ns = NetNamespace::Create(&err, "198.18." + std::to_string(::getpid() % 256)).release();
    if (!ns) {
      skip = "no network namespace for the destination (" + err + ")";
      return;
    }
    int fd = ns->ListenInside(0, &err);
    ASSERT_GE(fd, 0) << err;
    dest = new testing::DestServer(fd);
    dir = new TempDir();
    // Every member of the suite joins from 127.0.0.1: the join limit must
    // not space them six seconds apart.
    coord = new testing::CoordinatorProc(*dir / "coordinator.db", 0, 0, {"-join-burst", "1000"});
    ASSERT_FALSE(coord->url().empty()) << coord->Stderr();
    link = coord->Invite(200);
    ASSERT_FALSE(link.invite.empty());
    observer = new testing::Member(testing::Member::Join(link));
    rt = new Runtime(2);
    for (auto*& r : relays) r = new UpProc(link, "-relay");
  }

  static void TearDownTestSuite() {
    for (auto* r : relays) delete r;
    if (rt) rt->Stop();
    delete rt;
    delete observer;
    delete coord;
    delete dest;
    delete ns;
    delete dir;
  }

  void SetUp() override {
    if (!skip.empty()) GTEST_SKIP() << skip;
  }

  // Timings under which an engine checks its exit every second and
  // announces itself every two, so that failover and heartbeats happen
  // within seconds.
  static Timings Quick() {
    Timings t;
    t.failover_interval = 1s;
    t.health_ping = 2s;
    t.heartbeat_interval = 2s;
    return t;
  }

  // An engine in dir, joined to the network and started. Its SOCKS5
  // listener takes a free port.
  static std::unique_ptr<Engine> Joined(const TempDir& dir, std::shared_ptr<ProxyApplier> proxy = nullptr,
                                        Timings timings = Timings{}) {
    Config cfg{dir.path(), "127.0.0.1:0", std::move(proxy)};
    cfg.timings = timings;
    auto e = Engine::New(std::move(cfg)).value();
    auto j = JoinEngine(*e);
    EXPECT_TRUE(j) << j.error().message();
    e->Start();
    return e;
  }

  // The suite's coordinator admits all its joins at once (-join-burst).
  static Result<void> JoinEngine(Engine& e) { return e.Join(link.coord, link.invite); }

  static uint16_t SocksPort(Engine& e) {
    std::string a = e.SocksAddr();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  }

  // One small download through the SOCKS5 port. Exits and relays learn of
  // a new member from the coordinator's events, so this tries for a while.
  static bool Carries(uint16_t port, std::chrono::seconds within = 30s) {
    return testing::WaitUntil(
        [&] {
          testing::SocksClient c;
          if (c.Connect(port, ns->inside_addr(), dest->port()) != 0 || !c.SendLine("GET 16\n")) return false;
          size_t got = 0;
          testing::Digest d;
          c.ReadAll(&got, &d);
          return got == 16;
        },
        within);
  }

  // This member's entry in the directory, as another member reads it.
  static std::optional<api::MemberInfo> Listed(const std::string& peer) {
    auto dir = client::HttpCoordinator(observer->st).Directory();
    if (!dir) return std::nullopt;
    for (const auto& m : dir->members.value_or(std::vector<api::MemberInfo>{})) {
      if (m.peer_id == peer) return m;
    }
    return std::nullopt;
  }

  static inline std::string skip;
  static inline NetNamespace* ns = nullptr;
  static inline testing::DestServer* dest = nullptr;
  static inline TempDir* dir = nullptr;
  static inline testing::CoordinatorProc* coord = nullptr;
  static inline api::InviteLink link;
  static inline testing::Member* observer = nullptr;
  static inline Runtime* rt = nullptr;
  // Two member relays for the whole suite.
  static inline UpProc* relays[2] = {nullptr, nullptr};
};

// Records what the engine asks of the desktop proxy setting.
struct RecordingApplier : ProxyApplier {
  std::mutex mu;
  std::vector<std::string> calls;
  Result<void> Disable() override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("disable");
    return {};
  }
  Result<void> Enable(const std::string& addr) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("enable " + addr);
    return {};
  }
};

TEST_F(EngineTest, AnEmptyFolderGivesAnUnjoinedEngineUntilItJoins) {
  testing::TempDir dir;
  auto proxy = std::make_shared<RecordingApplier>();
  auto e = Engine::New(Config{dir.path(), "", proxy}).value();
  EXPECT_TRUE(FileExists(dir / "id.key"));
  EXPECT_EQ(e->Status(), api::Status{});
  EXPECT_EQ(e->SocksAddr(), "127.0.0.1:1080");

  const std::string some_peer = StrayPeer();
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
  };
  const Case not_joined[] = {
      {"Peers", [&]() -> Result<void> { auto r = e->Peers(); return r ? Result<void>{} : Fail(r.error()); }},
      {"Metrics", [&]() -> Result<void> { auto r = e->Metrics(); return r ? Result<void>{} : Fail(r.error()); }},
      {"Exits", [&]() -> Result<void> { auto r = e->Exits(); return r ? Result<void>{} : Fail(r.error()); }},
      {"SetProvide", [&]() -> Result<void> { auto r = e->SetProvide(true); return r ? Result<void>{} : Fail(r.error()); }},
      {"Connect auto", [&] { return e->Connect("auto"); }},
      {"Connect peer", [&] { return e->Connect(some_peer); }},
      {"ConnectVia auto", [&] { return e->ConnectVia("auto", 3); }},
      {"ConnectVia peer", [&] { return e->ConnectVia(some_peer, 2); }},
  };
  for (const auto& c : not_joined) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "not joined") << c.name;
  }

  auto refused = e->Join(coord->url(), "no-such-invite");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "join failed: HTTP 403");
  EXPECT_FALSE(e->Status().joined);

  ASSERT_TRUE(JoinEngine(*e));
  auto s = e->Status();
  EXPECT_TRUE(s.joined);
  EXPECT_FALSE(s.network_id.empty());
  EXPECT_EQ(s.virtual_ip.rfind("100.", 0), 0u) << s.virtual_ip;
  EXPECT_FALSE(s.connected);
  auto peers = e->Peers();
  ASSERT_TRUE(peers) << peers.error().message();
  std::string self = SelfOf(dir);
  ASSERT_TRUE(peers->has_value());
  EXPECT_TRUE(std::any_of((*peers)->begin(), (*peers)->end(), [&](const auto& m) { return m.peer_id == self; }));
  EXPECT_EQ(e->Metrics().value(), api::Metrics{});

  auto bad = e->Connect("not-a-peer-id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("bad exit peer id: ", 0), 0u) << bad.error().message();
  auto bad_via = e->ConnectVia("not-a-peer-id", 2);
  ASSERT_FALSE(bad_via);
  EXPECT_EQ(bad_via.error().message().rfind("bad exit peer id: ", 0), 0u) << bad_via.error().message();
  for (int hops : {1, 2}) {
    auto none = e->ConnectVia("auto", hops);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no healthy exit available");
  }
  EXPECT_TRUE(e->Exits().value().empty());
  EXPECT_FALSE(e->Status().connected);
  EXPECT_TRUE(proxy->calls.empty()) << "failed connects leave the desktop alone";

  // A disconnect while not connected still turns the desktop proxy off; a
  // close leaves the setting alone unless this engine turned it on.
  ASSERT_TRUE(e->Disconnect());
  ASSERT_TRUE(e->Close());
  ASSERT_TRUE(e->Close());
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"disable"}));
  auto late = e->Connect(some_peer);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "connect superseded");

  // The state file brings the membership back.
  auto again = Engine::New(Config{dir.path(), "", nullptr}).value();
  EXPECT_TRUE(again->Status().joined);
  EXPECT_EQ(again->Status().virtual_ip, s.virtual_ip);
}

TEST_F(EngineTest, AutoPicksTheFastestExitAmongSlowAndSilentOnes) {
  // Directory order: slow, fast, slow, silent, silent. Each exit sits
  // behind a forwarder: the slow ones hold every chunk back for 150 ms, the
  // fast one for 1 ms.
  testing::LocalExit slow1(*rt, link, 150ms);
  testing::LocalExit fast(*rt, link, 1ms);
  testing::LocalExit slow2(*rt, link, 150ms);
  testing::SilentExit off1(link), off2(link);
  TempDir dir;
  auto e = Joined(dir);

  auto t0 = Clock::now();
  auto r = e->Connect("auto");
  double auto_took = SecondsSince(t0);
  ASSERT_TRUE(r) << r.error().message();
  auto s = e->Status();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.current_exit, fast.peer());
  EXPECT_TRUE(s.auto_exit);
  EXPECT_EQ(s.hops, 1);
  EXPECT_EQ(s.route, "direct");
  EXPECT_FALSE(s.socks_addr.empty());
  EXPECT_TRUE(Carries(SocksPort(*e)));
  std::printf("figure: auto among 5 exits (2 silent): %.2f s\n", auto_took);

  auto list = e->Exits();
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, api::ExitHealth> by_peer;
  for (const auto& h : *list) by_peer[h.peer_id] = h;
  SCOPED_TRACE(api::ToJSON(*list));
  for (const auto* x : {&slow1, &fast, &slow2}) {
    ASSERT_TRUE(by_peer.count(x->peer()));
    EXPECT_TRUE(by_peer[x->peer()].healthy);
    EXPECT_GE(by_peer[x->peer()].latency_ms, 0);
  }
  // The forwarder holds the ping and its answer back: 300 ms at least.
  EXPECT_GE(by_peer[slow1.peer()].latency_ms, 300);
  EXPECT_GE(by_peer[slow2.peer()].latency_ms, 300);
  for (const auto* x : {&off1, &off2}) {
    ASSERT_TRUE(by_peer.count(x->m.peer()));
    EXPECT_TRUE(by_peer[x->m.peer()].healthy);
    EXPECT_EQ(by_peer[x->m.peer()].latency_ms, -1);
  }

  // A fresh engine, told the exit by name: from the call to the first
  // byte that comes back through its SOCKS5 port.
  TempDir dir2;
  auto e2 = Joined(dir2);
  fast.refresh();
  t0 = Clock::now();
  ASSERT_TRUE(e2->Connect(fast.peer()));
  testing::SocksClient c;
  ASSERT_EQ(c.Connect(SocksPort(*e2), ns->inside_addr(), dest->port()), 0);
  ASSERT_TRUE(c.SendLine("GET 1\n"));
  ASSERT_EQ(c.ReadUpTo(1).size(), 1u);
  std::printf("figure: Connect to first proxied byte: %.0f ms\n", SecondsSince(t0) * 1000);
  EXPECT_FALSE(e2->Status().auto_exit);
}

TEST_F(EngineTest, DisconnectSupersedesAConnectThatIsMeasuringOrDialling) {
  // Measuring: an exit that never answers keeps the choice busy for the
  // whole measurement deadline, while another one answers at once.
  {
    testing::LocalExit live(*rt, link);
    testing::SilentExit silent(link);
    TempDir dir;
    auto e = Joined(dir);
    auto connect = std::async(std::launch::async, [&] { return e->Connect("auto"); });
    ASSERT_TRUE(testing::WaitUntil([&] { return silent.hole.accepted() > 0; }, 20s));
    ASSERT_TRUE(e->Disconnect());
    auto r = connect.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect superseded");
    EXPECT_EQ(e->Status().connected, false);
    EXPECT_EQ(e->Status().current_exit, "");
  }
  // Dialling: an exit behind a forwarder that holds every chunk back for
  // a second and a half takes seconds to reach, and is reachable.
  {
    testing::LocalExit slow(*rt, link, 1500ms);
    TempDir dir;
    auto e = Joined(dir);
    auto connect = std::async(std::launch::async, [&] { return e->Connect(slow.peer()); });
    ASSERT_TRUE(testing::WaitUntil([&] { return slow.forwarder()->accepted() > 0; }, 20s));
    ASSERT_TRUE(e->Disconnect());
    auto r = connect.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect superseded");
    auto s = e->Status();
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.current_exit, "");
    EXPECT_EQ(s.hops, 0);
  }
}

TEST_F(EngineTest, ConnectViaMemberRelays) {
  UpProc exit(link, "-provide");
  TempDir dir;
  auto e = Joined(dir);

  for (int hops : {2, 3}) {
    SCOPED_TRACE(hops);
    auto r = e->ConnectVia(exit.peer, hops);
    ASSERT_TRUE(r) << r.error().message();
    auto s = e->Status();
    EXPECT_TRUE(s.connected);
    EXPECT_EQ(s.current_exit, exit.peer);
    EXPECT_EQ(s.hops, hops);
    EXPECT_FALSE(s.auto_exit);
    EXPECT_EQ(s.route, "multi-hop (" + std::to_string(hops) + " hops)");
    EXPECT_TRUE(Carries(SocksPort(*e)));
  }
  // The exit sees a relay, never this member.
  std::string log = exit.proc->Stderr();
  EXPECT_TRUE(log.find("exit: proxying " + relays[0]->peer + " -> ") != std::string::npos ||
              log.find("exit: proxying " + relays[1]->peer + " -> ") != std::string::npos)
      << log;
  EXPECT_EQ(log.find("exit: proxying " + SelfOf(dir)), std::string::npos);

  auto too_many = e->ConnectVia(exit.peer, 4);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "multi-hop needs 3 relays, only 2 available");
  EXPECT_EQ(e->Status().hops, 3);

  // Below two hops it is a plain connect.
  ASSERT_TRUE(e->ConnectVia(exit.peer, 1));
  auto s = e->Status();
  EXPECT_EQ(s.hops, 1);
  EXPECT_EQ(s.route, "direct");
  EXPECT_TRUE(Carries(SocksPort(*e)));
}

TEST_F(EngineTest, AutoFailsOverWhenTheExitDies) {
  UpProc e1(link, "-provide"), e2(link, "-provide");
  TempDir dir;
  auto e = Joined(dir, nullptr, Quick());
  // Both exits answer before the choice is made.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto list = e->Exits();
        if (!list) return false;
        int up = 0;
        for (const auto& h : *list) up += (h.peer_id == e1.peer || h.peer_id == e2.peer) && h.latency_ms >= 0;
        return up == 2;
      },
      60s));
  auto r = e->Connect("auto");
  ASSERT_TRUE(r) << r.error().message();
  std::string first = e->Status().current_exit;
  ASSERT_TRUE(first == e1.peer || first == e2.peer) << first;
  ASSERT_TRUE(Carries(SocksPort(*e)));
  UpProc& dead = first == e1.peer ? e1 : e2;
  UpProc& other = first == e1.peer ? e2 : e1;

  dead.Kill();
  auto t0 = Clock::now();
  ASSERT_TRUE(testing::WaitUntil([&] { return e->Status().current_exit == other.peer; }, 120s));
  std::printf("figure: failover to the other exit after %.1f s\n", SecondsSince(t0));
  auto s = e->Status();
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.auto_exit);
  EXPECT_EQ(s.hops, 1);
  EXPECT_TRUE(Carries(SocksPort(*e)));
}

TEST_F(EngineTest, ManualModeReturnsToItsRestartedExitAndMultiHopIsNotWatched) {
  UpProc e1(link, "-provide"), e2(link, "-provide");
  TempDir dir_a, dir_b;
  auto a = Joined(dir_a, nullptr, Quick());
  auto b = Joined(dir_b, nullptr, Quick());
  ASSERT_TRUE(a->Connect(e1.peer));
  ASSERT_TRUE(b->ConnectVia(e2.peer, 2));
  ASSERT_TRUE(Carries(SocksPort(*a)));
  ASSERT_TRUE(Carries(SocksPort(*b)));

  // Both exits go away for longer than two failing health checks: the
  // failover finds neither exit and leaves the connection as it is. Then
  // the manual exit comes back and the next failing check reconnects to it.
  // Rounds are counted from after the kill, so that every one counted
  // checked dead exits.
  auto rounds = [](Engine& e, uint64_t from, uint64_t n) {
    return testing::WaitUntil([&] { return e.FailoverRounds() >= from + n; }, 120s);
  };
  e1.Kill();
  e2.Kill();
  ASSERT_TRUE(rounds(*a, a->FailoverRounds(), 4));
  ASSERT_TRUE(rounds(*b, b->FailoverRounds(), 4));
  EXPECT_EQ(a->Status().current_exit, e1.peer);
  EXPECT_FALSE(a->Status().auto_exit);
  e1.Start();
  ASSERT_TRUE(Carries(SocksPort(*a), 60s));
  // A few more checks, now of a live exit, change nothing.
  ASSERT_TRUE(rounds(*a, a->FailoverRounds(), 3));
  ASSERT_TRUE(rounds(*b, b->FailoverRounds(), 3));

  auto sa = a->Status();
  EXPECT_TRUE(sa.connected);
  EXPECT_EQ(sa.current_exit, e1.peer);
  EXPECT_FALSE(sa.auto_exit);
  EXPECT_EQ(sa.hops, 1);
  EXPECT_TRUE(Carries(SocksPort(*a)));

  auto sb = b->Status();
  EXPECT_TRUE(sb.connected);
  EXPECT_EQ(sb.current_exit, e2.peer);
  EXPECT_EQ(sb.hops, 2);
  EXPECT_EQ(sb.route, "multi-hop (2 hops)");
}

TEST_F(EngineTest, SharingNeedsConsentIsAnnouncedAndResumedWithBothFiles) {
  TempDir dir;
  auto s = Joined(dir, nullptr, Quick());
  const std::string self = SelfOf(dir);

  auto asked = s->SetProvide(true);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(*asked) << "needs consent";
  EXPECT_FALSE(s->Status().providing);
  EXPECT_FALSE(FileExists(dir / "providing"));
  EXPECT_FALSE(Listed(self).value().is_exit);

  ASSERT_TRUE(client::RecordConsent(dir / "exit-consent.json"));
  auto on = s->SetProvide(true);
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  EXPECT_TRUE(s->Status().providing);
  EXPECT_EQ(ReadFile(dir / "providing").value(), "1");
  struct stat sb{};
  ASSERT_EQ(::stat((dir / "providing").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto announced = Listed(self).value();
  EXPECT_TRUE(announced.is_exit);
  EXPECT_FALSE(announced.is_relay);
  // This member's own exit is not among the exits it can choose.
  auto exits = s->Exits().value();
  for (const auto& h : exits) EXPECT_NE(h.peer_id, self);

  // Another member goes out through it.
  TempDir dir_c;
  auto c = Joined(dir_c);
  ASSERT_TRUE(c->Connect(self));
  EXPECT_TRUE(Carries(SocksPort(*c)));

  // The heartbeat repeats the announcement.
  auto t0 = Clock::now();
  ASSERT_TRUE(testing::WaitUntil([&] { return Listed(self).value().last_seen > announced.last_seen; }, 90s));
  std::printf("figure: next exit announcement after %.1f s\n", SecondsSince(t0));
  EXPECT_TRUE(Listed(self).value().is_exit);

  auto off = s->SetProvide(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_FALSE(s->Status().providing);
  EXPECT_FALSE(FileExists(dir / "providing"));
  EXPECT_FALSE(Listed(self).value().is_exit);
  ASSERT_TRUE(s->SetProvide(false)) << "off while off";
  ASSERT_TRUE(s->Close());
  s.reset();

  struct Case {
    bool providing, consent, want;
  };
  for (const auto& k : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(std::to_string(k.providing) + std::to_string(k.consent));
    (void)::unlink((dir / "providing").c_str());
    (void)::unlink((dir / "exit-consent.json").c_str());
    if (k.providing) ASSERT_TRUE(WriteFile(dir / "providing", "1"));
    if (k.consent) ASSERT_TRUE(client::RecordConsent(dir / "exit-consent.json"));
    auto again = Engine::New(Config{dir.path(), "127.0.0.1:0", nullptr}).value();
    EXPECT_EQ(again->Status().providing, k.want);
  }
}

TEST_F(EngineTest, ASocksPortInUseFailsTheConnectUntilItIsFree) {
  testing::LocalExit x(*rt, link);
  boost::asio::io_context io;
  auto taken = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(taken->local_endpoint().port());
  TempDir dir;
  auto e = Engine::New(Config{dir.path(), addr, nullptr}).value();
  ASSERT_TRUE(JoinEngine(*e));
  x.refresh();

  auto r = e->Connect(x.peer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "socks listen: listen tcp " + addr + ": bind: address already in use");
  auto s = e->Status();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.socks_addr, "");
  EXPECT_EQ(e->SocksAddr(), addr);

  taken.reset();
  ASSERT_TRUE(e->Connect(x.peer()));
  EXPECT_EQ(e->Status().socks_addr, addr);
  EXPECT_TRUE(Carries(SocksPort(*e)));
}

// The desktop proxy through the real gsettings, with its keyfile backend
// under a HOME of the test's own; the environment comes back afterwards.
class DesktopEnv {
 public:
  DesktopEnv() {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
      if (::access((std::string(dir) + "/gsettings").c_str(), X_OK) == 0) gsettings_ = std::string(dir) + "/gsettings";
    }
    for (const char* k : {"HOME", "XDG_CONFIG_HOME", "GSETTINGS_BACKEND", "PATH"}) {
      const char* v = std::getenv(k);
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  ~DesktopEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  bool available() const { return !gsettings_.empty(); }
  std::string get(const std::string& schema, const std::string& key) const {
    auto r = testing::RunProcess({gsettings_, "get", schema, key});
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // A PATH without gsettings on it.
  void HideGsettings() const { ::setenv("PATH", home_.path().c_str(), 1); }

 private:
  TempDir home_;
  std::string gsettings_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EngineTest, ConnectPointsTheDesktopProxyAtTheListenerAndDisconnectTurnsItOff) {
  DesktopEnv desk;
  if (!desk.available()) GTEST_SKIP() << "gsettings is not installed";
  testing::LocalExit x(*rt, link);
  TempDir dir;
  auto e = Joined(dir, sysproxy::NewLinux());
  ASSERT_TRUE(e->Connect(x.peer()));
  auto s = e->Status();
  EXPECT_TRUE(s.proxy_applied);
  EXPECT_EQ(desk.get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(desk.get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(desk.get("org.gnome.system.proxy.socks", "port"), std::to_string(SocksPort(*e)));

  ASSERT_TRUE(e->Disconnect());
  EXPECT_EQ(desk.get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_FALSE(e->Status().proxy_applied);
  // The listener stays, and the next connect uses it again.
  EXPECT_EQ(e->Status().socks_addr, s.socks_addr);

  // Without gsettings the connect still works.
  desk.HideGsettings();
  ASSERT_TRUE(e->Connect(x.peer()));
  s = e->Status();
  EXPECT_TRUE(s.connected);
  EXPECT_FALSE(s.proxy_applied);
  EXPECT_EQ(s.socks_addr, e->SocksAddr());
  EXPECT_TRUE(Carries(SocksPort(*e)));
}

}  // namespace
}  // namespace emberlane::agent
