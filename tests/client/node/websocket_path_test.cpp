// The SOCKS5 path when a peer on it is reachable only over WebSocket: a
// WebSocket front (as a reverse proxy would run one) carries the peer's TCP
// port, and the consumer knows nothing but the front's address: /ws for an
// exit, /wss (TLS with a certificate from a test CA) for a relay.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>

#include "client/node/exit.h"
#include "client/node/node.h"
#include "client/node/socks.h"
#include "common/files.h"
#include "common/runtime.h"
#include "exitpolicy/exitpolicy.h"
#include "p2p/protocols/relay/server.h"
#include "socks_path.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using socks_path::EchoThroughSocks;
using socks_path::FreshNode;
using socks_path::StartSocks;
using socks_path::StopSocks;

// Accepts WebSocket connections on loopback (over TLS when given a
// context) and carries each, message by message, to and from a TCP
// connection to target.
class WebSocketFront {
 public:
  // The acceptor listens from the initializer on, so a client may connect as soon as the
  // constructor returns. Accept is spawned before the thread starts, as run() would return at once
  // with no work. The TLS context is only borrowed and must outlive the front.
  explicit WebSocketFront(tcp::endpoint target, asio::ssl::context* tls = nullptr)
      : target_(target), tls_(tls), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Connections still open are not wound down: stop() makes run() return, and the join ensures
  // that nothing uses the members while they are destroyed.
  ~WebSocketFront() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }

 private:
  // Takes connections until an accept fails and gives each its own coroutine. One thread runs them
  // all, so the streams need no locks.
  awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(use_nothrow);
      if (ec) co_return;
      // Whether TLS is used is known only at run time, but the stream type is fixed at compile
      // time, so each branch starts its own form of Carry. The stream is shared because two
      // coroutines use it, one for each direction.
      if (tls_) {
        asio::co_spawn(io_, Carry(std::make_shared<websocket::stream<asio::ssl::stream<tcp::socket>>>(std::move(s), *tls_)),
                       asio::detached);
      } else {
        asio::co_spawn(io_, Carry(std::make_shared<websocket::stream<tcp::socket>>(std::move(s))), asio::detached);
      }
    }
  }
  // Serves one client: TLS handshake if there is one, WebSocket upgrade, connection to the target,
  // then bytes both ways. This coroutine copies from TCP to WebSocket while ToTcp copies the other
  // way.
  template <class Ws>
  awaitable<void> Carry(std::shared_ptr<Ws> ws) {
    // A plain tcp::socket has no async_handshake, so this must be dropped at compile time and not
    // merely skipped.
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, tcp::socket>) {
      auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, use_nothrow);
      if (hec) co_return;
    }
    auto [aec] = co_await ws->async_accept(use_nothrow);
    if (aec) co_return;
    // Beast sends text messages by default, and those must be valid UTF-8; the bytes carried here
    // are arbitrary.
    ws->binary(true);
    auto up = std::make_shared<tcp::socket>(io_);
    auto [cec] = co_await up->async_connect(target_, use_nothrow);
    if (cec) co_return;
    // From here one coroutine only reads the WebSocket and the other only writes it. Beast allows
    // one of each at a time, but not two reads or two writes.
    asio::co_spawn(io_, ToTcp(ws, up), asio::detached);
    std::vector<uint8_t> buf(65536);
    for (;;) {
      // Whatever one read returns, up to 65,536 bytes, becomes one message. Message borders carry
      // no meaning, since the far end treats the payload as a byte stream.
      auto [ec, n] = co_await up->async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      auto [wec, w] = co_await ws->async_write(asio::buffer(buf.data(), n), use_nothrow);
      if (wec) break;
    }
    // Closes the TCP socket beneath without a WebSocket close frame. That fails the read ToTcp is
    // waiting in, so the other direction ends too.
    boost::system::error_code ignored;
    beast::get_lowest_layer(*ws).close(ignored);
  }
  template <class Ws>
  awaitable<void> ToTcp(std::shared_ptr<Ws> ws, std::shared_ptr<tcp::socket> up) {
    beast::flat_buffer b;
    for (;;) {
      // Completes only when a whole message is in the buffer, however many frames it came in.
      auto [ec, n] = co_await ws->async_read(b, use_nothrow);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(*up, b.data(), use_nothrow);
      if (wec) break;
      // async_read appends to the buffer, so without this each message would be sent again with
      // the next: after 10 bytes and then 5, the second write would carry 15.
      b.consume(b.size());
    }
    // The counterpart of the close in Carry: it fails the pending TCP read there, which lets that
    // loop end.
    boost::system::error_code ignored;
    up->close(ignored);
  }

  tcp::endpoint target_;
  asio::ssl::context* tls_;
  // Must stand before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
};

