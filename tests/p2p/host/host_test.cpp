// Two or more of our hosts in one process over loopback.
#include "p2p/host/host.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>

#include "common/runtime.h"
#include "identify.pb.h"
#include "p2p/host/delimited.h"
#include "p2p/multistream/message.h"
#include "p2p/protocols/identify/identify.h"
#include "p2p/protocols/ping/ping.h"
#include "p2p/transport/tcp.h"
#include "p2p/yamux/muxed.h"
#include "support/fds.h"
#include "support/wait.h"

namespace emberlane::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Host> NewHost(Runtime& rt, HostConfig cfg = {}) {
  cfg.identity = *crypto::PrivateKey::GenerateEd25519();
  if (cfg.listen_addrs.empty()) cfg.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  cfg.agent_version = "test/1.0";
  auto h = Host::Create(rt.executor(), cfg);
  EXPECT_TRUE(h) << h.error().message();
  return *h;
}

PeerInfo InfoOf(const std::shared_ptr<Host>& h) { return {h->ID(), h->ListenAddrs()}; }

template <class T>
Result<T> Await(Runtime& rt, awaitable<Result<T>> a) {
  return RunBlocking<T>(rt.executor(), std::move(a));
}

awaitable<void> Echo(StreamPtr s) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (n.error().is(ErrorKind::kEndOfStream)) co_await s->CloseWrite();
      co_return;
    }
    if (!co_await s->Write(ByteSpan(buf.data(), *n))) co_return;
  }
}

// Writes `bytes` of a pattern, half-closes, reads everything back and checks it.
awaitable<Result<size_t>> EchoRoundTrip(std::shared_ptr<Host> h, PeerId peer, size_t bytes) {
  auto s = co_await h->NewStream(peer, std::string("/echo/1.0.0"));
  if (!s) co_return Fail(s.error());
  StreamPtr st = *s;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, [](StreamPtr st, size_t bytes) -> awaitable<void> {
    std::vector<uint8_t> buf(65536);
    size_t sent = 0;
    while (sent < bytes) {
      size_t n = std::min(buf.size(), bytes - sent);
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((sent + i) % 251);
      if (!co_await st->Write(ByteSpan(buf.data(), n))) co_return;
      sent += n;
    }
    co_await st->CloseWrite();
  }(st, bytes), asio::detached);
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (;;) {
    auto n = co_await st->ReadSome(buf);
    if (!n) {
      if (n.error().is(ErrorKind::kEndOfStream)) break;
      co_return Fail(n.error());
    }
    for (size_t i = 0; i < *n; ++i)
      if (buf[i] != static_cast<uint8_t>((got + i) % 251)) co_return Fail("mismatch");
    got += *n;
  }
  co_return got;
}

TEST(Host, ConnectIdentifyPingAndEcho) {
  Runtime rt(2);
  auto a = NewHost(rt), b = NewHost(rt);
  b->SetStreamHandler("/echo/1.0.0", Echo);
  ASSERT_TRUE(Await<void>(rt, a->Connect(InfoOf(b))));
  EXPECT_TRUE(a->IsConnected(b->ID()));
  // identify runs in the background after the upgrade.
  testing::WaitUntil([&] { return !a->peerstore().AgentVersion(b->ID()).empty(); }, 20s);
  EXPECT_EQ(a->peerstore().AgentVersion(b->ID()), "test/1.0");
  EXPECT_TRUE(a->peerstore().SupportsProtocol(b->ID(), "/echo/1.0.0"));
  auto rtt = Await<std::chrono::nanoseconds>(rt, ping::Ping(a, b->ID()));
  ASSERT_TRUE(rtt) << rtt.error().message();
  auto n = Await<size_t>(rt, EchoRoundTrip(a, b->ID(), 8 << 20));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, size_t{8 << 20});
  auto conns = b->ConnsToPeer(a->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].direction, Direction::kInbound);
  EXPECT_FALSE(conns[0].limited);
  a->Close();
  b->Close();
}

