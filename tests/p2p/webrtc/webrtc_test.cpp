// WebRTC-direct: the pieces that work on bytes alone (STUN messages, the
// stream framing, the Noise prologue, address parsing), then a host talking
// to go-libp2p over WebRTC-direct on loopback (IPv4 and IPv6) and across a
// link with a 1280-byte MTU: streams both ways, resets, an idle connection,
// a wrong peer ID, receive flow control.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/encoding.h"
#include "common/files.h"
#include "common/runtime.h"
#include "p2p/host/host.h"
#include "support/fds.h"
#include "support/go_peer.h"
#include "support/process.h"
#include "support/udp_peer.h"
#include "support/wait.h"
#include "p2p/webrtc/conn.h"
#include "p2p/webrtc/framing.h"
#include "p2p/webrtc/stun.h"
#include "p2p/webrtc/transport.h"

namespace emberlane::p2p::webrtc {
namespace {

using namespace std::chrono_literals;

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ' || h[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// RFC 5769 2.1: a binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED,
// USERNAME, MESSAGE-INTEGRITY and FINGERPRINT.
TEST(Stun, Rfc5769RequestChecksOut) {
  Bytes msg = Hex("000100582112a442b7e7a701bc34d686fa87dfae");
  const Bytes software = Hex("802200105354554e207465737420636c69656e74");
  msg.insert(msg.end(), software.begin(), software.end());
  for (auto part : {"002400046e0001ff", "80290008932ff9b151263b36", "000600096576746a3a68367659202020",
                    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2", "80280004e57a3bcf"}) {
    const Bytes b = Hex(part);
    msg.insert(msg.end(), b.begin(), b.end());
  }
  auto m = stun::Parse(msg);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->type, stun::kBindingRequest);
  ASSERT_NE(m->Find(stun::kUsername), nullptr);
  EXPECT_EQ(std::string(m->Find(stun::kUsername)->value.begin(), m->Find(stun::kUsername)->value.end()), "evtj:h6vY");
  EXPECT_TRUE(stun::CheckFingerprint(msg, *m));
  EXPECT_TRUE(stun::CheckIntegrity(msg, *m, "VOkJxbRl1RmTxUk/WvJxBt"));
  EXPECT_FALSE(stun::CheckIntegrity(msg, *m, "VOkJxbRl1RmTxUk/WvJxBT"));
  Bytes tampered = msg;
  tampered[30] ^= 1;  // inside SOFTWARE
  auto t = stun::Parse(tampered);
  ASSERT_TRUE(t);
  EXPECT_FALSE(stun::CheckFingerprint(tampered, *t));
  EXPECT_FALSE(stun::CheckIntegrity(tampered, *t, "VOkJxbRl1RmTxUk/WvJxBt"));
}

TEST(Stun, BuiltMessagesParseAndCarryTheirAddress) {
  stun::TransactionId tid{};
  for (size_t i = 0; i < tid.size(); ++i) tid[i] = static_cast<uint8_t>(i * 7);
  for (const char* ip : {"127.0.0.1", "2001:db8::5"}) {
    SCOPED_TRACE(ip);
    const asio::ip::udp::endpoint ep(asio::ip::make_address(ip), 40123);
    Bytes msg = stun::Builder(stun::kBindingSuccess, tid).AddXorAddress(ep).Finish("secret-password");
    auto m = stun::Parse(msg);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->tid, tid);
    EXPECT_TRUE(stun::CheckFingerprint(msg, *m));
    EXPECT_TRUE(stun::CheckIntegrity(msg, *m, "secret-password"));
    EXPECT_EQ(stun::XorMappedAddress(*m), ep);
  }
  // Without a key: a fingerprint, and no integrity to pass.
  Bytes plain = stun::Builder(stun::kBindingRequest, tid).Add(stun::kUseCandidate, {}).Finish(std::nullopt);
  auto m = stun::Parse(plain);
  ASSERT_TRUE(m);
  EXPECT_TRUE(stun::CheckFingerprint(plain, *m));
  EXPECT_FALSE(stun::CheckIntegrity(plain, *m, ""));
}

TEST(Stun, MalformedMessagesAreRefused) {
  stun::TransactionId tid{};
  const Bytes good = stun::Builder(stun::kBindingRequest, tid).AddU32(stun::kPriority, 7).Finish("k");
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"header only cut", Bytes(good.begin(), good.begin() + 12)});
  cases.push_back({"length beyond data", Bytes(good.begin(), good.end() - 4)});
  Bytes wrong_cookie = good;
  wrong_cookie[4] ^= 0xff;
  cases.push_back({"wrong magic cookie", wrong_cookie});
  Bytes dtls = good;
  dtls[0] = 22;  // a DTLS handshake record
  cases.push_back({"dtls first byte", dtls});
  // An attribute after FINGERPRINT, the header length grown to cover it.
  Bytes after = good;
  const Bytes extra = Hex("00240004 00000001");
  after.insert(after.end(), extra.begin(), extra.end());
  after[3] = static_cast<uint8_t>(after[3] + 8);
  cases.push_back({"attribute after fingerprint", after});
  // An attribute whose length runs past the end.
  Bytes overrun = stun::Builder(stun::kBindingRequest, tid).Finish(std::nullopt);
  const Bytes attr = Hex("00060040 41414141");
  overrun.insert(overrun.end(), attr.begin(), attr.end());
  overrun[3] = static_cast<uint8_t>(overrun[3] + 8);
  cases.push_back({"attribute overruns", overrun});
  for (const auto& c : cases) {
    EXPECT_FALSE(stun::Parse(c.data)) << c.name;
  }
}

