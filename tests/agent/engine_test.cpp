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

double secondsSince(Clock::time_point t0) {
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
std::string strayPeer() {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  return p2p::PeerId::FromPublicKey(key.GetPublic()).value().ToString();
}

// The peer ID of the engine that keeps its files in dir.
std::string selfOf(const TempDir& dir) {
  return client::LoadOrCreateIdentity(dir / "id.key").value().PeerID().ToString();
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    // 198.18.0.0/15 (network benchmarks) is open under the default exit
    // policy; a /24 of it per process keeps parallel runs apart.
    ns_ = NetNamespace::Create(&err, "198.18." + std::to_string(::getpid() % 256)).release();
    if (!ns_) {
      skip_ = "no network namespace for the destination (" + err + ")";
      return;
    }
    int fd = ns_->ListenInside(0, &err);
    ASSERT_GE(fd, 0) << err;
    dest_ = new testing::DestServer(fd);
    dir_ = new TempDir();
    // Every member of the suite joins from 127.0.0.1: the join limit must
    // not space them six seconds apart.
    coord_ = new testing::CoordinatorProc(*dir_ / "coordinator.db", 0, 0, {"-join-burst", "1000"});
    ASSERT_FALSE(coord_->url().empty()) << coord_->Stderr();
    link_ = coord_->Invite(200);
    ASSERT_FALSE(link_.invite.empty());
    observer_ = new testing::Member(testing::Member::Join(link_));
    rt_ = new Runtime(2);
    for (auto*& r : relays_) r = new UpProc(link_, "-relay");
  }

  static void TearDownTestSuite() {
    for (auto* r : relays_) delete r;
    if (rt_) rt_->Stop();
    delete rt_;
    delete observer_;
    delete coord_;
    delete dest_;
    delete ns_;
    delete dir_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Timings under which an engine checks its exit every second and
  // announces itself every two, so that failover and heartbeats happen
  // within seconds.
  static Timings Quick() {
    Timings t;
    t.FailoverInterval = 1s;
    t.HealthPing = 2s;
    t.HeartbeatInterval = 2s;
    return t;
  }

  // An engine in dir, joined to the network and started. Its SOCKS5
  // listener takes a free port.
  static std::unique_ptr<Engine> Joined(const TempDir& dir, std::shared_ptr<ProxyApplier> proxy = nullptr,
                                        Timings timings = Timings{}) {
    Config cfg{dir.path(), "127.0.0.1:0", std::move(proxy)};
    cfg.Timings = timings;
    auto e = Engine::New(std::move(cfg)).value();
    auto j = JoinEngine(*e);
    EXPECT_TRUE(j) << j.error().message();
    e->Start();
    return e;
  }

  // The suite's coordinator admits all its joins at once (-join-burst).
  static Result<void> JoinEngine(Engine& e) { return e.Join(link_.coord, link_.invite); }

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
          if (c.Connect(port, ns_->inside_addr(), dest_->port()) != 0 || !c.SendLine("GET 16\n")) return false;
          size_t got = 0;
          testing::Digest d;
          c.ReadAll(&got, &d);
          return got == 16;
        },
        within);
  }

  // This member's entry in the directory, as another member reads it.
  static std::optional<api::MemberInfo> Listed(const std::string& peer) {
    auto dir = client::HttpCoordinator(observer_->st).Directory();
    if (!dir) return std::nullopt;
    for (const auto& m : dir->Members.value_or(std::vector<api::MemberInfo>{})) {
      if (m.PeerID == peer) return m;
    }
    return std::nullopt;
  }

  static inline std::string skip_;
  static inline NetNamespace* ns_ = nullptr;
  static inline testing::DestServer* dest_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline testing::CoordinatorProc* coord_ = nullptr;
  static inline api::InviteLink link_;
  static inline testing::Member* observer_ = nullptr;
  static inline Runtime* rt_ = nullptr;
  // Two member relays for the whole suite.
  static inline UpProc* relays_[2] = {nullptr, nullptr};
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

  const std::string somePeer = strayPeer();
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
  };
  const Case notJoined[] = {
      {"Peers", [&]() -> Result<void> { auto r = e->Peers(); return r ? Result<void>{} : Fail(r.error()); }},
      {"Metrics", [&]() -> Result<void> { auto r = e->Metrics(); return r ? Result<void>{} : Fail(r.error()); }},
      {"Exits", [&]() -> Result<void> { auto r = e->Exits(); return r ? Result<void>{} : Fail(r.error()); }},
      {"SetProvide", [&]() -> Result<void> { auto r = e->SetProvide(true); return r ? Result<void>{} : Fail(r.error()); }},
      {"Connect auto", [&] { return e->Connect("auto"); }},
      {"Connect peer", [&] { return e->Connect(somePeer); }},
      {"ConnectVia auto", [&] { return e->ConnectVia("auto", 3); }},
      {"ConnectVia peer", [&] { return e->ConnectVia(somePeer, 2); }},
  };
  for (const auto& c : notJoined) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "not joined") << c.name;
  }

  auto refused = e->Join(coord_->url(), "no-such-invite");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "join failed: HTTP 403");
  EXPECT_FALSE(e->Status().Joined);

  ASSERT_TRUE(JoinEngine(*e));
  auto s = e->Status();
  EXPECT_TRUE(s.Joined);
  EXPECT_FALSE(s.NetworkID.empty());
  EXPECT_EQ(s.VirtualIP.rfind("100.", 0), 0u) << s.VirtualIP;
  EXPECT_FALSE(s.Connected);
  auto peers = e->Peers();
  ASSERT_TRUE(peers) << peers.error().message();
  std::string self = selfOf(dir);
  ASSERT_TRUE(peers->has_value());
  EXPECT_TRUE(std::any_of((*peers)->begin(), (*peers)->end(), [&](const auto& m) { return m.PeerID == self; }));
  EXPECT_EQ(e->Metrics().value(), api::Metrics{});

  auto bad = e->Connect("not-a-peer-id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("bad exit peer id: ", 0), 0u) << bad.error().message();
  auto badVia = e->ConnectVia("not-a-peer-id", 2);
  ASSERT_FALSE(badVia);
  EXPECT_EQ(badVia.error().message().rfind("bad exit peer id: ", 0), 0u) << badVia.error().message();
  for (int hops : {1, 2}) {
    auto none = e->ConnectVia("auto", hops);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no healthy exit available");
  }
  EXPECT_TRUE(e->Exits().value().empty());
  EXPECT_FALSE(e->Status().Connected);
  EXPECT_TRUE(proxy->calls.empty()) << "failed connects leave the desktop alone";

  // A disconnect while not connected still turns the desktop proxy off; a
  // close leaves the setting alone unless this engine turned it on.
  ASSERT_TRUE(e->Disconnect());
  ASSERT_TRUE(e->Close());
  ASSERT_TRUE(e->Close());
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"disable"}));
  auto late = e->Connect(somePeer);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "connect superseded");

  // The state file brings the membership back.
  auto again = Engine::New(Config{dir.path(), "", nullptr}).value();
  EXPECT_TRUE(again->Status().Joined);
  EXPECT_EQ(again->Status().VirtualIP, s.VirtualIP);
}

