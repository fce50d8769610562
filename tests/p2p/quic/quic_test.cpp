// QUIC dialling: which addresses it takes, servers that never complete a
// handshake, and a host talking to go-libp2p over QUIC on loopback (IPv4 and
// IPv6): streams both ways, resets and closes, an idle connection, a wrong
// peer ID.
#include "p2p/quic/transport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/files.h"
#include "common/runtime.h"
#include "p2p/host/host.h"
#include "support/fds.h"
#include "support/go_peer.h"
#include "support/process.h"
#include "support/udp_peer.h"
#include "support/wait.h"

namespace emberlane::p2p::quic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Multiaddr Addr(const std::string& s) {
  auto a = Multiaddr::Parse(s);
  EXPECT_TRUE(a) << s;
  return a ? *a : Multiaddr();
}

TEST(QuicAddr, Forms) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host = "";
    uint16_t port = 0;
  };
  const Case cases[] = {
      {"/ip4/192.0.2.1/udp/4001/quic-v1", true, "192.0.2.1", 4001},
      {"/ip6/::1/udp/443/quic-v1", true, "::1", 443},
      {"/dns/example.com/udp/4001/quic-v1", true, "example.com", 4001},
      {"/dns4/example.com/udp/1/quic-v1", true, "example.com", 1},
      {"/dns6/example.com/udp/1/quic-v1", true, "example.com", 1},
      // draft-29, other layers on QUIC, TCP, no port to speak of.
      {"/ip4/192.0.2.1/udp/4001/quic", false},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/webtransport", false},
      {"/ip4/192.0.2.1/tcp/4001", false},
      {"/ip4/192.0.2.1/udp/0/quic-v1", false},
      {"/ip4/192.0.2.1/udp/4001/quic-v1/p2p/12D3KooWKAhVNgcysjtAYj3q5FBayZJ1qBp6G1LXNvCvS9HacJhr/p2p-circuit", false},
  };
  QuicTransport t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto p = ParseQuicAddr(Addr(c.addr));
    EXPECT_EQ(t.CanDial(Addr(c.addr)), c.ok);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
  }
}

using testing::OpenFds;
using testing::UdpPeer;

// Answers every datagram with garbage: datagrams of every size, some of them
// with a long-header first byte.
UdpPeer::Answer Garbage() {
  return [x = uint32_t{12345}](std::span<const uint8_t>) mutable {
    std::vector<UdpPeer::Datagram> out;
    for (size_t k = 0; k < 3; ++k) {
      UdpPeer::Datagram d(1 + (x % 1200));
      for (auto& b : d) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
      }
      if (k == 0) d[0] = 0xc0 | (d[0] & 0x0f);
      out.push_back(std::move(d));
    }
    return out;
  };
}

TEST(QuicDial, HostileServersFailWithinTheDeadlineAndLeaveNothing) {
  Runtime rt(1);
  auto key = crypto::PrivateKey::GenerateEd25519();
  ASSERT_TRUE(key);
  auto peer_key = crypto::PrivateKey::GenerateEd25519();
  auto peer = PeerId::FromPublicKey(peer_key->GetPublic());
  QuicTransport t;
  // The certificate is made once and kept; make it before counting.
  {
    UdpPeer warm;
    transport::DialRequest req;
    req.addr = Addr("/ip4/127.0.0.1/udp/" + std::to_string(warm.port()) + "/quic-v1");
    req.peer = *peer;
    req.identity = &*key;
    req.deadline = Clock::now() + 200ms;
    (void)RunBlocking<transport::Dialed>(asio::make_strand(rt.executor()), t.Dial(req));
  }
  ASSERT_TRUE(testing::WaitUntil([] { return LiveConnections() == 0; }, 5s));
  const size_t fds = OpenFds();
  for (bool garbage : {true, false}) {
    SCOPED_TRACE(garbage ? "garbage answers" : "no answer");
    auto srv_holder = std::make_unique<UdpPeer>(garbage ? Garbage() : nullptr);
    UdpPeer& srv = *srv_holder;
    transport::DialRequest req;
    req.addr = Addr("/ip4/127.0.0.1/udp/" + std::to_string(srv.port()) + "/quic-v1");
    req.peer = *peer;
    req.identity = &*key;
    const auto deadline = Clock::now() + 1500ms;
    req.deadline = deadline;
    auto r = RunBlocking<transport::Dialed>(asio::make_strand(rt.executor()), t.Dial(req));
    const auto done = Clock::now();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos) << r.error().message();
    EXPECT_GE(done, deadline);
    EXPECT_LT(done, deadline + 2s);  // ends at the deadline, not some time-out of its own
    EXPECT_GT(srv.received(), 0u);
    srv_holder.reset();
    EXPECT_TRUE(testing::WaitUntil([] { return LiveConnections() == 0; }, 5s));
    EXPECT_EQ(OpenFds(), fds);
  }
}