TEST(Framing, FramesRoundTripWhateverTheSctpMessageBoundaries) {
  Bytes big(kMaxFramePayload);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);
  struct Sent {
    std::optional<Flag> flag;
    Bytes payload;
  };
  const std::vector<Sent> sent = {
      {std::nullopt, Bytes{'h', 'i'}}, {Flag::kFin, {}}, {std::nullopt, big}, {Flag::kFinAck, {}},
      {Flag::kStopSending, {}},       {Flag::kReset, {}}};
  Bytes wire;
  for (const auto& s : sent) {
    Bytes f = EncodeFrame(s.flag, s.payload);
    EXPECT_LE(f.size(), kMaxFrame);
    wire.insert(wire.end(), f.begin(), f.end());
  }
  // Fed in pieces of 1 byte, 2 bytes (prefixes apart from bodies), 1000
  // bytes and all at once.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{1000}, wire.size()}) {
    SCOPED_TRACE(piece);
    FrameReader r;
    std::vector<Frame> got;
    for (size_t off = 0; off < wire.size(); off += piece) {
      r.Append(ByteSpan(wire).subspan(off, std::min(piece, wire.size() - off)));
      for (;;) {
        auto f = r.Next();
        ASSERT_TRUE(f) << f.error().message();
        if (!*f) break;
        got.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].flag, sent[i].flag) << i;
      EXPECT_EQ(got[i].message, sent[i].payload) << i;
    }
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(Framing, BadFramesAreErrors) {
  struct Case {
    const char* name;
    Bytes wire;
    bool error;
  };
  const Case cases[] = {
      {"length over 16 KiB", Hex("81 80 01"), true},            // 16385
      {"endless varint", Hex("ff ff ff ff ff ff ff ff ff ff ff"), true},
      {"bytes field overruns", Hex("03 12 05 41"), true},
      {"wire type 3", Hex("01 0b"), true},
      // An unknown varint field (errorCode) and an unknown bytes field are
      // skipped; the frame is kept.
      {"unknown fields", Hex("08 18 07 22 02 41 42 08 00"), false},
      {"incomplete prefix", Hex("80"), false},
  };
  for (const auto& c : cases) {
    FrameReader r;
    r.Append(c.wire);
    auto f = r.Next();
    EXPECT_EQ(!f, c.error) << c.name;
  }
  FrameReader r;
  r.Append(Hex("08 18 07 22 02 41 42 08 00"));
  auto f = r.Next();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->flag, Flag::kFin);
  EXPECT_EQ((*f)->error_code, 7u);
}

