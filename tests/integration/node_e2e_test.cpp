// The node end to end with real processes: the coordinator and its relay,
// an exit ("consent --accept", then "up -provide"), member relays
// ("up -relay"), a consumer ("up -exit PEERID") and a destination server in
// a network namespace. Multi-hop paths, refusals and bad input are driven
// from an in-process member node, since "up" itself only routes straight to
// one exit. A second consumer ("up -exit PEERID -ui ADDR") uses an
// in-process exit that listens nowhere and announces only circuit addresses
// through the network's relay, so everything it carries is relayed.
#include <gtest/gtest.h>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <csignal>
#include <regex>

#include "client/node/exit.h"
#include "client/node/node.h"
#include "client/node/socks.h"
#include "client/coord/coordinator.h"
#include "client/coord/state.h"
#include "client/node/tunnel.h"
#include "common/runtime.h"
#include "integration/node_network.h"
#include "p2p/noise/secure_conn.h"
#include "proto/proxy.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::Digest;
using testing::MemberHome;
using testing::NetNamespace;
using testing::Pattern;
using testing::SocksClient;
using testing::WaitUntil;
namespace net = p2p::net;

constexpr const char* kDest = NetNamespace::kInsideAddr;
constexpr int kConcurrentConns = 100;

// A member node inside the test process.
struct InProcessMember {
  std::unique_ptr<client::Identity> id;
  client::State st;
  std::shared_ptr<client::Node> node;
};

class NodeNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ns_ = NetNamespace::Create(&err).release();
    if (!ns_) {
      skip_ = "no network namespace for the destination (" + err + ")";
      return;
    }
    int fd = ns_->ListenInside(0, &err);
    ASSERT_GE(fd, 0) << err;
    dest_ = new testing::DestServer(fd);
    dir_ = new testing::TempDir();
    coord_ = new testing::CoordinatorProc(*dir_ / "coordinator.db");
    ASSERT_FALSE(coord_->url().empty()) << coord_->Stderr();
    auto link = coord_->Invite(20);
    link_ = link;

    exit_ = new MemberHome();
    relay1_ = new MemberHome();
    relay2_ = new MemberHome();
    consumer_ = new MemberHome();
    for (auto* m : {exit_, relay1_, relay2_, consumer_}) ASSERT_FALSE(m->Join(link).empty());
    ASSERT_EQ(exit_->Run({"consent", "--accept"}).exit_code, 0);

    exitProc_ = exit_->Up({"-provide"}, "running. Ctrl-C to stop.", &err).release();
    ASSERT_TRUE(err.empty()) << err;
    relay1Proc_ = relay1_->Up({"-relay"}, "running. Ctrl-C to stop.", &err).release();
    ASSERT_TRUE(err.empty()) << err;
    relay2Proc_ = relay2_->Up({"-relay"}, "running. Ctrl-C to stop.", &err).release();
    ASSERT_TRUE(err.empty()) << err;
    socksPort_ = testing::FreePort();
    consumerProc_ =
        consumer_->Up({"-exit", exit_->peer_id(), "-socks", "127.0.0.1:" + std::to_string(socksPort_)},
                      "SOCKS5 proxy on", &err)
            .release();
    ASSERT_TRUE(err.empty()) << err;

    rt_ = new Runtime(2);
    member_ = new InProcessMember(MakeMember(&link));
    outsider_ = new InProcessMember(MakeMember(nullptr));

    relayConsumer_ = new MemberHome();
    ASSERT_FALSE(relayConsumer_->Join(link).empty());
    counter_ = new InProcessMember(MakeMember(&link));
    StartRelayOnlyExit(link);
    if (HasFatalFailure()) return;
    relaySocksPort_ = testing::FreePort();
    relayUiPort_ = testing::FreePort();
    relayConsumerProc_ = relayConsumer_
                             ->Up({"-exit", relayExit_->id->PeerID().ToString(), "-socks",
                                   "127.0.0.1:" + std::to_string(relaySocksPort_), "-ui",
                                   "127.0.0.1:" + std::to_string(relayUiPort_)},
                                  "SOCKS5 proxy on", &err)
                             .release();
    ASSERT_TRUE(err.empty()) << err;
  }

  static void TearDownTestSuite() {
    for (auto* m : {member_, outsider_, counter_, relayExit_}) {
      if (m && m->node) m->node->Close();
    }
    if (rt_) rt_->Stop();
    for (auto* p : {relayConsumerProc_, consumerProc_, relay2Proc_, relay1Proc_, exitProc_}) delete p;
    delete coord_;
    delete dest_;
    delete ns_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // A node with a fresh identity; joined (and so allowed everywhere) when
  // link is given.
  static InProcessMember MakeMember(const api::InviteLink* link, const std::vector<client::NodeOption>& opts = {}) {
    InProcessMember m;
    auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
    m.id = std::make_unique<client::Identity>(key, p2p::PeerId::FromPublicKey(key.GetPublic()).value());
    if (link) {
      auto st = client::Enroll(link->coord, link->invite, *m.id, {});
      EXPECT_TRUE(st) << st.error().message();
      if (st) m.st = *st;
    }
    m.node = client::Node::NewNode(rt_->executor(), Context::Background(), *m.id, {}, opts).value();
    return m;
  }

  // Leaves only the loopback address of the network's relay in st.
  static void KeepLoopbackRelay(client::State& st) {
    std::vector<std::string> keep;
    for (const auto& a : st.relay.addrs.value_or(std::vector<std::string>{})) {
      if (a.rfind("/ip4/127.0.0.1/", 0) == 0) keep.push_back(a);
    }
    ASSERT_FALSE(keep.empty()) << "no loopback address for the relay";
    st.relay.addrs = keep;
  }

  // An exit with the default policy that listens nowhere, holds a
  // reservation on the network's relay and announces only its circuit
  // addresses there. It reaches the relay over loopback alone, so the only
  // address peers observe of it is one that hole punching never offers:
  // with no address of its own either, nothing can turn a relayed
  // connection to it into a direct one.
  static void StartRelayOnlyExit(const api::InviteLink& link) {
    client::NodeOption listen_nowhere = [](client::NodeConfig& cfg) { cfg.listen_addrs.clear(); };
    relayExit_ = new InProcessMember(MakeMember(&link, {listen_nowhere}));
    auto& x = *relayExit_;
    ASSERT_TRUE(client::HostAddrStrings(*x.node).empty());
    client::EnableExit(x.node, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));

    KeepLoopbackRelay(x.st);
    if (HasFatalFailure()) return;
    auto relays = client::RelaysFromState(x.st);
    ASSERT_EQ(relays.size(), 1u);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
    auto reserved = client::ReserveRelay(ctx, *x.node, relays[0]);
    cancel();
    ASSERT_TRUE(reserved) << reserved.error().message();

    std::vector<std::string> circuits;
    for (const auto& a : *x.st.relay.addrs) circuits.push_back(a + "/p2p-circuit");
    auto announced = client::HttpCoordinator(x.st).Announce(
        {.addrs = circuits, .exit = true, .relay = false, .label = "", .subnets = {}});
    ASSERT_TRUE(announced) << announced.error().message();
    // Everyone has joined by now.
    auto members = client::HttpCoordinator(x.st).MemberPeerIds();
    ASSERT_TRUE(members) << members.error().message();
    x.node->SetAllowedPeers(*members);
  }

  static std::vector<std::string> AddrsOf(const std::string& peer) {
    auto dir = client::HttpCoordinator(member_->st).Directory();
    for (const auto& m : dir.value().members.value_or(std::vector<api::MemberInfo>{})) {
      if (m.peer_id == peer) return m.addrs.value_or(std::vector<std::string>{});
    }
    return {};
  }

  static client::HopInfo Hop(const MemberHome& m) {
    return client::HopInfo{p2p::PeerId::Decode(m.peer_id()).value(), AddrsOf(m.peer_id())};
  }

  // Waits until a small download through the SOCKS5 port succeeds: relays
  // learn of new members from the coordinator's event stream, so a chain
  // through them works a moment after everyone has joined, not at once.
  static bool WaitUntilCarrying(uint16_t port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      SocksClient c;
      if (c.Connect(port, kDest, dest_->port()) == 0 && c.SendLine("GET 16\n")) {
        size_t got = 0;
        Digest d;
        c.ReadAll(&got, &d);
        if (got == 16) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Downloads n bytes through the SOCKS5 port and checks them.
  static void Download(uint16_t port, size_t n) {
    SocksClient c;
    ASSERT_EQ(c.Connect(port, kDest, dest_->port()), 0);
    ASSERT_TRUE(c.SendLine("GET " + std::to_string(n) + "\n"));
    size_t got = 0;
    Digest d;
    c.ReadAll(&got, &d);
    ASSERT_EQ(got, n);
    Digest want;
    Pattern p(1);
    std::vector<uint8_t> buf(64 * 1024);
    for (size_t left = n; left > 0;) {
      size_t k = std::min(left, buf.size());
      p.Fill(buf.data(), k);
      want.Add(buf.data(), k);
      left -= k;
    }
    EXPECT_EQ(d.Hex(), want.Hex());
  }

  static void Upload(uint16_t port, size_t n) {
    SocksClient c;
    ASSERT_EQ(c.Connect(port, kDest, dest_->port()), 0);
    ASSERT_TRUE(c.SendLine("PUT " + std::to_string(n) + "\n"));
    Pattern p(7);
    Digest want;
    std::vector<uint8_t> buf(64 * 1024);
    for (size_t left = n; left > 0;) {
      size_t k = std::min(left, buf.size());
      p.Fill(buf.data(), k);
      want.Add(buf.data(), k);
      ASSERT_TRUE(c.SendAll(buf.data(), k));
      left -= k;
    }
    EXPECT_EQ(c.ReadAll(), want.Hex() + "\n");
  }

  // conns clients at once, each echoing a payload of its own through the
  // SOCKS5 port; all of them must get their payload back.
  static void ConcurrentEchoes(uint16_t port, int conns) {
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (int i = 0; i < conns; ++i) {
      ts.emplace_back([&, i] {
        SocksClient c;
        if (c.Connect(port, kDest, dest_->port()) != 0) return;
        std::string msg = "ECHO\n";
        std::string payload(1000 + i * 37, static_cast<char>('a' + i % 26));
        if (!c.SendLine(msg) || !c.SendLine(payload)) return;
        if (c.ReadUpTo(payload.size()) == payload) ++good;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(good.load(), conns);
  }

  // A SOCKS5 front end of the in-process member on a path.
  struct LocalSocks {
    std::shared_ptr<client::SocksServer> server;
    std::unique_ptr<tcp::acceptor> acc;
    uint16_t port = 0;
    std::future<Result<void>> serving;
    ~LocalSocks() {
      asio::post(acc->get_executor(), [a = acc.get()] { a->close(); });
      serving.wait();
    }
  };
  static std::unique_ptr<LocalSocks> ServeSocks(const std::vector<client::HopInfo>& relays) {
    return ServeSocks(member_->node, p2p::PeerId::Decode(exit_->peer_id()).value(), relays);
  }
  static std::unique_ptr<LocalSocks> ServeSocks(std::shared_ptr<client::Node> node, const p2p::PeerId& exit_id,
                                                const std::vector<client::HopInfo>& relays = {}) {
    auto ls = std::make_unique<LocalSocks>();
    ls->server = client::SocksServer::NewSocksServer(std::move(node), exit_id);
    if (!relays.empty()) ls->server->SetPath(exit_id, AddrsOf(exit_id.ToString()), relays, true);
    ls->acc = std::make_unique<tcp::acceptor>(rt_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ls->port = ls->acc->local_endpoint().port();
    auto* server = ls->server.get();
    auto* acc = ls->acc.get();
    ls->serving = std::async(std::launch::async, [server, acc] {
      return RunBlocking<void>(acc->get_executor(), server->Serve(*acc));
    });
    return ls;
  }

  // Opens a proxy stream from node to the exit (connecting first) and runs
  // fn on it.
  static Result<p2p::StreamPtr> ProxyStream(client::Node& node) {
    auto pi = client::AddrInfoFromApi(exit_->peer_id(), AddrsOf(exit_->peer_id())).value();
    auto n = node.shared_from_this();
    auto c = RunBlocking<void>(rt_->executor(), n->Connect(Context::Background(), pi));
    if (!c) return Fail(c.error());
    p2p::NewStreamOptions so;
    so.allow_limited = true;
    return RunBlocking<p2p::StreamPtr>(rt_->executor(), n->Host()->NewStream(pi.id, std::string(client::kProxyProtocol), so));
  }

  // Writes a connect request for target and reads the status.
  static Result<bool> AskExit(client::Node& node, const std::string& target) {
    auto s = ProxyStream(node);
    if (!s) return Fail(s.error());
    auto stream = *s;
    return RunBlocking<bool>(rt_->executor(), [](p2p::StreamPtr s, std::string t) -> awaitable<Result<bool>> {
      auto w = co_await proto::WriteConnect(*s, t);
      if (!w) co_return Fail(w.error());
      auto r = co_await proto::ReadStatus(*s);
      s->Close();
      co_return r;
    }(stream, target));
  }

  static bool ExitLogged(const std::string& line) {
    return WaitUntil([&] { return exitProc_->Stderr().find(line) != std::string::npos; }, 10s);
  }

  static inline std::string skip_;
  static inline api::InviteLink link_;
  static inline NetNamespace* ns_ = nullptr;
  static inline testing::DestServer* dest_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::CoordinatorProc* coord_ = nullptr;
  static inline MemberHome *exit_ = nullptr, *relay1_ = nullptr, *relay2_ = nullptr, *consumer_ = nullptr;
  static inline BackgroundProcess *exitProc_ = nullptr, *relay1Proc_ = nullptr, *relay2Proc_ = nullptr,
                                  *consumerProc_ = nullptr;
  static inline uint16_t socksPort_ = 0;
  static inline Runtime* rt_ = nullptr;
  static inline InProcessMember *member_ = nullptr, *outsider_ = nullptr;
  // The relay-only exit, the consumer process that uses it, and an
  // in-process member that counts what it sends there.
  static inline InProcessMember *relayExit_ = nullptr, *counter_ = nullptr;
  static inline MemberHome* relayConsumer_ = nullptr;
  static inline BackgroundProcess* relayConsumerProc_ = nullptr;
  static inline uint16_t relaySocksPort_ = 0, relayUiPort_ = 0;
};

TEST_F(NodeNetwork, HundredMegabytesDownAndUpThroughTheConsumersProxy) {
  ASSERT_TRUE(WaitUntilCarrying(socksPort_));
  Download(socksPort_, 100u << 20);
  Upload(socksPort_, 100u << 20);
  EXPECT_TRUE(ExitLogged("exit: proxying " + consumer_->peer_id() + " -> " + kDest + ":" +
                         std::to_string(dest_->port())));
}

TEST_F(NodeNetwork, ManyConcurrentConnections) { ConcurrentEchoes(socksPort_, kConcurrentConns); }

TEST_F(NodeNetwork, ChainsThroughOneAndTwoRelaysCarryTheSameTraffic) {
  struct Case {
    const char* name;
    std::vector<MemberHome*> relays;
  };
  for (const Case& c : {Case{"one relay", {relay1_}}, Case{"two relays", {relay1_, relay2_}}}) {
    SCOPED_TRACE(c.name);
    std::vector<client::HopInfo> hops;
    for (auto* r : c.relays) hops.push_back(Hop(*r));
    auto socks = ServeSocks(hops);
    ASSERT_TRUE(WaitUntilCarrying(socks->port));
    Download(socks->port, 32u << 20);
    Upload(socks->port, 32u << 20);
    // The exit sees the last relay, never the member.
    EXPECT_TRUE(ExitLogged("exit: proxying " + c.relays.back()->peer_id() + " -> "));
  }
  EXPECT_EQ(exitProc_->Stderr().find("exit: proxying " + member_->id->PeerID().ToString()), std::string::npos);
}

TEST_F(NodeNetwork, ARelayRefusesANextHopOutsideItsDirectory) {
  // The outsider listens and is reachable, but is no member.
  std::vector<std::string> addrs;
  for (const auto& a : client::HostAddrStrings(*outsider_->node)) addrs.push_back(a);
  std::vector<client::HopInfo> relays{Hop(*relay1_)};
  auto r = RunBlocking<net::ConnPtr>(
      rt_->executor(), client::DialChain(Context::Background(), member_->node, relays, outsider_->id->PeerID(), addrs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("noise to hop 1: ", 0), 0u) << r.error().message();
}

TEST_F(NodeNetwork, TheExitRefusesAPeerOutsideItsAllowedSet) {
  auto r = AskExit(*outsider_->node, std::string(kDest) + ":" + std::to_string(dest_->port()));
  EXPECT_FALSE(r && *r);
  EXPECT_TRUE(ExitLogged("exit: deny " + outsider_->id->PeerID().ToString() + " (not in allowed peer set)"));
}

TEST_F(NodeNetwork, TheExitPolicyRefusesWithStatusZeroAndALogLine) {
  std::string me = member_->id->PeerID().ToString();
  struct Case {
    std::string target, error;
  };
  std::string port = std::to_string(dest_->port());
  std::vector<Case> cases = {
      {std::string(kDest) + ":25", "exit policy: port 25 blocked"},
      {"10.1.2.3:80", "exit policy: all resolved IPs for 10.1.2.3 blocked"},
      {"127.0.0.1:" + port, "exit policy: all resolved IPs for 127.0.0.1 blocked"},
      {"[::ffff:127.0.0.1]:" + port, "exit policy: all resolved IPs for ::ffff:127.0.0.1 blocked"},
      {"0.0.0.0:" + port, "exit policy: all resolved IPs for 0.0.0.0 blocked"},
      {"[::]:" + port, "exit policy: all resolved IPs for :: blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = AskExit(*member_->node, c.target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(ExitLogged("exit: dial " + c.target + " for " + me + ": " + c.error));
  }
}

// What an application learns from the consumer's SOCKS5 reply, with curl as
// the application: success only when the exit reached the destination; a
// general failure (1) when the exit answered "failed"; host unreachable (4)
// when no exit answers at all.
TEST_F(NodeNetwork, CurlThroughTheProxyIsToldWhatHappened) {
  std::string err;
  // A consumer whose exit goes away, and one whose "exit" is a member that
  // offers no exit service, listening on an address that is not loopback.
  MemberHome exit2, gone, wrong;
  for (auto* m : {&exit2, &gone, &wrong}) ASSERT_FALSE(m->Join(link_).empty());
  ASSERT_EQ(exit2.Run({"consent", "--accept"}).exit_code, 0);
  auto exit2Proc = exit2.Up({"-provide"}, "running. Ctrl-C to stop.", &err);
  ASSERT_TRUE(err.empty()) << err;
  uint16_t gonePort = testing::FreePort();
  auto goneProc = gone.Up({"-exit", exit2.peer_id(), "-socks", "127.0.0.1:" + std::to_string(gonePort)},
                          "SOCKS5 proxy on", &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_TRUE(WaitUntilCarrying(gonePort));
  exit2Proc->Stop(SIGKILL);

  uint16_t wrongPort = testing::FreePort();
  std::string wrongAddr = std::string(NetNamespace::kHostAddr) + ":" + std::to_string(wrongPort);
  auto wrongProc = wrong.Up({"-exit", relay1_->peer_id(), "-socks", wrongAddr}, "SOCKS5 proxy on", &err);
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_NE(wrongProc->Stderr().find("warning: member " + relay1_->peer_id() + " does not offer exit service"),
            std::string::npos)
      << wrongProc->Stderr();
  EXPECT_NE(wrongProc->Stderr().find("warning: the SOCKS5 proxy on " + wrongAddr + " has no authentication"),
            std::string::npos)
      << wrongProc->Stderr();
  EXPECT_EQ(consumerProc_->Stderr().find("warning:"), std::string::npos) << consumerProc_->Stderr();

  std::string dest = std::string(kDest) + ":" + std::to_string(dest_->port());
  struct Case {
    const char* name;
    std::string proxy;  // host:port of the SOCKS5 listener
    std::string url;
    int reply;  // the SOCKS5 reply code curl reports; 0: the page arrives
  } cases[] = {
      {"allowed destination", "127.0.0.1:" + std::to_string(socksPort_), "http://" + dest + "/", 0},
      {"refused by the exit policy", "127.0.0.1:" + std::to_string(socksPort_),
       "http://127.0.0.1:" + std::to_string(dest_->port()) + "/", 1},
      {"closed port", "127.0.0.1:" + std::to_string(socksPort_), "http://" + std::string(kDest) + ":1/", 1},
      {"unresolvable name", "127.0.0.1:" + std::to_string(socksPort_), "http://no-such-host.invalid/", 1},
      {"exit offline", "127.0.0.1:" + std::to_string(gonePort), "http://" + dest + "/", 4},
      {"exit that is not an exit", wrongAddr, "http://" + dest + "/", 4},
  };
  static const std::regex kReply(R"(SOCKS5 connection to \S+\. \((\d+)\))", std::regex::icase);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::RunProcess({"/usr/bin/curl", "-sS", "--max-time", "90", "--proxy", "socks5h://" + c.proxy, c.url});
    if (c.reply == 0) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "ok");
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, kReply)) << "exit " << r.exit_code << ": " << r.err;
    EXPECT_EQ(std::stoi(m[1]), c.reply) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(NodeNetwork, BadInputClosesOnlyItsOwnConnection) {
  // A connection that is running before and after the bad input.
  SocksClient running;
  ASSERT_EQ(running.Connect(socksPort_, kDest, dest_->port()), 0);
  ASSERT_TRUE(running.SendLine("ECHO\nbefore"));

  auto exit_id = p2p::PeerId::Decode(exit_->peer_id()).value();
  auto pi = client::AddrInfoFromApi(exit_->peer_id(), AddrsOf(exit_->peer_id())).value();
  auto n = member_->node;
  ASSERT_TRUE(RunBlocking<void>(rt_->executor(), n->Connect(Context::Background(), pi)));

  // Tunnel streams: garbage instead of a handshake; an oversized relay
  // header; an unknown kind byte. Each must end in a closed stream.
  enum Kind { kGarbage, kHugeHeader, kBadKind };
  for (Kind k : {kGarbage, kHugeHeader, kBadKind}) {
    SCOPED_TRACE(k);
    auto closed = RunBlocking<bool>(rt_->executor(), [](std::shared_ptr<client::Node> n, p2p::PeerId exit,
                                                        Kind k) -> awaitable<Result<bool>> {
      p2p::NewStreamOptions so;
      so.allow_limited = true;
      auto s = co_await n->Host()->NewStream(exit, std::string(client::kTunnelProtocol), so);
      if (!s) co_return Fail(s.error());
      net::ConnPtr c = *s;
      if (k == kGarbage) {
        // Two whole handshake frames of junk: the first passes as a first
        // message (its payload is not authenticated), the second cannot.
        Bytes junk(2 * (2 + 0x5555), 0x55);
        (void)co_await c->Write(junk);
      } else {
        auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
        std::optional<p2p::PeerId> want = exit;
        auto sec = co_await p2p::noise::SecureOutbound(c, key, want);
        if (!sec) co_return Fail(sec.error());
        c = sec->conn;
        Bytes h = k == kHugeHeader ? Bytes{0x01, 0x20, 0x01} : Bytes{0x03};
        (void)co_await c->Write(h);
      }
      (*s)->SetDeadline(std::chrono::steady_clock::now() + 20s);
      uint8_t b[512];
      for (;;) {
        auto r = co_await c->ReadSome(std::span<uint8_t>(b, sizeof b));
        if (!r) co_return !r.error().is(ErrorKind::kTimeout);
      }
    }(n, exit_id, k));
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_TRUE(*closed);
  }

  // A connect request cut short.
  auto s = ProxyStream(*n);
  ASSERT_TRUE(s);
  RunBlocking<void>(rt_->executor(), [](p2p::StreamPtr s) -> awaitable<Result<void>> {
    const uint8_t part[5] = {0x00, 0x10, 'a', 'b', 'c'};
    (void)co_await s->Write(ByteSpan(part, 5));
    (void)co_await s->CloseWrite();
    co_return Result<void>{};
  }(*s));
  EXPECT_TRUE(ExitLogged("exit: read connect from " + member_->id->PeerID().ToString() + ": "));

  // SOCKS clients: version 4 gets nothing, BIND and an unknown address type
  // the method choice and their error replies.
  struct SocksCase {
    const char* name;
    Bytes send;
    std::string reply;  // everything answered before the close
  };
  const std::string choice("\x05\x00", 2);
  auto reply = [](char rep) { return std::string("\x05") + rep + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); };
  for (const auto& c : {SocksCase{"version 4", {0x04, 0x01, 0x00}, ""},
                        SocksCase{"bind", {0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01, 1, 2, 3, 4, 0, 80},
                                  choice + reply(0x07)},
                        SocksCase{"atyp 5", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 0, 80},
                                  choice + reply(0x08)}}) {
    SCOPED_TRACE(c.name);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(socksPort_);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::write(fd, c.send.data(), c.send.size()), static_cast<ssize_t>(c.send.size()));
    std::string got;
    char buf[64];
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, r);
    EXPECT_EQ(got, c.reply);
    ::close(fd);
  }
  // The running connection and new ones still work.
  ASSERT_TRUE(running.SendLine("after"));
  EXPECT_EQ(running.ReadUpTo(11), "beforeafter");
  Download(socksPort_, 1 << 20);
}

TEST_F(NodeNetwork, TheSameTrafficThroughTheRelayAloneWhenTheExitAnnouncesNoDirectAddress) {
  ASSERT_TRUE(relayConsumerProc_) << "the relay-only network did not start";
  std::string exit_text = relayExit_->id->PeerID().ToString();
  auto announced = AddrsOf(exit_text);
  ASSERT_FALSE(announced.empty());
  for (const auto& a : announced) EXPECT_NE(a.find("/p2p-circuit"), std::string::npos) << a;

  ASSERT_TRUE(WaitUntilCarrying(relaySocksPort_));
  Download(relaySocksPort_, 100u << 20);
  Upload(relaySocksPort_, 100u << 20);
  ConcurrentEchoes(relaySocksPort_, kConcurrentConns);

  // It was this exit that carried the bytes, and only over the relay.
  auto& exit = *relayExit_->node;
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto m = exit.GetMetrics();
        return m.exit_bytes_up >= (100 << 20) && m.exit_bytes_down >= (100 << 20);
      },
      10s))
      << "exit bytes up " << exit.GetMetrics().exit_bytes_up << ", down " << exit.GetMetrics().exit_bytes_down;
  auto conns = exit.Host()->ConnsToPeer(p2p::PeerId::Decode(relayConsumer_->peer_id()).value());
  ASSERT_FALSE(conns.empty());
  for (const auto& c : conns) {
    EXPECT_NE(c.remote_addr.ToString().find("/p2p-circuit"), std::string::npos) << c.remote_addr.ToString();
  }
}