TEST(Host, HandlersComeAndGoAtRunTime) {
  Runtime rt(2);
  auto a = NewHost(rt), b = NewHost(rt);
  ASSERT_TRUE(Await<void>(rt, a->Connect(InfoOf(b))));
  auto none = Await<StreamPtr>(rt, a->NewStream(b->ID(), std::string("/echo/1.0.0")));
  EXPECT_FALSE(none);
  b->SetStreamHandler("/echo/1.0.0", Echo);
  EXPECT_TRUE(Await<size_t>(rt, EchoRoundTrip(a, b->ID(), 1000)));
  b->RemoveStreamHandler("/echo/1.0.0");
  EXPECT_FALSE(Await<StreamPtr>(rt, a->NewStream(b->ID(), std::string("/echo/1.0.0"))));
  // The second choice is taken when the first is refused.
  b->SetStreamHandler("/echo/1.0.0", Echo);
  auto s = Await<StreamPtr>(rt, a->NewStream(b->ID(), std::vector<std::string>{"/nope/1.0.0", "/echo/1.0.0"}));
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->protocol(), "/echo/1.0.0");
  a->Close();
  b->Close();
}

// A stream to a peer not connected yet dials it from the addresses the peer
// store holds.
TEST(Host, NewStreamDialsAPeerKnownFromThePeerstore) {
  Runtime rt(2);
  auto a = NewHost(rt), b = NewHost(rt);
  b->SetStreamHandler("/echo/1.0.0", Echo);
  a->peerstore().AddAddrs(b->ID(), b->ListenAddrs(), std::chrono::minutes(1));
  ASSERT_FALSE(a->IsConnected(b->ID()));
  auto n = Await<size_t>(rt, EchoRoundTrip(a, b->ID(), 1000));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, size_t{1000});
  EXPECT_TRUE(a->IsConnected(b->ID()));
  a->Close();
  b->Close();
}

// Closing a peer's connections takes them out of use at once, before their
// shutdown has run: a dial right after must not be answered by one of them.
TEST(Host, ClosedPeerIsNoLongerConnected) {
  Runtime rt(2);
  auto a = NewHost(rt), b = NewHost(rt);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(Await<void>(rt, a->Connect(InfoOf(b))));
    ASSERT_TRUE(a->IsConnected(b->ID()));
    a->ClosePeer(b->ID());
    EXPECT_FALSE(a->IsConnected(b->ID())) << "round " << round;
    EXPECT_TRUE(a->ConnsToPeer(b->ID()).empty()) << "round " << round;
  }
  a->Close();
  b->Close();
}

TEST(Host, DialErrors) {
  Runtime rt(2);
  auto a = NewHost(rt), b = NewHost(rt), c = NewHost(rt);
  // b's address under c's peer ID: the Noise handshake names the wrong peer.
  auto wrong = Await<void>(rt, a->Connect(PeerInfo{c->ID(), b->ListenAddrs()}));
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(a->IsConnected(c->ID()));
  // Nothing listens there.
  auto port = b->ListenAddrs()[0];
  b->Close();
  auto refused = Await<void>(rt, a->Connect(PeerInfo{b->ID(), {port}}, {.timeout = 5s}));
  EXPECT_FALSE(refused);
  EXPECT_FALSE(Await<void>(rt, a->Connect(PeerInfo{a->ID(), a->ListenAddrs()})));
  EXPECT_FALSE(Await<void>(rt, a->Connect(PeerInfo{c->ID(), {}})));
  a->Close();
  c->Close();
}