TEST_F(EngineTest, AutoPicksTheFastestExitAmongSlowAndSilentOnes) {
  // Directory order: slow, fast, slow, silent, silent. Each exit sits
  // behind a forwarder: the slow ones hold every chunk back for 150 ms, the
  // fast one for 1 ms.
  testing::LocalExit slow1(*rt_, link_, 150ms);
  testing::LocalExit fast(*rt_, link_, 1ms);
  testing::LocalExit slow2(*rt_, link_, 150ms);
  testing::SilentExit off1(link_), off2(link_);
  TempDir dir;
  auto e = Joined(dir);

  auto t0 = Clock::now();
  auto r = e->Connect("auto");
  double autoTook = secondsSince(t0);
  ASSERT_TRUE(r) << r.error().message();
  auto s = e->Status();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.CurrentExit, fast.peer());
  EXPECT_TRUE(s.Auto);
  EXPECT_EQ(s.Hops, 1);
  EXPECT_EQ(s.Route, "direct");
  EXPECT_FALSE(s.SocksAddr.empty());
  EXPECT_TRUE(Carries(SocksPort(*e)));
  std::printf("figure: auto among 5 exits (2 silent): %.2f s\n", autoTook);

  auto list = e->Exits();
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, api::ExitHealth> byPeer;
  for (const auto& h : *list) byPeer[h.PeerID] = h;
  SCOPED_TRACE(api::ToJSON(*list));
  for (const auto* x : {&slow1, &fast, &slow2}) {
    ASSERT_TRUE(byPeer.count(x->peer()));
    EXPECT_TRUE(byPeer[x->peer()].Healthy);
    EXPECT_GE(byPeer[x->peer()].LatencyMs, 0);
  }
  // The forwarder holds the ping and its answer back: 300 ms at least.
  EXPECT_GE(byPeer[slow1.peer()].LatencyMs, 300);
  EXPECT_GE(byPeer[slow2.peer()].LatencyMs, 300);
  for (const auto* x : {&off1, &off2}) {
    ASSERT_TRUE(byPeer.count(x->m.peer()));
    EXPECT_TRUE(byPeer[x->m.peer()].Healthy);
    EXPECT_EQ(byPeer[x->m.peer()].LatencyMs, -1);
  }

  // A fresh engine, told the exit by name: from the call to the first
  // byte that comes back through its SOCKS5 port.
  TempDir dir2;
  auto e2 = Joined(dir2);
  fast.refresh();
  t0 = Clock::now();
  ASSERT_TRUE(e2->Connect(fast.peer()));
  testing::SocksClient c;
  ASSERT_EQ(c.Connect(SocksPort(*e2), ns_->inside_addr(), dest_->port()), 0);
  ASSERT_TRUE(c.SendLine("GET 1\n"));
  ASSERT_EQ(c.ReadUpTo(1).size(), 1u);
  std::printf("figure: Connect to first proxied byte: %.0f ms\n", secondsSince(t0) * 1000);
  EXPECT_FALSE(e2->Status().Auto);
}