// A port where nothing listens answers with ICMP port unreachable: the dial
// says so at once instead of waiting out its deadline.
TEST(QuicDial, NothingListeningIsRefused) {
  Runtime rt(1);
  auto key = crypto::PrivateKey::GenerateEd25519();
  auto peer = PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519()->GetPublic());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  QuicTransport t;
  transport::DialRequest req;
  req.addr = Addr("/ip4/127.0.0.1/udp/" + std::to_string(ntohs(a.sin_port)) + "/quic-v1");
  req.peer = *peer;
  req.identity = &*key;
  req.deadline = Clock::now() + 20s;
  auto r = RunBlocking<transport::Dialed>(asio::make_strand(rt.executor()), t.Dial(req));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kRefused)) << r.error().message();
  EXPECT_NE(r.error().message().find("connection refused"), std::string::npos) << r.error().message();
  EXPECT_TRUE(testing::WaitUntil([] { return LiveConnections() == 0; }, 5s));
}

// ---- against go-libp2p ------------------------------------------------------

using testing::EchoOver;
using testing::GoPeer;
using testing::GoServer;

class GoQuic : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!FileExists(GoPeer())) GTEST_FAIL() << "missing " << GoPeer() << ": run scripts/install-interop-deps";
    srv_ = testing::ServeGoPeer(GetParam());
    ASSERT_FALSE(srv_.addr.empty()) << srv_.proc->Stderr();
    auto key = crypto::PrivateKey::GenerateEd25519();
    ASSERT_TRUE(key);
    HostConfig cfg;
    cfg.identity = *key;
    auto h = Host::Create(rt_.executor(), std::move(cfg));
    ASSERT_TRUE(h) << h.error().message();
    host_ = *h;
  }
  void TearDown() override {
    if (host_) host_->Close();
    if (srv_.proc) srv_.proc->Stop();
  }

  Result<void> Connect() {
    PeerInfo pi{srv_.id, {srv_.addr}};
    return RunBlocking<void>(rt_.executor(), host_->Connect(pi));
  }

  Result<void> Echo(size_t n) { return EchoOver(rt_, host_, srv_.id, n); }

  Runtime rt_{2};
  GoServer srv_;
  std::shared_ptr<Host> host_;
};

TEST_P(GoQuic, IdentifyEchoAndParallelStreams) {
  ASSERT_TRUE(Connect());
  auto conns = host_->ConnsToPeer(srv_.id);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0].remote_addr.ToString().find("/quic-v1"), std::string::npos);
  // go-libp2p opened identify on our connection and we answered it; ours to
  // it was answered too.
  auto theirs = srv_.proc->WaitForLine("IDENTIFIED " + host_->ID().ToString(), 30s);
  ASSERT_TRUE(theirs) << srv_.proc->Stderr();
  EXPECT_NE(theirs->find("/quic-v1"), std::string::npos) << *theirs;
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->peerstore().AgentVersion(srv_.id) == "go-peer/1.0"; }, 10s));

  auto e = Echo(4 * 1024 * 1024);
  EXPECT_TRUE(e) << e.error().message();

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (Echo(256 * 1024)) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(host_->ConnsToPeer(srv_.id).size(), 1u);
}