// Raw TCP clients that send junk or nothing: each such connection is closed
// and the host goes on serving others.
TEST(Host, HostileConnectionsAreClosedAndOthersGoOn) {
  Runtime rt(2);
  HostConfig cfg;
  cfg.limits.handshake_timeout = 2s;
  auto b = NewHost(rt, cfg);
  b->SetStreamHandler("/echo/1.0.0", Echo);
  auto ep = b->ListenAddrs()[0].ToTcpEndpoint();
  ASSERT_TRUE(ep);
  const std::string junk[] = {
      "GET / HTTP/1.1\r\n\r\n",
      std::string("\x13/multistream/1.0.0\n\x07/noise\n", 28) + std::string(70000, 'x'),  // garbage Noise
      std::string("\x13/multistream/1.0.0\n", 20) + std::string("\xff\xff\xff\xff\x0f", 5),  // huge length
      std::string("\x13/multistream/1.0.0\n", 20),  // greets, then stalls mid-handshake
      "",  // silent
  };
  std::vector<int> fds;
  for (const auto& j : junk) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep->port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (!j.empty()) (void)!::send(fd, j.data(), j.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  auto a = NewHost(rt);
  ASSERT_TRUE(Await<void>(rt, a->Connect(InfoOf(b))));
  EXPECT_TRUE(Await<size_t>(rt, EchoRoundTrip(a, b->ID(), 100000)));
  // Every junk connection is closed by the host (the silent and the stalled
  // one by the handshake timeout).
  for (int fd : fds) {
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "connection left open";
    ::close(fd);
  }
  EXPECT_EQ(b->Conns().size(), 1u);
  a->Close();
  b->Close();
}

// A TCP connection to port from the loopback address 127.0.0.`source` that
// never sends a byte.
int SilentConnection(uint16_t port, int source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(source - 1));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// Whether the other end closed fd.
bool ClosedByPeer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections that connect and never speak hold no slot for long: a newer
// connection takes the slot of the oldest silent one, one address holds at
// most its share of the slots, and a real peer from one of the same
// addresses still gets through. The deadlines are far away here, so only
// the slots decide.
TEST(HostilePeer, SilentConnectionsLockNobodyOut) {
  Runtime rt(2);
  HostConfig cfg;
  cfg.limits.max_pending_handshakes = 16;
  cfg.limits.max_pending_per_address = 4;
  cfg.limits.handshake_timeout = 120s;
  cfg.limits.first_bytes_timeout = 120s;
  auto b = NewHost(rt, cfg);
  b->SetStreamHandler("/echo/1.0.0", Echo);
  auto ep = b->ListenAddrs()[0].ToTcpEndpoint();
  ASSERT_TRUE(ep);
  constexpr int kSources = 6, kPerSource = 10;
  std::vector<std::pair<int, int>> silent;  // descriptor, source
  for (int i = 0; i < kPerSource; ++i)
    for (int src = 1; src <= kSources; ++src) silent.emplace_back(SilentConnection(ep->port, src), src);
  auto open_from = [&](int src) {
    int n = 0;
    for (auto [fd, s] : silent) n += s == src && !ClosedByPeer(fd);
    return n;
  };
  auto open = [&] {
    int n = 0;
    for (int src = 1; src <= kSources; ++src) n += open_from(src);
    return n;
  };
  testing::WaitUntil([&] { return open() <= 16; }, 10s);
  EXPECT_EQ(open(), 16);
  EXPECT_EQ(b->PendingHandshakes(), 16u);
  for (int src = 1; src <= kSources; ++src) EXPECT_LE(open_from(src), 4) << "127.0.0." << src;

  auto a = NewHost(rt);  // dials from 127.0.0.1, like the first silent source
  ASSERT_TRUE(Await<void>(rt, a->Connect(InfoOf(b), {.timeout = 10s})));
  EXPECT_TRUE(Await<size_t>(rt, EchoRoundTrip(a, b->ID(), 1000)));
  EXPECT_EQ(b->PendingHandshakes(), 15u) << "a silent one made room, the real one is done";
  for (auto [fd, s] : silent) ::close(fd);
  a->Close();
  b->Close();
}

// A connection that sends nothing is closed after the first-bytes deadline,
// long before the handshake time-out.
TEST(HostilePeer, ASilentConnectionEndsAtTheFirstBytesDeadline) {
  Runtime rt(1);
  HostConfig cfg;
  cfg.limits.handshake_timeout = 120s;
  cfg.limits.first_bytes_timeout = 200ms;
  auto b = NewHost(rt, cfg);
  auto ep = b->ListenAddrs()[0].ToTcpEndpoint();
  ASSERT_TRUE(ep);
  int fd = SilentConnection(ep->port, 1);
  EXPECT_TRUE(testing::WaitUntil([&] { return ClosedByPeer(fd); }, 20s));
  testing::WaitUntil([&] { return b->PendingHandshakes() == 0; }, 5s);
  EXPECT_EQ(b->PendingHandshakes(), 0u);
  ::close(fd);
  b->Close();
}

TEST(Host, ConnectionManagerTrimsToTheLowWaterMark) {
  Runtime rt(2);
  HostConfig cfg;
  cfg.conn_low_water = 2;
  cfg.conn_high_water = 3;
  cfg.conn_grace = 0s;
  auto hub = NewHost(rt, cfg);
  std::vector<std::shared_ptr<Host>> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(NewHost(rt));
    ASSERT_TRUE(Await<void>(rt, others.back()->Connect(InfoOf(hub))));
  }
  testing::WaitUntil([&] { return hub->Conns().size() <= 3; }, 20s);
  EXPECT_LE(hub->Conns().size(), 3u);
  EXPECT_GE(hub->Conns().size(), 2u);
  for (auto& o : others) o->Close();
  hub->Close();
}