TEST_F(EngineTest, DisconnectSupersedesAConnectThatIsMeasuringOrDialling) {
  // Measuring: an exit that never answers keeps the choice busy for the
  // whole measurement deadline, while another one answers at once.
  {
    testing::LocalExit live(*rt_, link_);
    testing::SilentExit silent(link_);
    TempDir dir;
    auto e = Joined(dir);
    auto connect = std::async(std::launch::async, [&] { return e->Connect("auto"); });
    ASSERT_TRUE(testing::WaitUntil([&] { return silent.hole.accepted() > 0; }, 20s));
    ASSERT_TRUE(e->Disconnect());
    auto r = connect.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect superseded");
    EXPECT_EQ(e->Status().Connected, false);
    EXPECT_EQ(e->Status().CurrentExit, "");
  }
  // Dialling: an exit behind a forwarder that holds every chunk back for
  // a second and a half takes seconds to reach, and is reachable.
  {
    testing::LocalExit slow(*rt_, link_, 1500ms);
    TempDir dir;
    auto e = Joined(dir);
    auto connect = std::async(std::launch::async, [&] { return e->Connect(slow.peer()); });
    ASSERT_TRUE(testing::WaitUntil([&] { return slow.forwarder()->accepted() > 0; }, 20s));
    ASSERT_TRUE(e->Disconnect());
    auto r = connect.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect superseded");
    auto s = e->Status();
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.CurrentExit, "");
    EXPECT_EQ(s.Hops, 0);
  }
}