// Half-close is an echo's end on both sides (above); here resets: the peer's
// reaches our reader, ours leaves the connection usable and the stream gone.
TEST_P(GoQuic, ResetsBothWays) {
  ASSERT_TRUE(Connect());
  auto r = RunBlocking<void>(rt_.executor(), [](std::shared_ptr<Host> h, PeerId p) -> awaitable<Result<void>> {
    // go-peer refuses a bench request above 2^40 bytes with a reset.
    auto s = co_await h->NewStream(p, std::string("/bench/1.0.0"));
    if (!s) co_return Fail(s.error());
    uint8_t req[8] = {0, 0, 2, 0, 0, 0, 0, 0};
    if (auto w = co_await (*s)->Write(ByteSpan(req, 8)); !w) co_return w;
    uint8_t buf[64];
    auto got = co_await (*s)->ReadSome(std::span<uint8_t>(buf, sizeof(buf)));
    if (got || !got.error().is(ErrorKind::kReset)) co_return Fail("bench: expected a reset by the peer");
    // Ours: an echo stream reset halfway.
    auto e = co_await h->NewStream(p, std::string("/echo/1.0.0"));
    if (!e) co_return Fail(e.error());
    uint8_t data[1000] = {};
    if (auto w = co_await (*e)->Write(ByteSpan(data, sizeof(data))); !w) co_return w;
    (*e)->Close();
    auto after = co_await (*e)->ReadSome(std::span<uint8_t>(buf, sizeof(buf)));
    if (after) co_return Fail("read after reset succeeded");
    co_return Result<void>{};
  }(host_, srv_.id));
  EXPECT_TRUE(r) << r.error().message();
  // go-libp2p saw our reset on its echo stream.
  EXPECT_TRUE(testing::WaitUntil([&] { return srv_.proc->Stderr().find("canceled by remote") != std::string::npos; }, 10s))
      << srv_.proc->Stderr();
  EXPECT_TRUE(Echo(100000));
  auto conns = host_->ConnsToPeer(srv_.id);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto c = host_->ConnsToPeer(srv_.id);
        return c.size() == 1 && c[0].num_streams == 0;
      },
      10s));
}

// Longer than go-libp2p's idle time-out: our keep-alive holds the
// connection, which then carries a stream again.
TEST_P(GoQuic, IdleConnectionSurvives) {
  ASSERT_TRUE(Connect());
  ASSERT_TRUE(Echo(1000));
  const auto id = host_->ConnsToPeer(srv_.id).at(0).id;
  EXPECT_FALSE(testing::WaitUntil([&] { return host_->ConnsToPeer(srv_.id).empty(); }, 35s));
  auto e = Echo(100000);
  EXPECT_TRUE(e) << e.error().message();
  auto conns = host_->ConnsToPeer(srv_.id);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].id, id);
}

TEST_P(GoQuic, WrongPeerIdFails) {
  auto other = crypto::PrivateKey::GenerateEd25519();
  auto id = PeerId::FromPublicKey(other->GetPublic());
  PeerInfo pi{*id, {srv_.addr}};
  ConnectOptions o;
  o.timeout = 10s;
  auto r = RunBlocking<void>(rt_.executor(), host_->Connect(pi, o));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("peer id mismatch"), std::string::npos) << r.error().message();
  EXPECT_TRUE(host_->ConnsToPeer(srv_.id).empty());
}

// Received data nobody reads is charged to the host's receive budget: three
// echo streams that we never read overrun a 1 MiB connection budget, a
// stream that does not fit is reset, and the connection goes on.
TEST_P(GoQuic, ReceiveBudgetResetsTheStreamThatOverruns) {
  auto key = crypto::PrivateKey::GenerateEd25519();
  HostConfig cfg;
  cfg.identity = *key;
  cfg.limits.max_conn_memory = 1u << 20;
  auto h = Host::Create(rt_.executor(), std::move(cfg));
  ASSERT_TRUE(h);
  host_->Close();
  host_ = *h;
  ASSERT_TRUE(Connect());
  auto opened = RunBlocking<std::vector<StreamPtr>>(
      rt_.executor(), [](std::shared_ptr<Host> h, PeerId p) -> awaitable<Result<std::vector<StreamPtr>>> {
        std::vector<StreamPtr> streams;
        Bytes data(700 * 1024, 7);
        for (int i = 0; i < 3; ++i) {
          auto s = co_await h->NewStream(p, std::string("/echo/1.0.0"));
          if (!s) co_return Fail(s.error());
          if (auto w = co_await (*s)->Write(data); !w) co_return Fail(w.error());
          streams.push_back(*s);
        }
        co_return streams;
      }(host_, srv_.id));
  ASSERT_TRUE(opened) << opened.error().message();
  // go-libp2p's echo handler sees the stream we reset.
  ASSERT_TRUE(testing::WaitUntil([&] { return srv_.proc->Stderr().find("canceled by remote") != std::string::npos; }, 20s))
      << srv_.proc->Stderr();
  EXPECT_LE(host_->ReceiveMemory(), 1u << 20);
  auto r = RunBlocking<int>(rt_.executor(), [](std::vector<StreamPtr> streams) -> awaitable<Result<int>> {
    int resets = 0;
    Bytes buf(65536);
    for (auto& s : streams) {
      (void)co_await s->CloseWrite();
      for (;;) {
        auto n = co_await s->ReadSome(buf);
        if (n) continue;
        if (n.error().is(ErrorKind::kReset)) ++resets;
        break;
      }
    }
    co_return resets;
  }(*opened));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GE(*r, 1);
  EXPECT_TRUE(Echo(100000));
}