using testing::OpenFds;

std::string FdList() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  }
  return out;
}

// Waits (bounded) for an operation that must end on its own; a hang fails
// the test instead of blocking it.
template <class T>
Result<T> AwaitBounded(Runtime& rt, awaitable<Result<T>> a) {
  auto f = std::async(std::launch::async, [&rt, a = std::move(a)]() mutable { return Await<T>(rt, std::move(a)); });
  if (f.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not return";
    std::abort();
  }
  return f.get();
}

// Close ends every task of the host, the loops of its connections among
// them, and releases every descriptor; what is asked of a closed host fails
// at once.
TEST(Host, CloseEndsEveryTaskAndReleasesEveryDescriptor) {
  Runtime rt(2);
  {
    // The event loops open their own descriptors on first use; they stay.
    auto warm = NewHost(rt);
    warm->Close();
  }
  const size_t fds_before = OpenFds();
  auto a = NewHost(rt), b = NewHost(rt);
  // b's handler holds its stream open without reading.
  b->SetStreamHandler("/hold/1.0.0", [](StreamPtr s) -> awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(use_nothrow);
    s->Close();
  });
  ASSERT_TRUE(Await<void>(rt, a->Connect(InfoOf(b))));
  auto held = Await<StreamPtr>(rt, a->NewStream(b->ID(), std::string("/hold/1.0.0")));
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(Await<void>(rt, (*held)->Write(AsBytes(std::string_view("data")))));
  // A dial that hangs in the handshake: a listener that never answers.
  auto silent = transport::Listen(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(silent);
  auto silent_addr = *Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(silent->local_endpoint().port()));
  auto c = NewHost(rt);
  auto hanging = std::async(std::launch::async, [&] { return Await<void>(rt, a->Connect(PeerInfo{c->ID(), {silent_addr}})); });
  auto dialling = [&] {
    auto names = a->tasks().Running();
    return std::find(names.begin(), names.end(), "dial") != names.end();
  };
  ASSERT_TRUE(testing::WaitUntil(dialling, 20s));
  EXPECT_GT(b->tasks().size(), 0u);

  // Close returns once every task has ended: nothing is left to wait for.
  a->Close();
  b->Close();
  c->Close();
  for (auto* h : {&a, &b, &c}) EXPECT_EQ((*h)->tasks().size(), 0u) << ::testing::PrintToString((*h)->tasks().Running());
  ASSERT_EQ(hanging.wait_for(20s), std::future_status::ready) << "a dial outlived the host";
  EXPECT_FALSE(hanging.get());

  auto closed = AwaitBounded<void>(rt, a->Connect(InfoOf(b)));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorKind::kCancelled)) << closed.error().message();
  EXPECT_FALSE(AwaitBounded<StreamPtr>(rt, a->NewStream(b->ID(), std::string("/hold/1.0.0"))));
  EXPECT_FALSE(AwaitBounded<void>(rt, (*held)->Write(AsBytes(std::string_view("more")))));

  held->reset();
  silent->close();
  // A deadline timer cancelled as its task ended may hold a socket until
  // its cancellation has run on the loop.
  EXPECT_TRUE(testing::WaitUntil([&] { return OpenFds() == fds_before; }, 20s)) << FdList();
}

// /ip4/127.X.Y.Z/tcp/port for the i-th of many loopback addresses: every
// one reaches a listener bound to 0.0.0.0:port.
Multiaddr LoopbackAddr(size_t i, uint16_t port) {
  return *Multiaddr::Parse("/ip4/127." + std::to_string((i >> 16) & 0xff) + "." + std::to_string((i >> 8) & 0xff) +
                           "." + std::to_string((i & 0xff) | 1) + "/tcp/" + std::to_string(port));
}