TEST(WebRtc, NoisePrologueMatchesTheKnownVector) {
  const Bytes client = Hex("12203e79af40d6059617a0d83b83a52ce73b0c1f37a72c6043ad2969e2351bdca870");
  const Bytes server = Hex("122030fc9f469c207419dfdd0aab5f27a86c973c94e40548db9375cca2e915973b99");
  EXPECT_EQ(NoisePrologue(client, server),
            Hex("6c69627032702d7765627274632d6e6f6973653a12203e79af40d6059617a0d83b83a52ce73b0c1f37a72c6043ad2969e2"
                "351bdca870122030fc9f469c207419dfdd0aab5f27a86c973c94e40548db9375cca2e915973b99"));
}

TEST(WebRtc, AddressesItDials) {
  const std::string hash = "uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw";
  struct Case {
    std::string addr;
    bool ok;
  };
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/4001/webrtc-direct/certhash/" + hash, true},
      {"/ip6/::1/udp/4001/webrtc-direct/certhash/" + hash + "/certhash/" + hash, true},
      {"/ip4/127.0.0.1/udp/4001/webrtc-direct", false},                        // no certificate hash
      {"/ip4/127.0.0.1/udp/4001/webrtc-direct/certhash/uEQAA", false},         // identity hash only
      {"/ip4/127.0.0.1/udp/0/webrtc-direct/certhash/" + hash, false},          // port 0
      {"/dns4/example.com/udp/4001/webrtc-direct/certhash/" + hash, true},
      {"/dns6/example.com/udp/4001/webrtc-direct/certhash/" + hash, true},
      {"/dns/example.com/udp/4001/webrtc-direct/certhash/" + hash, true},
      {"/ip4/example.com/udp/4001/webrtc-direct/certhash/" + hash, false},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
  };
  WebRtcDirectTransport t;
  for (const auto& c : cases) {
    auto a = Multiaddr::Parse(c.addr);
    if (!a) {
      EXPECT_FALSE(c.ok) << c.addr;
      continue;
    }
    EXPECT_EQ(t.CanDial(*a), c.ok) << c.addr;
  }
  auto a = Multiaddr::Parse(cases[0].addr);
  ASSERT_TRUE(a);
  auto target = ParseWebRtcDirectAddr(*a);
  ASSERT_TRUE(target);
  ASSERT_EQ(target->cert_sha256.size(), 1u);
  EXPECT_EQ(target->cert_sha256[0][1], 1);
  EXPECT_EQ(target->host, "127.0.0.1");
  EXPECT_EQ(target->port, 4001);
}

// ---- servers that never finish the handshake ---------------------------------

using testing::OpenFds;
using testing::UdpPeer;
using Clock = std::chrono::steady_clock;

// Answers our ICE checks as the server would (the password is the ufrag
// our USERNAME carries twice) and ignores everything else, DTLS included.
std::vector<UdpPeer::Datagram> AnswerStunOnly(std::span<const uint8_t> d) {
  auto m = stun::Parse(ByteSpan(d.data(), d.size()));
  if (!m || m->type != stun::kBindingRequest) return {};
  const auto* user = m->Find(stun::kUsername);
  if (!user) return {};
  const std::string name(user->value.begin(), user->value.end());
  const std::string password = name.substr(0, name.find(':'));
  const udp::endpoint from(asio::ip::make_address("127.0.0.1"), 1);
  return {stun::Builder(stun::kBindingSuccess, m->tid).AddXorAddress(from).Finish(password)};
}

