// AutoNAT v1 service: codec, the admission rules (observed IP, relays, peer
// ID, rate limits) and dial-backs over loopback.
#include "p2p/protocols/autonat/service.h"

#include <gtest/gtest.h>

#include "common/runtime.h"
#include "p2p/host/delimited.h"
#include "support/peers.h"

namespace emberlane::p2p::autonat {
namespace {

using namespace std::chrono_literals;
using testing::NewPeer;
using Clock = std::chrono::steady_clock;

// Dereferences the result unchecked, so s must be a valid multiaddr.
Multiaddr MA(const std::string& s) { return *Multiaddr::Parse(s); }

TEST(AutoNatMessage, RoundTripsAndRefusesOtherMessages) {
  PeerId p = NewPeer();
  DialRequest req{p.bytes(), {MA("/ip4/11.0.0.1/tcp/4001"), MA("/ip4/11.0.0.1/tcp/4002")}};
  auto back = DecodeDialRequest(AsBytes(EncodeDialRequest(req)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->peer_id, req.peer_id);
  EXPECT_EQ(back->addrs, req.addrs);

  // OK is 0 and must still be on the wire.
  DialResponse ok{Status::kOk, "OK", MA("/ip4/11.0.0.1/tcp/4001")};
  // Kept in a variable because it serves again below as a well-formed message of the wrong kind.
  std::string ok_wire = EncodeDialResponse(ok);
  auto ok_back = DecodeDialResponse(AsBytes(ok_wire));
  ASSERT_TRUE(ok_back) << ok_back.error().message();
  EXPECT_EQ(ok_back->status, Status::kOk);
  EXPECT_EQ(ok_back->addr, ok.addr);
  auto refused = DecodeDialResponse(AsBytes(EncodeDialResponse({Status::kDialRefused, "too many dials", {}})));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, Status::kDialRefused);
  // An address left out by the sender must come back as absent, not as an empty one.
  EXPECT_FALSE(refused->addr);

  struct Case {
    const char* name;
    std::string body;
  };
  // The bodies with zero bytes are given a length, since a plain literal would end at the first
  // zero. Each body must make decoding fail, including the empty one.
  const Case bad[] = {
      {"response where a request belongs", ok_wire},
      {"empty message", std::string()},
      {"DIAL without dial", std::string("\x08\x00", 2)},
      {"DIAL without peer", std::string("\x08\x00\x12\x00", 4)},
      {"garbage", std::string("\xff\xff\xff", 3)},
  };
  for (const auto& c : bad) EXPECT_FALSE(DecodeDialRequest(AsBytes(c.body))) << c.name;
}

TEST(AutoNatPolicy, PublicIps) {
  struct Case {
    const char* addr;
    bool pub;
  };
  const Case cases[] = {
      {"/ip4/8.8.8.8/tcp/1", true},      {"/ip4/11.0.1.2/tcp/1", true},    {"/ip4/10.1.2.3/tcp/1", false},
      {"/ip4/172.16.0.1/tcp/1", false},  {"/ip4/172.32.0.1/tcp/1", true},  {"/ip4/192.168.1.1/tcp/1", false},
      {"/ip4/100.64.0.1/tcp/1", false},  {"/ip4/127.0.0.1/tcp/1", false},  {"/ip4/169.254.1.1/tcp/1", false},
      {"/ip4/0.0.0.0/tcp/1", false},     {"/ip4/224.0.0.1/tcp/1", false},  {"/ip4/203.0.113.5/tcp/1", false},
      {"/ip6/2606:4700::1/tcp/1", true}, {"/ip6/::1/tcp/1", false},        {"/ip6/fd00::1/tcp/1", false},
      {"/ip6/fe80::1/tcp/1", false},     {"/ip6/::ffff:10.0.0.1/tcp/1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPublicIp(MA(c.addr).ToTcpEndpoint()->ip), c.pub) << c.addr;
}

// Builds the connection facts that admission looks at, with no network involved. The IP in remote
// is the observed one that requested addresses are compared with.
ConnInfo ConnFrom(const PeerId& peer, const std::string& remote, bool limited = false) {
  ConnInfo c;
  c.remote_peer = peer;
  c.remote_addr = MA(remote);
  c.limited = limited;
  c.direction = Direction::kInbound;
  return c;
}

TEST(AutoNatPolicy, AdmissionRules) {
  PeerId p = NewPeer(), other = NewPeer();
  std::vector<Multiaddr> asked = {
      MA("/ip4/11.0.1.2/tcp/4001"),
      MA("/ip4/11.0.1.3/tcp/4001"),                   // another IP: never dialled
      MA("/ip4/11.0.1.2/tcp/4002/p2p/" + p.ToString()),
      MA("/ip4/11.0.1.2/tcp/4001"),                   // duplicate
      MA("/ip4/11.0.1.2/tcp/0"),
      MA("/ip4/11.0.1.2/udp/4001/quic-v1"),
      MA("/dns4/attacker.example/tcp/80"),
  };
  struct Case {
    const char* name;
    ConnInfo conn;
    Bytes id;
    bool allow_private;
    // Empty when the request is to be admitted. The count in addrs is compared only in that case.
    std::optional<Status> refusal;
    size_t addrs;
  };
  // Port 50000 is merely the source port of the connection and matches none of the requested
  // ports, so only the IP has to agree. Each refused case differs from the first in the one fact
  // that its name gives.
  const Case cases[] = {
      {"dials only the observed IP", ConnFrom(p, "/ip4/11.0.1.2/tcp/50000"), p.bytes(), false, {}, 2},
      {"relayed request", ConnFrom(p, "/ip4/11.0.9.9/tcp/1/p2p-circuit", true), p.bytes(), false, Status::kDialRefused, 0},
      {"someone else's peer ID", ConnFrom(p, "/ip4/11.0.1.2/tcp/50000"), other.bytes(), false, Status::kBadRequest, 0},
      {"malformed peer ID", ConnFrom(p, "/ip4/11.0.1.2/tcp/50000"), Bytes{1, 2, 3}, false, Status::kBadRequest, 0},
      {"no address on the observed IP", ConnFrom(p, "/ip4/11.0.7.7/tcp/50000"), p.bytes(), false, Status::kDialRefused, 0},
      {"private requester", ConnFrom(p, "/ip4/10.0.0.5/tcp/50000"), p.bytes(), false, Status::kDialRefused, 0},
  };
  for (const auto& c : cases) {
    // A new limiter for every case, so an earlier admission cannot use up the budget of a later
    // one.
    DialRateLimiter lim({});
    auto a = Admit(c.conn, DialRequest{c.id, asked}, c.allow_private, 16, lim, Clock::now());
    EXPECT_EQ(a.refusal.has_value(), c.refusal.has_value()) << c.name;
    // Both must hold a value before they are dereferenced. A mismatch in presence has already been
    // reported by the line above.
    if (a.refusal && c.refusal) EXPECT_EQ(a.refusal->status, *c.refusal) << c.name;
    if (!a.refusal) EXPECT_EQ(a.addrs.size(), c.addrs) << c.name;
  }
  // A private requester is served when the deployment allows it, still on its own IP only.
  std::vector<Multiaddr> lan = {MA("/ip4/10.0.0.5/tcp/4001"), MA("/ip4/10.0.0.6/tcp/4001")};
  DialRateLimiter lim({});
  auto a = Admit(ConnFrom(p, "/ip4/10.0.0.5/tcp/50000"), DialRequest{p.bytes(), lan}, true, 16, lim, Clock::now());
  ASSERT_FALSE(a.refusal);
  EXPECT_EQ(a.addrs, std::vector<Multiaddr>{lan[0]});
}

TEST(AutoNatPolicy, RateLimitsPerPeerAndGloballyOverASlidingWindow) {
  // Times are passed in rather than read from a clock, so the test needs no sleeping. The accepted
  // dials at 0, 1, 2, 3 and 4 seconds fill the global budget of five.
  DialRateLimiter lim({/*global=*/5, /*per_peer=*/2, /*window=*/60s});
  auto t0 = Clock::now();
  PeerId a = NewPeer(), b = NewPeer(), c = NewPeer();
  EXPECT_TRUE(lim.Allow(a, t0));
  EXPECT_TRUE(lim.Allow(a, t0 + 1s));
  EXPECT_FALSE(lim.Allow(a, t0 + 2s)) << "third dial for one peer in a window";
  EXPECT_TRUE(lim.Allow(b, t0 + 2s));
  EXPECT_TRUE(lim.Allow(b, t0 + 3s));
  EXPECT_TRUE(lim.Allow(c, t0 + 4s));
  EXPECT_FALSE(lim.Allow(NewPeer(), t0 + 5s)) << "global limit";
  // Refused requests do not use up the budget: once the first dial leaves the window, one more fits.
  EXPECT_FALSE(lim.Allow(c, t0 + 59s));
  // A dial exactly 60 seconds old no longer counts, so the one at t0 frees a slot and c, with one
  // dial so far, takes it. The budget is then full again, which is why the next new peer is
  // refused.
  EXPECT_TRUE(lim.Allow(c, t0 + 60s));
  EXPECT_FALSE(lim.Allow(NewPeer(), t0 + 60s));
  // The dial made at 1 second has now left as well. That frees a global slot and leaves a with no
  // dials in the window.
  EXPECT_TRUE(lim.Allow(a, t0 + 61s));
}

// A requester and a server host on loopback (private addresses allowed).
class AutoNatService : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = NewHost();
    client_ = NewHost();
    ServiceConfig cfg;
    // Both hosts are on loopback, which is not a public IP, so without this the requests would be
    // refused before any dial.
    cfg.allow_private = true;
    cfg.dial_timeout = 5s;
    auto s = Service::Start(server_, cfg);
    ASSERT_TRUE(s) << s.error().message();
    service_ = *s;
  }
  void TearDown() override {
    // The service goes first because it works on server_, and the runtime stops last so that it is
    // still running while the others close.
    service_->Close();
    client_->Close();
    server_->Close();
    rt_.Stop();
  }
  // Every host gets a new key and thus its own peer ID. Port 0 lets the system choose a free port,
  // so the two hosts do not collide.
  std::shared_ptr<Host> NewHost() {
    HostConfig cfg;
    cfg.identity = *crypto::PrivateKey::GenerateEd25519();
    cfg.listen_addrs = {MA("/ip4/127.0.0.1/tcp/0")};
    return *Host::Create(rt_.executor(), cfg);
  }
  // Makes one complete request: connect, open a stream, write a length-delimited message and read
  // one reply. A failure at any step comes back as an error, while a refusal by the service is a
  // successful result with its status set, so callers check the result before the status.
  Result<DialResponse> Ask(std::vector<Multiaddr> addrs) {
    // The coroutine takes its arguments by value and captures nothing. Parameters are kept in the
    // coroutine frame, whereas captures would live only as long as the lambda object.
    return RunBlocking<DialResponse>(
        rt_.executor(),
        [](std::shared_ptr<Host> c, std::shared_ptr<Host> s, std::vector<Multiaddr> addrs) -> awaitable<Result<DialResponse>> {
          PeerInfo pi{s->ID(), s->ListenAddrs()};
          if (auto r = co_await c->Connect(pi); !r) co_return Fail(r.error());
          auto st = co_await c->NewStream(s->ID(), std::string(kProtocol));
          if (!st) co_return Fail(st.error());
          (*st)->SetDeadline(Clock::now() + 20s);
          DialRequest req{c->ID().bytes(), std::move(addrs)};
          std::string body = EncodeDialRequest(req);
          if (auto w = co_await WriteDelimitedMessage(**st, body); !w) co_return Fail(w.error());
          auto resp = co_await ReadDelimitedMessage(**st, kMaxMessageSize);
          if (!resp) co_return Fail(resp.error());
          co_return DecodeDialResponse(AsBytes(*resp));
        }(client_, server_, std::move(addrs)));
  }

  // Declared first so that it is destroyed last, after the hosts and the service that use its
  // executor.
  Runtime rt_{2};
  std::shared_ptr<Host> server_, client_;
  std::shared_ptr<Service> service_;
};

TEST_F(AutoNatService, DialsBackTheObservedIpOnly) {
  // The port was picked by the system, so the address has to be read from the running host.
  Multiaddr listening = client_->ListenAddrs().front();
  // A port on the right IP where nothing listens.
  auto closed = MA("/ip4/127.0.0.1/tcp/1");
  struct Case {
    const char* name;
    std::vector<Multiaddr> addrs;
    Status want;
  };
  const Case cases[] = {
      {"listening address", {listening}, Status::kOk},
      {"only other IPs", {MA("/ip4/10.9.9.9/tcp/4001")}, Status::kDialRefused},
      {"nothing answers", {closed}, Status::kDialError},
  };
  for (const auto& c : cases) {
    auto r = Ask(c.addrs);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.want) << c.name << ": " << r->text;
    if (c.want == Status::kOk) {
      ASSERT_TRUE(r->addr) << c.name;
      // The reply must name the address that was reached.
      EXPECT_EQ(*r->addr, listening);
    }
  }
  // The dial-back came from another identity, and the main host's only
  // connection to the client is the one the client made.
  for (const auto& conn : server_->ConnsToPeer(client_->ID())) EXPECT_EQ(conn.direction, Direction::kInbound);
}

// An undecodable request must be answered with a status on the same stream, not by just dropping
// it.
TEST_F(AutoNatService, HostileRequestGetsBadRequest) {
  auto r = RunBlocking<DialResponse>(rt_.executor(), [](std::shared_ptr<Host> c, std::shared_ptr<Host> s) -> awaitable<Result<DialResponse>> {
    PeerInfo pi{s->ID(), s->ListenAddrs()};
    if (auto r = co_await c->Connect(pi); !r) co_return Fail(r.error());
    auto st = co_await c->NewStream(s->ID(), std::string(kProtocol));
    if (!st) co_return Fail(st.error());
    (*st)->SetDeadline(Clock::now() + 20s);
    // The framing around these two bytes is valid, so the service reads a whole message and the
    // fault lies only in its content.
    std::string junk("\x08\x01", 2);  // a DIAL_RESPONSE sent as a request
    if (auto w = co_await WriteDelimitedMessage(**st, junk); !w) co_return Fail(w.error());
    auto resp = co_await ReadDelimitedMessage(**st, kMaxMessageSize);
    if (!resp) co_return Fail(resp.error());
    co_return DecodeDialResponse(AsBytes(*resp));
  }(client_, server_));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, Status::kBadRequest);
}

}  // namespace
}  // namespace emberlane::p2p::autonat