// A peer that claims 10,000 listen addresses through identify-push is
// remembered with a handful of them.
TEST(HostilePeer, PushedAddressesAreCapped) {
  Runtime rt(2);
  auto victim = NewHost(rt), attacker = NewHost(rt);
  victim->SetStreamHandler("/echo/1.0.0", Echo);
  ASSERT_TRUE(Await<void>(rt, attacker->Connect(InfoOf(victim))));
  for (size_t batch = 0; batch < 4; ++batch) {
    pb::Identify m;
    for (size_t i = 0; i < 2500; ++i) {
      auto a = LoopbackAddr(batch * 2500 + i, 4001);
      m.add_listenaddrs(a.bytes().data(), a.bytes().size());
    }
    auto pushed = Await<void>(rt, [](std::shared_ptr<Host> h, PeerId to, std::string body) -> awaitable<Result<void>> {
      auto s = co_await h->NewStream(to, std::string(identify::kPushProtocol));
      if (!s) co_return Fail(s.error());
      auto w = co_await WriteDelimitedMessage(**s, body);
      if (w) co_await (*s)->CloseWrite();
      co_return w;
    }(attacker, victim->ID(), m.SerializeAsString()));
    ASSERT_TRUE(pushed) << pushed.error().message();
  }
  const size_t cap = HostLimits{}.peerstore.max_addrs_per_peer;
  // The pushes are applied in the background; the last one shows in the store.
  auto has_last = [&] {
    for (const auto& a : victim->peerstore().Addrs(attacker->ID()))
      for (size_t i = 3 * 2500; i < 4 * 2500; ++i)
        if (a == LoopbackAddr(i, 4001)) return true;
    return false;
  };
  testing::WaitUntil(has_last, 20s);
  EXPECT_TRUE(has_last());
  EXPECT_LE(victim->peerstore().Addrs(attacker->ID()).size(), cap);
  // An honest peer is served as before.
  auto honest = NewHost(rt);
  ASSERT_TRUE(Await<void>(rt, honest->Connect(InfoOf(victim))));
  EXPECT_TRUE(Await<size_t>(rt, EchoRoundTrip(honest, victim->ID(), 4 << 20)));
  for (auto& h : {victim, attacker, honest}) h->Close();
}

// A thousand peers that connect once and go leave at most max_peers entries;
// a peer still connected is never the one forgotten.
TEST(HostilePeer, ShortLivedPeersDoNotGrowThePeerStore) {
  Runtime rt(2);
  auto victim = NewHost(rt), honest = NewHost(rt);
  victim->SetStreamHandler("/echo/1.0.0", Echo);
  ASSERT_TRUE(Await<void>(rt, honest->Connect(InfoOf(victim))));
  for (int i = 0; i < 1000; ++i) {
    HostConfig cfg;
    cfg.identity = *crypto::PrivateKey::GenerateEd25519();
    auto passer = Host::Create(rt.executor(), cfg);  // no listeners
    ASSERT_TRUE(passer);
    ASSERT_TRUE(Await<void>(rt, (*passer)->Connect(InfoOf(victim)))) << i;
    (*passer)->Close();
  }
  EXPECT_LE(victim->peerstore().Size(), HostLimits{}.peerstore.max_peers);
  EXPECT_TRUE(victim->peerstore().PublicKey(honest->ID()));
  EXPECT_TRUE(Await<size_t>(rt, EchoRoundTrip(honest, victim->ID(), 4 << 20)));
  victim->Close();
  honest->Close();
}