TEST_F(NodeNetwork, TheRelayOnlyConsumersStatusPageAnswersOnItsUiAddress) {
  ASSERT_TRUE(relayConsumerProc_) << "the relay-only network did not start";
  auto st = client::LoadState(relayConsumer_->state_path());
  ASSERT_TRUE(st) << st.error().message();
  auto dir = client::HttpCoordinator(*st).Directory();
  ASSERT_TRUE(dir) << dir.error().message();
  size_t members = dir->members.value_or(std::vector<api::MemberInfo>{}).size();
  std::string exit_text = relayExit_->id->PeerID().ToString();

  std::string res;
  ASSERT_TRUE(WaitUntil([&] { return !(res = testing::HttpGet(relayUiPort_, "/")).empty(); }, 10s));
  EXPECT_EQ(res.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << res.substr(0, 200);
  EXPECT_NE(res.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(res.find("<p>Your virtual IP: <code>" + st->virtual_ip + "</code> \xC2\xB7 routing through <code>" +
                     exit_text + "</code></p>"),
            std::string::npos);
  EXPECT_NE(res.find("<h2>Members (" + std::to_string(members) + ")</h2>"), std::string::npos);
  EXPECT_NE(res.find("<tr class=\"me\"><td>" + st->virtual_ip + "</td><td><code>" + relayConsumer_->peer_id() +
                     "</code></td>"),
            std::string::npos);
  EXPECT_NE(res.find("<td><code>" + exit_text + "</code></td><td></td><td><span class=\"exit\">exit</span>"),
            std::string::npos);
}

// A client that sends its greeting, its request and its first payload in
// one write, before any reply: the payload reaches the destination and
// counts as sent by the consumer.
TEST_F(NodeNetwork, PayloadSentWithTheConnectRequestIsCarriedAndCounted) {
  ASSERT_TRUE(relayConsumerProc_) << "the relay-only network did not start";
  auto exit_id = relayExit_->id->PeerID();
  auto& node = *counter_->node;
  // Through the one circuit address the exit announced.
  auto pi = client::AddrInfoFromApi(exit_id.ToString(), AddrsOf(exit_id.ToString()));
  ASSERT_TRUE(pi);
  ASSERT_EQ(pi->addrs.size(), 1u);
  ASSERT_TRUE(RunBlocking<void>(rt_->executor(), counter_->node->Connect(Context::Background(), *pi)));
  EXPECT_EQ(node.RouteTo(exit_id), "relay");
  auto socks = ServeSocks(counter_->node, exit_id);

  std::string payload(1500, '\0');
  Pattern(3).Fill(reinterpret_cast<uint8_t*>(payload.data()), payload.size());
  std::string first = "ECHO\n" + payload;
  {
    SocksClient c;
    ASSERT_EQ(c.ConnectEager(socks->port, kDest, dest_->port(), first), 0);
    std::string got = c.ReadUpTo(payload.size());
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
  }
  // The counters are added when the connection ends.
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto m = node.GetMetrics();
        return m.consumer_total == 1 && m.consumer_active == 0;
      },
      10s));
  auto m = node.GetMetrics();
  EXPECT_EQ(m.consumer_bytes_up, static_cast<int64_t>(first.size()));
  EXPECT_EQ(m.consumer_bytes_down, static_cast<int64_t>(payload.size()));
}

}  // namespace
}  // namespace emberlane