TEST_F(EngineTest, ConnectViaMemberRelays) {
  UpProc exit(link_, "-provide");
  TempDir dir;
  auto e = Joined(dir);

  for (int hops : {2, 3}) {
    SCOPED_TRACE(hops);
    auto r = e->ConnectVia(exit.peer, hops);
    ASSERT_TRUE(r) << r.error().message();
    auto s = e->Status();
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(s.CurrentExit, exit.peer);
    EXPECT_EQ(s.Hops, hops);
    EXPECT_FALSE(s.Auto);
    EXPECT_EQ(s.Route, "multi-hop (" + std::to_string(hops) + " hops)");
    EXPECT_TRUE(Carries(SocksPort(*e)));
  }
  // The exit sees a relay, never this member.
  std::string log = exit.proc->Stderr();
  EXPECT_TRUE(log.find("exit: proxying " + relays_[0]->peer + " -> ") != std::string::npos ||
              log.find("exit: proxying " + relays_[1]->peer + " -> ") != std::string::npos)
      << log;
  EXPECT_EQ(log.find("exit: proxying " + selfOf(dir)), std::string::npos);

  auto tooMany = e->ConnectVia(exit.peer, 4);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "multi-hop needs 3 relays, only 2 available");
  EXPECT_EQ(e->Status().Hops, 3);

  // Below two hops it is a plain connect.
  ASSERT_TRUE(e->ConnectVia(exit.peer, 1));
  auto s = e->Status();
  EXPECT_EQ(s.Hops, 1);
  EXPECT_EQ(s.Route, "direct");
  EXPECT_TRUE(Carries(SocksPort(*e)));
}

TEST_F(EngineTest, AutoFailsOverWhenTheExitDies) {
  UpProc e1(link_, "-provide"), e2(link_, "-provide");
  TempDir dir;
  auto e = Joined(dir, nullptr, Quick());
  // Both exits answer before the choice is made.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto list = e->Exits();
        if (!list) return false;
        int up = 0;
        for (const auto& h : *list) up += (h.PeerID == e1.peer || h.PeerID == e2.peer) && h.LatencyMs >= 0;
        return up == 2;
      },
      60s));
  auto r = e->Connect("auto");
  ASSERT_TRUE(r) << r.error().message();
  std::string first = e->Status().CurrentExit;
  ASSERT_TRUE(first == e1.peer || first == e2.peer) << first;
  ASSERT_TRUE(Carries(SocksPort(*e)));
  UpProc& dead = first == e1.peer ? e1 : e2;
  UpProc& other = first == e1.peer ? e2 : e1;

  dead.Kill();
  auto t0 = Clock::now();
  ASSERT_TRUE(testing::WaitUntil([&] { return e->Status().CurrentExit == other.peer; }, 120s));
  std::printf("figure: failover to the other exit after %.1f s\n", secondsSince(t0));
  auto s = e->Status();
  EXPECT_TRUE(s.Connected);
  EXPECT_TRUE(s.Auto);
  EXPECT_EQ(s.Hops, 1);
  EXPECT_TRUE(Carries(SocksPort(*e)));
}

TEST_F(EngineTest, ManualModeReturnsToItsRestartedExitAndMultiHopIsNotWatched) {
  UpProc e1(link_, "-provide"), e2(link_, "-provide");
  TempDir dirA, dirB;
  auto a = Joined(dirA, nullptr, Quick());
  auto b = Joined(dirB, nullptr, Quick());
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
  EXPECT_EQ(a->Status().CurrentExit, e1.peer);
  EXPECT_FALSE(a->Status().Auto);
  e1.Start();
  ASSERT_TRUE(Carries(SocksPort(*a), 60s));
  // A few more checks, now of a live exit, change nothing.
  ASSERT_TRUE(rounds(*a, a->FailoverRounds(), 3));
  ASSERT_TRUE(rounds(*b, b->FailoverRounds(), 3));

  auto sa = a->Status();
  EXPECT_TRUE(sa.Connected);
  EXPECT_EQ(sa.CurrentExit, e1.peer);
  EXPECT_FALSE(sa.Auto);
  EXPECT_EQ(sa.Hops, 1);
  EXPECT_TRUE(Carries(SocksPort(*a)));

  auto sb = b->Status();
  EXPECT_TRUE(sb.Connected);
  EXPECT_EQ(sb.CurrentExit, e2.peer);
  EXPECT_EQ(sb.Hops, 2);
  EXPECT_EQ(sb.Route, "multi-hop (2 hops)");
}