// A test CA and a certificate it signs for 127.0.0.1, in PEM.
struct TestPki {
  // The client side needs only ca, to trust; cert and key go to the front's TLS context.
  std::string ca, cert, key;
};

// Runs a PEM writer against a memory BIO and returns the text. The data pointer leads into the
// BIO's own memory, so the copy is made before the BIO is freed.
std::string Pem(const std::function<int(BIO*)>& write) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string out(p, n);
  BIO_free(b);
  return out;
}

// Builds a certificate for key, signed by signer. A null issuer means self-signed, as for the CA.
// The caller frees the result.
X509* Certificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn,
                  std::vector<std::pair<int, const char*>> exts) {
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
  X509_set_version(x, 2);
  // Serial numbers must differ under one issuer: the CA has 1 and the certificate it signs has 2.
  ASN1_INTEGER_set(X509_get_serialNumber(x), issuer ? 2 : 1);
  // Valid from an hour ago, which leaves room for clocks that differ a little, until a day from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // A self-signed certificate copies its own subject here, so the subject has to be filled in
  // first.
  X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : exts) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  // The signature covers all the fields above, so it comes last; a later change would make it
  // invalid.
  X509_sign(x, signer, EVP_sha256());
  return x;
}

TestPki MakePki() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* ca = Certificate(ca_key, ca_key, nullptr, "test CA",
                         {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  // The client dials an IP address, which is matched against the IP entry in the alternative
  // names, so the common name alone would not do.
  X509* cert = Certificate(key, ca_key, ca, "127.0.0.1",
                           {{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_ext_key_usage, "serverAuth"}});
  TestPki p;
  p.ca = Pem([&](BIO* b) { return PEM_write_bio_X509(b, ca); });
  p.cert = Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  // Written without a cipher, so loading the key needs no password.
  p.key = Pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return p;
}

TEST(SocksOverWebSocket, AnExitReachableOnlyOverWs) {
  Runtime rt(2);
  auto exit = FreshNode(rt.executor()), consumer = FreshNode(rt.executor());
  exit->SetAllowedPeers({consumer->Host()->ID()});
  // No policy: the destination is on loopback, which the default refuses.
  ASSERT_TRUE(EnableExit(exit, std::make_shared<const exitpolicy::Policy>()));
  // The node listens on port 0, so the port the system picked is read back here.
  uint16_t exit_port = exit->Host()->ListenAddrs().front().ToTcpEndpoint()->port;
  WebSocketFront front(tcp::endpoint(asio::ip::make_address("127.0.0.1"), exit_port));
  auto ws_addr = p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(front.port()) + "/ws");
  ASSERT_TRUE(ws_addr);
  // The only address the consumer is given for the exit. Were the TCP address added too, the echo
  // could succeed without touching the front.
  consumer->Host()->peerstore().AddAddrs(exit->Host()->ID(), {*ws_addr}, p2p::kTempAddrTTL);

  std::unique_ptr<tcp::acceptor> acc;
  const uint16_t socks_port = StartSocks(rt, consumer, exit->Host()->ID(), acc);
  EXPECT_EQ(EchoThroughSocks(socks_port), "");
  // The consumer's connection to the exit is the WebSocket one.
  auto conns = consumer->Host()->ConnsToPeer(exit->Host()->ID());
  ASSERT_FALSE(conns.empty());
  EXPECT_TRUE(conns.front().remote_addr.HasProtocol(p2p::ma::kWs)) << conns.front().remote_addr.ToString();
  // StopSocks posts to the runtime and waits for the close to run, so it must come before
  // rt.Stop(), or the wait might never end.
  StopSocks(rt, *acc);
  consumer->Close();
  exit->Close();
  rt.Stop();
}