// A server that is silent, and one that answers ICE but never DTLS: the
// dial fails at its deadline, says which step it was stuck in, and leaves
// no connection object and no descriptor behind.
TEST(WebRtcDial, StalledServersFailAtTheDeadlineAndLeaveNothing) {
  Runtime rt(1);
  auto key = crypto::PrivateKey::GenerateEd25519();
  ASSERT_TRUE(key);
  const auto peer = *PeerId::FromPublicKey(crypto::PrivateKey::GenerateEd25519()->GetPublic());
  const std::string hash = "uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw";
  WebRtcDirectTransport t;
  const struct {
    const char* name;
    UdpPeer::Answer answer;
    const char* stage;
  } kCases[] = {
      {"silent", nullptr, "no answer to ice checks: i/o timeout"},
      {"answers ice only", AnswerStunOnly, "dtls: i/o timeout"},
  };
  auto dial = [&](uint16_t port, std::chrono::milliseconds within) {
    transport::DialRequest req;
    req.addr = *Multiaddr::Parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/webrtc-direct/certhash/" + hash);
    req.peer = peer;
    req.identity = &*key;
    req.deadline = Clock::now() + within;
    return std::pair{RunBlocking<transport::Dialed>(asio::make_strand(rt.executor()), t.Dial(req)), req.deadline};
  };
  {
    // What the first dial sets up for good (OpenSSL's) is not counted.
    UdpPeer warm(AnswerStunOnly);
    (void)dial(warm.port(), 300ms);
  }
  ASSERT_TRUE(testing::WaitUntil([] { return LiveConnections() == 0; }, 5s));
  const size_t fds = OpenFds();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto srv = std::make_unique<UdpPeer>(c.answer);
    auto [r, deadline] = dial(srv->port(), 1500ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kTimeout)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.stage), std::string::npos) << r.error().message();
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_GT(srv->received(), 0u);
    srv.reset();
    EXPECT_TRUE(testing::WaitUntil([] { return LiveConnections() == 0; }, 5s)) << LiveConnections();
    EXPECT_EQ(OpenFds(), fds);
  }
}

// ---- against go-libp2p ------------------------------------------------------

using testing::EchoOver;
using testing::GoPeer;
using testing::GoServer;

class GoWebRtc : public ::testing::TestWithParam<const char*> {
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

TEST_P(GoWebRtc, IdentifyEchoAndParallelStreams) {
  ASSERT_TRUE(Connect());
  auto conns = host_->ConnsToPeer(srv_.id);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0].remote_addr.ToString().find("/webrtc-direct"), std::string::npos);
  // go-libp2p opened identify on our connection and we answered it; ours to
  // it was answered too.
  auto theirs = srv_.proc->WaitForLine("IDENTIFIED " + host_->ID().ToString(), 30s);
  ASSERT_TRUE(theirs) << srv_.proc->Stderr();
  EXPECT_NE(theirs->find("/webrtc-direct"), std::string::npos) << *theirs;
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->peerstore().AgentVersion(srv_.id) == "go-peer/1.0"; }, 10s));

  auto e = Echo(4 * 1024 * 1024);
  EXPECT_TRUE(e) << e.error().message();

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (auto e = Echo(256 * 1024); e) {
        ++ok;
      } else {
        ADD_FAILURE() << e.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16) << srv_.proc->Stderr();
  EXPECT_EQ(host_->ConnsToPeer(srv_.id).size(), 1u);
}