TEST_F(EngineTest, SharingNeedsConsentIsAnnouncedAndResumedWithBothFiles) {
  TempDir dir;
  auto s = Joined(dir, nullptr, Quick());
  const std::string self = selfOf(dir);

  auto asked = s->SetProvide(true);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(*asked) << "needs consent";
  EXPECT_FALSE(s->Status().Providing);
  EXPECT_FALSE(FileExists(dir / "providing"));
  EXPECT_FALSE(Listed(self).value().IsExit);

  ASSERT_TRUE(client::RecordConsent(dir / "exit-consent.json"));
  auto on = s->SetProvide(true);
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  EXPECT_TRUE(s->Status().Providing);
  EXPECT_EQ(ReadFile(dir / "providing").value(), "1");
  struct stat sb{};
  ASSERT_EQ(::stat((dir / "providing").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto announced = Listed(self).value();
  EXPECT_TRUE(announced.IsExit);
  EXPECT_FALSE(announced.IsRelay);
  // This member's own exit is not among the exits it can choose.
  auto exits = s->Exits().value();
  for (const auto& h : exits) EXPECT_NE(h.PeerID, self);

  // Another member goes out through it.
  TempDir dirC;
  auto c = Joined(dirC);
  ASSERT_TRUE(c->Connect(self));
  EXPECT_TRUE(Carries(SocksPort(*c)));

  // The heartbeat repeats the announcement.
  auto t0 = Clock::now();
  ASSERT_TRUE(testing::WaitUntil([&] { return Listed(self).value().LastSeen > announced.LastSeen; }, 90s));
  std::printf("figure: next exit announcement after %.1f s\n", secondsSince(t0));
  EXPECT_TRUE(Listed(self).value().IsExit);

  auto off = s->SetProvide(false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  EXPECT_FALSE(s->Status().Providing);
  EXPECT_FALSE(FileExists(dir / "providing"));
  EXPECT_FALSE(Listed(self).value().IsExit);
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
    EXPECT_EQ(again->Status().Providing, k.want);
  }
}

TEST_F(EngineTest, ASocksPortInUseFailsTheConnectUntilItIsFree) {
  testing::LocalExit x(*rt_, link_);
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
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.SocksAddr, "");
  EXPECT_EQ(e->SocksAddr(), addr);

  taken.reset();
  ASSERT_TRUE(e->Connect(x.peer()));
  EXPECT_EQ(e->Status().SocksAddr, addr);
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
  void hideGsettings() const { ::setenv("PATH", home_.path().c_str(), 1); }

 private:
  TempDir home_;
  std::string gsettings_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EngineTest, ConnectPointsTheDesktopProxyAtTheListenerAndDisconnectTurnsItOff) {
  DesktopEnv desk;
  if (!desk.available()) GTEST_SKIP() << "gsettings is not installed";
  testing::LocalExit x(*rt_, link_);
  TempDir dir;
  auto e = Joined(dir, sysproxy::NewLinux());
  ASSERT_TRUE(e->Connect(x.peer()));
  auto s = e->Status();
  EXPECT_TRUE(s.ProxyApplied);
  EXPECT_EQ(desk.get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(desk.get("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");
  EXPECT_EQ(desk.get("org.gnome.system.proxy.socks", "port"), std::to_string(SocksPort(*e)));

  ASSERT_TRUE(e->Disconnect());
  EXPECT_EQ(desk.get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_FALSE(e->Status().ProxyApplied);
  // The listener stays, and the next connect uses it again.
  EXPECT_EQ(e->Status().SocksAddr, s.SocksAddr);

  // Without gsettings the connect still works.
  desk.hideGsettings();
  ASSERT_TRUE(e->Connect(x.peer()));
  s = e->Status();
  EXPECT_TRUE(s.Connected);
  EXPECT_FALSE(s.ProxyApplied);
  EXPECT_EQ(s.SocksAddr, e->SocksAddr());
  EXPECT_TRUE(Carries(SocksPort(*e)));
}

}  // namespace
}  // namespace emberlane::agent