// A Connect to a peer with 10,000 addresses that all lead to a server that
// never answers dials a handful at a time and ends at its deadline.
TEST(HostilePeer, ConnectDialsAFewAddressesAtATime) {
  Runtime rt(2);
  auto victim = NewHost(rt);
  auto target = *crypto::PrivateKey::GenerateEd25519();
  auto target_id = *PeerId::FromPublicKey(target.GetPublic());
  // The silent server: it accepts, counts and never speaks.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4096), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);
  std::atomic<bool> stop{false};
  std::atomic<size_t> accepted{0};
  std::thread server([&] {
    std::vector<int> held;
    timeval tv{0, 100000};
    ::setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // After stop, what is still in the kernel's queue is drained (and
    // counted) until an accept finds it empty.
    for (;;) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd >= 0) {
        ++accepted;
        held.push_back(fd);
      } else if (stop) {
        break;
      }
    }
    for (int fd : held) ::close(fd);
  });
  PeerInfo pi{target_id, {}};
  for (size_t i = 0; i < 10000; ++i) pi.addrs.push_back(LoopbackAddr(i, port));
  auto r = Await<void>(rt, victim->Connect(pi, {.timeout = 3s}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
  // Connections still in the kernel's queue are counted too.
  stop = true;
  server.join();
  ::close(lfd);
  EXPECT_GT(accepted.load(), 0u);
  EXPECT_LE(accepted.load(), HostLimits{}.max_parallel_dials);
  EXPECT_LE(victim->peerstore().Addrs(target_id).size(), HostLimits{}.peerstore.max_addrs_per_peer);
  victim->Close();
}

// A peer that opens a stream and never proposes a protocol: the host ends
// the stream at the protocol selection deadline, and its connection goes on
// serving.
TEST(HostilePeer, AStreamThatNeverProposesEndsAtTheSelectionDeadline) {
  Runtime rt(2);
  HostConfig cfg;
  cfg.limits.negotiate_timeout = 1s;
  auto victim = NewHost(rt, cfg), attacker = NewHost(rt);
  victim->SetStreamHandler("/echo/1.0.0", Echo);
  std::mutex mu;
  std::shared_ptr<yamux::MuxedConn> mux;
  attacker->AddConnectionListener([&](const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mu);
    mux = yamux::YamuxOf(*c->mux());
  });
  ASSERT_TRUE(Await<void>(rt, attacker->Connect(InfoOf(victim))));
  std::shared_ptr<yamux::MuxedConn> m;
  {
    std::lock_guard<std::mutex> lock(mu);
    m = mux;
  }
  ASSERT_TRUE(m);
  // The greeting alone, then silence; reads until the victim ends the
  // stream or the attacker's own, much later, deadline passes.
  auto ended = Await<void>(rt, [](std::shared_ptr<yamux::MuxedConn> m) -> awaitable<Result<void>> {
    auto s = co_await m->OpenStream();
    if (!s) co_return Fail(s.error());
    (*s)->SetDeadline(Clock::now() + 30s);
    Bytes hello;
    multistream::AppendMessage(hello, multistream::kProtocolId);
    if (auto w = co_await (*s)->Write(hello); !w) co_return Fail(w.error());
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto n = co_await (*s)->ReadSome(buf);
      if (!n) co_return Fail(n.error());
    }
  }(m));
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().is(ErrorKind::kTimeout)) << ended.error().message();
  EXPECT_TRUE(Await<size_t>(rt, EchoRoundTrip(attacker, victim->ID(), 1000)));
  attacker->Close();
  victim->Close();
}

