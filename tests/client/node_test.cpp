// The node's pieces over loopback: the tunnel header limits, the access
// check, address handling, and the exit's refusals as a member sees them.
#include <gtest/gtest.h>

#include "client/exit.h"
#include "client/node.h"
#include "client/tunnel.h"
#include "common/runtime.h"
#include "exitpolicy/exitpolicy.h"
#include "proto/proxy.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;

// Two connected TCP ends on loopback.
struct TcpPair {
  std::shared_ptr<net::TcpConn> a, b;
};
// Connects and accepts in turn on one thread. That works because the kernel completes the
// connection from the listen queue before accept is called. The first end is the connecting one.
TcpPair MakePair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket s1(io), s2(io);
  s1.connect(acc.local_endpoint());
  acc.accept(s2);
  return {std::make_shared<net::TcpConn>(std::move(s1)), std::make_shared<net::TcpConn>(std::move(s2))};
}

class NodeUnit : public ::testing::Test {
 protected:
  Runtime rt_{1};
};

// Writes raw header bytes at one end and parses them at the other, on both sides of the size
// limit.
TEST_F(NodeUnit, TunnelHeaderLimitsAndKinds) {
  auto relay_of = [](size_t json_len) {
    // {"p":"X...","a":null} padded to exactly json_len bytes of JSON.
    size_t overhead = std::string(R"({"p":"","a":null})").size();
    // The empty frame is 17 bytes, so 8,192 bytes of JSON take a peer name of 8,175. A json_len
    // below 17 would wrap around.
    return encodeRelayHeader(std::string(json_len - overhead, 'x'), {});
  };
  struct Case {
    const char* name;
    Bytes bytes;
    // A "*" accepts any error, for cases where the exact wording is not part of the check.
    std::string error;  // empty: accepted
    uint8_t kind = 0;
  };
  Bytes too_big = relay_of(8193);
  // A relay header is the kind byte, the JSON length in two bytes, high byte first, and the JSON.
  // "cut short" promises 16 bytes and sends one; "not json" has the right length but does not
  // parse.
  std::vector<Case> cases = {
      {"exit", {0x02}, "", 0x02},
      {"relay at the limit", relay_of(8192), "", 0x01},
      {"relay over the limit", too_big, "tunnel header too large: 8193"},
      {"unknown kind", {0x03}, "bad tunnel header 0x3"},
      {"kind zero", {0x00}, "bad tunnel header 0"},
      {"not json", {0x01, 0x00, 0x02, '{', '{'}, "*"},
      {"cut short", {0x01, 0x00, 0x10, '{'}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = MakePair(rt_.io());
    // The write side is closed before reading, so the header cut short meets the end of the stream
    // instead of waiting for more. The pair and the bytes are passed as parameters, which the
    // coroutine keeps in its own frame.
    auto r = RunBlocking<TunnelHeader>(rt_.executor(), [](TcpPair p, Bytes b) -> awaitable<Result<TunnelHeader>> {
      (void)co_await p.a->Write(b);
      (void)co_await p.a->CloseWrite();
      co_return co_await readTunnelHeader(*p.b);
    }(pair, c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->kind, c.kind);
    } else {
      ASSERT_FALSE(r);
      if (c.error != "*") EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // A relay header names the next hop and its addresses.
  Bytes h = encodeRelayHeader("12D3KooWabc", {"/ip4/192.0.2.7/tcp/4001"});
  // Skips the kind byte and the two length bytes, as the decoder takes the JSON alone.
  auto rh = decodeRelayHeaderJSON(std::string(h.begin() + 3, h.end()));
  ASSERT_TRUE(rh);
  EXPECT_EQ(rh->Peer, "12D3KooWabc");
  EXPECT_EQ(rh->Addrs, std::vector<std::string>{"/ip4/192.0.2.7/tcp/4001"});
}

p2p::PeerId NewPeer() {
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  return p2p::PeerId::FromPublicKey(k.GetPublic()).value();
}

// Each Set replaces the list and does not add to it: once only p2 is listed, p1 is refused again.
TEST(Access, NobodyUntilSetThenExactlyTheListed) {
  Access a;
  auto p1 = NewPeer(), p2 = NewPeer();
  EXPECT_FALSE(a.Allow(p1));
  // An empty list lets nobody in; it does not mean no restriction.
  a.Set({});
  EXPECT_FALSE(a.Allow(p1));
  a.Set({p1});
  EXPECT_TRUE(a.Allow(p1));
  EXPECT_FALSE(a.Allow(p2));
  a.Set({p2});
  EXPECT_FALSE(a.Allow(p1));
}

TEST(Addresses, StripP2PAndAddrInfoFromAPI) {
  std::string id = NewPeer().ToString();
  struct Case {
    std::string in, out;
  };
  // Only a /p2p part at the very end is dropped. One before /p2p-circuit names the relay and has
  // to stay, or the address would lead nowhere.
  for (const auto& c : std::vector<Case>{
           {"/ip4/192.0.2.7/tcp/4001/p2p/" + id, "/ip4/192.0.2.7/tcp/4001"},
           {"/ip4/192.0.2.7/tcp/4001", "/ip4/192.0.2.7/tcp/4001"},
           {"/p2p/" + id + "/p2p-circuit", "/p2p/" + id + "/p2p-circuit"},
           {"/p2p/" + id + "/p2p-circuit/p2p/" + id, "/p2p/" + id + "/p2p-circuit"},
       }) {
    EXPECT_EQ(stripP2P(c.in), c.out);
  }
  // An address that does not parse is skipped and the rest are kept, while a bad peer ID, checked
  // below, fails the whole call.
  auto pi = addrInfoFromAPI(id, {"garbage", "/ip4/192.0.2.7/tcp/4001/p2p/" + id});
  ASSERT_TRUE(pi);
  ASSERT_EQ(pi->addrs.size(), 1u);
  EXPECT_EQ(pi->addrs[0].ToString(), "/ip4/192.0.2.7/tcp/4001");
  EXPECT_FALSE(addrInfoFromAPI("not-a-peer", {}));

  NodeConfig cfg;
  WithListenPort(0)(cfg);
  EXPECT_EQ(cfg.listenAddrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/0"});
  // The second option replaces the first one's address, so the list still holds a single entry.
  WithListenPort(4001)(cfg);
  EXPECT_EQ(cfg.listenAddrs, std::vector<std::string>{"/ip4/0.0.0.0/tcp/4001"});
}

// A member asks an exit over a real proxy stream: refusals read status 0x00
// and leave the exit serving.
TEST_F(NodeUnit, ExitRefusalsReadStatusZero) {
  auto mk = [&] {
    auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
    Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
    return Node::NewNode(rt_.executor(), Context::Background(), id, {}, {WithListenPort(0)}).value();
  };
  auto exit = mk(), member = mk();
  exit->SetAllowedPeers({member->Host()->ID()});
  // The default policy matters here: it refuses loopback and other targets that an empty policy
  // would let through.
  EnableExit(exit, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
  p2p::PeerInfo pi{exit->Host()->ID(), exit->Host()->ListenAddrs()};
  ASSERT_TRUE(RunBlocking<void>(rt_.executor(), member->Connect(Context::Background(), pi)));

  // A spread of targets: a mail port, private, loopback and unspecified addresses, loopback
  // written as IPv6, and texts that are no host with a numeric port. Each gets a stream of its own
  // on the same exit, so a refusal that stopped the exit would fail the next round.
  for (std::string target : {"192.0.2.1:25", "10.0.0.1:80", "127.0.0.1:80", "[::ffff:127.0.0.1]:80", "0.0.0.0:80",
                             "[::]:80", "", "nohost", "example.org:http"}) {
    SCOPED_TRACE(target);
    auto r = RunBlocking<bool>(rt_.executor(), [](std::shared_ptr<Node> m, p2p::PeerId e,
                                                  std::string t) -> awaitable<Result<bool>> {
      p2p::NewStreamOptions so;
      so.allow_limited = true;
      auto s = co_await m->Host()->NewStream(e, std::string(kProxyProtocol), so);
      if (!s) co_return Fail(s.error());
      (void)co_await proto::WriteConnect(**s, t);
      auto st = co_await proto::ReadStatus(**s);
      (*s)->Close();
      co_return st;
    }(member, exit->Host()->ID(), target));
    // A refusal is a status that was read and is false. A stream that broke off would be an error
    // instead, so the two are checked apart.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r);
  }
  exit->Close();
  member->Close();
}

}  // namespace
}  // namespace emberlane::client