INSTANTIATE_TEST_SUITE_P(Loopback, GoQuic,
                         ::testing::Values("/ip4/127.0.0.1/udp/0/quic-v1", "/ip6/::1/udp/0/quic-v1"));

// ---- across a link with a 1280-byte MTU --------------------------------------

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Two network namespaces joined by a veth pair with MTU 1280: go-libp2p
// listens in one, our host dials from the other. Every packet either side
// sends must fit, or the handshake and the transfers stall.
TEST(QuicVeth, Mtu1280) {
  if (::geteuid() != 0 || !Sh("ip netns list")) GTEST_SKIP() << "needs root and ip netns";
  if (!FileExists(GoPeer())) GTEST_FAIL() << "missing " << GoPeer() << ": run scripts/install-interop-deps";
  const std::string base = "emb-q-" + std::to_string(::getpid());
  const std::string a = base + "-a", b = base + "-b";
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      Sh("ip netns del " + a);
      Sh("ip netns del " + b);
    }
  } cleanup{a, b};
  ASSERT_TRUE(Sh("ip netns add " + a) && Sh("ip netns add " + b));
  ASSERT_TRUE(Sh("ip link add qva" + std::to_string(::getpid() % 100000) + " type veth peer name qvb" +
                 std::to_string(::getpid() % 100000)));
  const std::string va = "qva" + std::to_string(::getpid() % 100000), vb = "qvb" + std::to_string(::getpid() % 100000);
  ASSERT_TRUE(Sh("ip link set " + va + " netns " + a) && Sh("ip link set " + vb + " netns " + b));
  for (auto [ns, dev, addr] : {std::tuple{a, va, "10.98.0.1/24"}, std::tuple{b, vb, "10.98.0.2/24"}}) {
    ASSERT_TRUE(Sh("ip -n " + ns + " link set " + dev + " mtu 1280") &&
                Sh("ip -n " + ns + " addr add " + addr + " dev " + dev) &&
                Sh("ip -n " + ns + " link set " + dev + " up") && Sh("ip -n " + ns + " link set lo up"));
  }
  testing::BackgroundProcess go({"/usr/bin/ip", "netns", "exec", b, GoPeer(), "-mode", "serve", "-listen",
                                 "/ip4/10.98.0.2/udp/0/quic-v1"});
  auto ready = go.WaitForLine("READY ", 30s);
  ASSERT_TRUE(ready) << go.Stderr();
  auto f = testing::Fields(*ready);
  ASSERT_GE(f.size(), 3u);
  auto id = PeerId::Decode(f[1]);
  auto addr = Multiaddr::Parse(f[2]);
  ASSERT_TRUE(id && addr);

  // The runtime's threads, and so every socket they open, live in a.
  std::unique_ptr<Runtime> rt;
  std::thread([&] {
    int fd = ::open(("/var/run/netns/" + a).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) rt = std::make_unique<Runtime>(2);
    if (fd >= 0) ::close(fd);
  }).join();
  ASSERT_TRUE(rt);
  auto key = crypto::PrivateKey::GenerateEd25519();
  HostConfig cfg;
  cfg.identity = *key;
  auto host = Host::Create(rt->executor(), std::move(cfg));
  ASSERT_TRUE(host);
  auto r = RunBlocking<void>(rt->executor(), (*host)->Connect(PeerInfo{*id, {addr->WithoutPeerId()}}));
  ASSERT_TRUE(r) << r.error().message();
  auto e = EchoOver(*rt, *host, *id, 4 * 1024 * 1024);
  EXPECT_TRUE(e) << e.error().message();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (EchoOver(*rt, *host, *id, 128 * 1024)) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16);
  (*host)->Close();
  go.Stop();
}

}  // namespace
}  // namespace emberlane::p2p::quic