// A peer that opens 1,000 streams, negotiates each without waiting for the
// answer and fills it up to its window while nobody reads: the host holds
// no more than the connection's receive budget, resets the streams whose
// data does not fit, still serves an honest peer at the same time, and gets
// every byte of the budget back once the streams end.
TEST(HostilePeer, NeverReadStreamsStayWithinTheReceiveBudget) {
  Runtime rt(2);
  HostConfig cfg;
  cfg.limits.max_conn_memory = 32u << 20;
  cfg.limits.max_peer_memory = 32u << 20;
  cfg.limits.max_memory = 64u << 20;  // half of it is left for everyone else
  auto victim = NewHost(rt, cfg);
  victim->SetStreamHandler("/echo/1.0.0", Echo);
  std::atomic<bool> release{false};
  std::atomic<size_t> sinks{0};
  victim->SetStreamHandler("/sink/1.0.0", [&](StreamPtr s) -> awaitable<void> {
    ++sinks;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release) {
      t.expires_after(20ms);
      co_await t.async_wait(use_nothrow);
    }
    s->Close();
  });
  HostConfig big;  // the attacker's own receive budget is not what limits it
  big.limits.max_conn_memory = big.limits.max_peer_memory = big.limits.max_memory = 1u << 30;
  auto attacker = NewHost(rt, big), honest = NewHost(rt);
  std::mutex mu;
  std::shared_ptr<yamux::MuxedConn> mux;
  attacker->AddConnectionListener([&](const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lock(mu);
    mux = yamux::YamuxOf(*c->mux());
  });
  ASSERT_TRUE(Await<void>(rt, attacker->Connect(InfoOf(victim))));
  ASSERT_TRUE(Await<void>(rt, honest->Connect(InfoOf(victim))));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(mux);
  }

  // Each stream gets the protocol proposal and then exactly as much as the
  // first window takes, so no write ever waits for the victim; the attacker
  // never reads an answer. 1,000 attempts, however they end.
  Bytes fill;
  multistream::AppendMessage(fill, multistream::kProtocolId);
  multistream::AppendMessage(fill, "/sink/1.0.0");
  fill.resize(yamux::kInitialWindow, 'x');
  // The attacker keeps its streams until the end: dropping them would reset
  // them and hand the victim its memory back.
  std::vector<std::shared_ptr<yamux::MuxedStream>> held_streams;
  auto written = Await<size_t>(rt, [](std::shared_ptr<yamux::MuxedConn> m, const Bytes& fill,
                                      std::vector<std::shared_ptr<yamux::MuxedStream>>& held)
                                       -> awaitable<Result<size_t>> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto s = co_await m->OpenStream();
      if (!s) {
        // Too many streams the victim has not answered yet: give it a moment.
        pause.expires_after(5ms);
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      (*s)->SetDeadline(Clock::now() + 5s);
      if (co_await (*s)->Write(fill)) held.push_back(*s);
    }
    co_return held.size();
  }(mux, fill, held_streams));
  ASSERT_TRUE(written) << written.error().message();

  // The victim took what fits in the budget and reset the rest: a frame
  // that does not fit is dropped whole, so the budget ends up full to within
  // one frame.
  const size_t full = cfg.limits.max_conn_memory - yamux::kMaxFramePayload;
  testing::WaitUntil([&] { return victim->ReceiveMemory(attacker->ID()) >= full; }, 20s);
  const size_t held = victim->ReceiveMemory(attacker->ID());
  std::printf("attacker: %zu streams written, %zu served; victim holds %zu bytes for it (budget %zu MiB)\n", *written,
              sinks.load(), held, cfg.limits.max_conn_memory >> 20);
  EXPECT_LE(held, cfg.limits.max_conn_memory);
  EXPECT_GE(held, full);
  EXPECT_LE(victim->ReceiveMemory(), cfg.limits.max_memory);

  // Meanwhile an honest peer is served, with the memory its windows need.
  auto n = Await<size_t>(rt, EchoRoundTrip(honest, victim->ID(), 4 << 20));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, size_t{4 << 20});
  EXPECT_LE(victim->ReceiveMemory(attacker->ID()), cfg.limits.max_conn_memory);

  // Streams that end give everything back.
  release = true;
  held_streams.clear();
  testing::WaitUntil([&] { return victim->ReceiveMemory(attacker->ID()) == 0; }, 20s);
  EXPECT_EQ(victim->ReceiveMemory(attacker->ID()), 0u);
  for (auto& h : {victim, attacker, honest}) h->Close();
}

TEST(Host, AdvertisedAddressesExpandTheUnspecifiedOnes) {
  Runtime rt(1);
  HostConfig cfg;
  cfg.listen_addrs = {*Multiaddr::Parse("/ip4/0.0.0.0/tcp/0")};
  auto h = NewHost(rt, cfg);
  auto addrs = h->Addrs();
  ASSERT_FALSE(addrs.empty());
  bool loopback = false;
  for (const auto& a : addrs) {
    EXPECT_NE(a.ValueForProtocol(ma::kIp4).value_or(""), "0.0.0.0");
    loopback |= a.ValueForProtocol(ma::kIp4).value_or("") == "127.0.0.1";
    EXPECT_EQ(a.ValueForProtocol(ma::kTcp), h->ListenAddrs()[0].ValueForProtocol(ma::kTcp));
  }
  EXPECT_TRUE(loopback);
  h->Close();
}

}  // namespace
}  // namespace emberlane::p2p