// Half-close is an echo's end on both sides (above); here resets: the peer's
// reaches our reader, ours leaves the connection usable and the stream gone.
TEST_P(GoWebRtc, ResetsBothWays) {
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
  EXPECT_TRUE(testing::WaitUntil([&] { return srv_.proc->Stderr().find("stream reset (remote)") != std::string::npos; }, 10s))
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

// Longer than the ICE and SCTP time-outs of either side: our keep-alive
// checks hold the connection, which then carries a stream again.
TEST_P(GoWebRtc, IdleConnectionSurvives) {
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

TEST_P(GoWebRtc, WrongPeerIdFails) {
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

// A connection closed by the host leaves no connection object and no
// descriptor. The first is dialled by name where the name resolves
// (localhost has only an IPv4 address here); later dials may take the
// addresses go-libp2p announced instead.
TEST_P(GoWebRtc, ClosedConnectionLeavesNothing) {
  std::string addr = srv_.addr.ToString();
  if (addr.rfind("/ip4/127.0.0.1/", 0) == 0) addr = "/dns4/localhost/" + addr.substr(std::string("/ip4/127.0.0.1/").size());
  PeerInfo pi{srv_.id, {*Multiaddr::Parse(addr)}};
  auto connect_and_close = [&](bool first) -> Result<void> {
    if (auto r = RunBlocking<void>(rt_.executor(), host_->Connect(pi)); !r) return r;
    auto conns = host_->ConnsToPeer(srv_.id);
    if (conns.size() != 1) return Fail("not connected");
    if (first && conns[0].remote_addr.ToString() != addr) return Fail("connected through " + conns[0].remote_addr.ToString());
    if (auto e = Echo(100000); !e) return e;
    host_->ClosePeer(srv_.id);
    if (!testing::WaitUntil([] { return LiveConnections() == 0; }, 10s)) return Fail("a connection object is left");
    return {};
  };
  // The first connection also starts SCTP's threads, which stay.
  auto r = connect_and_close(true);
  ASSERT_TRUE(r) << r.error().message();
  const size_t fds = OpenFds();
  r = connect_and_close(false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(testing::WaitUntil([&] { return OpenFds() == fds; }, 5s)) << OpenFds() << " descriptors, " << fds << " before";
}

// Echo streams we do not read: once a stream holds its share of unread
// data, or the connection's 1 MiB budget is spent, we stop taking data out
// of SCTP, its window closes and go-libp2p's echo waits, so our own writes
// stall (they end at their deadline). Nothing is reset, the memory held
// stays within the budget, and reading then drains every stream, in order,
// to its end.
TEST_P(GoWebRtc, UnreadStreamsHoldTheSenderBack) {
  auto key = crypto::PrivateKey::GenerateEd25519();
  HostConfig cfg;
  cfg.identity = *key;
  cfg.limits.max_conn_memory = 1u << 20;
  auto h = Host::Create(rt_.executor(), std::move(cfg));
  ASSERT_TRUE(h);
  host_->Close();
  host_ = *h;
  ASSERT_TRUE(Connect());
  constexpr size_t kSize = 8 * 1024 * 1024;  // more than both sides' buffers hold
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i % 251); };
  auto opened = RunBlocking<std::vector<StreamPtr>>(
      rt_.executor(), [](std::shared_ptr<Host> h, PeerId p, Bytes data) -> awaitable<Result<std::vector<StreamPtr>>> {
        // Opened first: SCTP's window is the whole connection's, so once we
        // stop reading, every stream's data waits, a protocol answer too.
        std::vector<StreamPtr> streams;
        for (int i = 0; i < 3; ++i) {
          auto s = co_await h->NewStream(p, std::string("/echo/1.0.0"));
          if (!s) co_return Fail(s.error());
          streams.push_back(*s);
        }
        for (auto& s : streams) {
          s->SetDeadline(std::chrono::steady_clock::now() + 2s);
          auto w = co_await s->Write(data);
          if (w) co_return Fail("an echo nobody reads took all of its data");
          if (!w.error().is(ErrorKind::kTimeout)) co_return Fail(w.error());
          s->SetDeadline(std::nullopt);
        }
        co_return streams;
      }(host_, srv_.id, [&] {
        Bytes d(kSize);
        for (size_t i = 0; i < d.size(); ++i) d[i] = pattern(i);
        return d;
      }()));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_LE(host_->ReceiveMemory(), 1u << 20);

  auto drain = [&](StreamPtr s) -> awaitable<Result<size_t>> {
    if (auto r = co_await s->CloseWrite(); !r) co_return Fail(r.error());
    Bytes buf(65536);
    size_t got = 0;
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) {
        if (n.error().is(ErrorKind::kEndOfStream)) co_return got;
        co_return Fail(n.error());
      }
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] != pattern(got + i)) co_return Fail("echo differs at byte " + std::to_string(got + i));
      }
      got += *n;
    }
  };
  using namespace boost::asio::experimental::awaitable_operators;
  auto& s = *opened;
  auto counts = RunBlocking<std::tuple<Result<size_t>, Result<size_t>, Result<size_t>>>(
      rt_.executor(),
      [](auto a, auto b, auto c) -> awaitable<Result<std::tuple<Result<size_t>, Result<size_t>, Result<size_t>>>> {
        auto [x, y, z] = co_await (std::move(a) && std::move(b) && std::move(c));
        co_return std::tuple{std::move(x), std::move(y), std::move(z)};
      }(drain(s[0]), drain(s[1]), drain(s[2])));
  ASSERT_TRUE(counts) << counts.error().message();
  // The send queue is the connection's too: a stream written after the
  // first stalled may not have sent anything.
  size_t total = 0;
  for (const auto* r : {&std::get<0>(*counts), &std::get<1>(*counts), &std::get<2>(*counts)}) {
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_LT(**r, kSize);
    total += **r;
  }
  EXPECT_GT(total, 0u);
  EXPECT_EQ(srv_.proc->Stderr().find("stream reset"), std::string::npos) << srv_.proc->Stderr();
  EXPECT_TRUE(Echo(100000));
}