// The exit is reached through a relay whose only address the consumer
// knows is /wss: the circuit runs over TLS and WebSocket to the relay.
TEST(SocksOverWebSocket, ThroughARelayReachableOnlyOverWss) {
  // The consumer trusts the test CA (read when its first TLS dial needs
  // the trust store).
  testing::TempDir dir;
  TestPki pki = MakePki();
  // The file and the variable are in place before the runtime starts its threads, since setenv
  // must not run while another thread reads the environment.
  ASSERT_TRUE(WriteFile(dir / "ca.pem", pki.ca));
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  // Declared before the front, which keeps a pointer to it, and so destroyed after it.
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(pki.cert));
  tls.use_private_key(asio::buffer(pki.key), asio::ssl::context::pem);

  Runtime rt(2);
  auto relay = FreshNode(rt.executor());
  auto server = p2p::relay::Server::Attach(relay->Host(), {});
  // Only the exit learns the relay's TCP address; the consumer is given the /wss one further down.
  p2p::PeerInfo relay_tcp{relay->Host()->ID(), relay->Host()->ListenAddrs()};
  // The exit reserves a slot over TCP.
  auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
  Identity id(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
  auto exit = Node::NewNode(rt.executor(), Context::Background(), id, {relay_tcp}, {WithListenPort(0)}).value();
  auto consumer = FreshNode(rt.executor());
  exit->SetAllowedPeers({consumer->Host()->ID()});
  ASSERT_TRUE(EnableExit(exit, std::make_shared<const exitpolicy::Policy>()));
  // A circuit address among the exit's own shows that it holds its slot on the relay. Without one
  // the relay would refuse the consumer's circuit, so the test waits for it before dialling.
  auto reserved = [&] {
    for (const auto& a : exit->Host()->Addrs())
      if (a.IsCircuit()) return true;
    return false;
  };
  ASSERT_TRUE(testing::WaitUntil(reserved, 10s));

  uint16_t relay_port = relay->Host()->ListenAddrs().front().ToTcpEndpoint()->port;
  WebSocketFront front(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay_port), &tls);
  // Names the way to the relay, the relay's ID and then the circuit. The exit's ID is not part of
  // it; the peerstore entry below ties the address to the exit.
  auto circuit = p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/" + std::to_string(front.port()) + "/wss/p2p/" +
                                       relay->Host()->ID().ToString() + "/p2p-circuit");
  ASSERT_TRUE(circuit);
  consumer->Host()->peerstore().AddAddrs(exit->Host()->ID(), {*circuit}, p2p::kTempAddrTTL);

  std::unique_ptr<tcp::acceptor> acc;
  const uint16_t socks_port = StartSocks(rt, consumer, exit->Host()->ID(), acc);
  EXPECT_EQ(EchoThroughSocks(socks_port), "");

  // The consumer reached the relay over /wss, and the exit through it.
  auto to_relay = consumer->Host()->ConnsToPeer(relay->Host()->ID());
  ASSERT_FALSE(to_relay.empty());
  EXPECT_TRUE(to_relay.front().remote_addr.HasProtocol(p2p::ma::kWss)) << to_relay.front().remote_addr.ToString();
  // Two connections are expected: one to the relay over TLS and WebSocket, and inside it the
  // circuit to the exit.
  auto to_exit = consumer->Host()->ConnsToPeer(exit->Host()->ID());
  ASSERT_FALSE(to_exit.empty());
  EXPECT_TRUE(to_exit.front().remote_addr.IsCircuit()) << to_exit.front().remote_addr.ToString();
  StopSocks(rt, *acc);
  consumer->Close();
  exit->Close();
  relay->Close();
  rt.Stop();
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace emberlane::client