INSTANTIATE_TEST_SUITE_P(Loopback, GoWebRtc,
                         ::testing::Values("/ip4/127.0.0.1/udp/0/webrtc-direct", "/ip6/::1/udp/0/webrtc-direct"));

// ---- across a link with a 1280-byte MTU --------------------------------------

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Two network namespaces joined by a veth pair with MTU 1280: go-libp2p
// listens in one, our host dials from the other. Every DTLS flight and SCTP
// packet either side sends must fit, or the handshake and the transfers
// stall.
TEST(WebRtcVeth, Mtu1280) {
  if (::geteuid() != 0 || !Sh("ip netns list")) GTEST_SKIP() << "needs root and ip netns";
  if (!FileExists(GoPeer())) GTEST_FAIL() << "missing " << GoPeer() << ": run scripts/install-interop-deps";
  const std::string base = "emb-w-" + std::to_string(::getpid());
  const std::string a = base + "-a", b = base + "-b";
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      Sh("ip netns del " + a);
      Sh("ip netns del " + b);
    }
  } cleanup{a, b};
  ASSERT_TRUE(Sh("ip netns add " + a) && Sh("ip netns add " + b));
  ASSERT_TRUE(Sh("ip link add wva" + std::to_string(::getpid() % 100000) + " type veth peer name wvb" +
                 std::to_string(::getpid() % 100000)));
  const std::string va = "wva" + std::to_string(::getpid() % 100000), vb = "wvb" + std::to_string(::getpid() % 100000);
  ASSERT_TRUE(Sh("ip link set " + va + " netns " + a) && Sh("ip link set " + vb + " netns " + b));
  for (auto [ns, dev, addr] : {std::tuple{a, va, "10.97.0.1/24"}, std::tuple{b, vb, "10.97.0.2/24"}}) {
    ASSERT_TRUE(Sh("ip -n " + ns + " link set " + dev + " mtu 1280") &&
                Sh("ip -n " + ns + " addr add " + addr + " dev " + dev) &&
                Sh("ip -n " + ns + " link set " + dev + " up") && Sh("ip -n " + ns + " link set lo up"));
  }
  testing::BackgroundProcess go({"/usr/bin/ip", "netns", "exec", b, GoPeer(), "-mode", "serve", "-listen",
                                 "/ip4/10.97.0.2/udp/0/webrtc-direct"});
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
}  // namespace emberlane::p2p::webrtc
