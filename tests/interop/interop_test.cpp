// Our libp2p host against go-libp2p and js-libp2p, as separate processes
// that speak the same command line (see README.md). Every pairing runs both
// dial directions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "common/files.h"
#include "support/fds.h"
#include "support/process.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::OpenFds;
using testing::Fields;

std::string PeerBinary(const std::string& name) {
  if (name == "cpp") return testing::BinDir() + "/../tests/cpp-peer";
  return testing::SourceDir() + "/tests/interop/bin/" + name + "-peer";
}

struct Served {
  std::unique_ptr<BackgroundProcess> proc;
  std::string id, addr;
  std::vector<std::string> addrs;  // every address READY listed
};

// A peer of impl in serve mode with extra flags: its peer ID and address.
Served ServeWith(const std::string& impl, std::vector<std::string> extra) {
  std::vector<std::string> args{PeerBinary(impl), "-mode", "serve"};
  args.insert(args.end(), extra.begin(), extra.end());
  Served s;
  s.proc = std::make_unique<BackgroundProcess>(args);
  auto ready = s.proc->WaitForLine("READY ", 30s);
  if (!ready) return s;
  auto f = Fields(*ready);
  if (f.size() >= 3) {
    s.id = f[1];
    s.addr = f[2];
    s.addrs.assign(f.begin() + 2, f.end());
  }
  return s;
}

Served Serve(const std::string& impl, const std::string& key_type) {
  return ServeWith(impl, {"-key-type", key_type});
}

struct ClientRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string err;
  std::string Line(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }
};

ClientRun Client(const std::string& impl, std::vector<std::string> args,
                 const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), PeerBinary(impl));
  BackgroundProcess p(args, env);
  ClientRun r;
  while (auto line = p.ReadLine(180s)) r.lines.push_back(*line);
  auto st = p.Wait(10s);
  r.status = st ? *st : -1;
  r.err = p.Stderr();
  return r;
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* impl : {"go", "js", "cpp"}) {
      if (!FileExists(PeerBinary(impl))) {
        GTEST_FAIL() << "missing " << PeerBinary(impl) << ": run scripts/install-interop-deps";
      }
    }
  }
};

struct Pairing {
  std::string server, client, server_key, client_key;
};

// Which agent the client should see in identify.
std::string Agent(const std::string& impl) { return impl + "-peer/1.0"; }

TEST_F(Interop, EchoIdentifyAndPingBothWays) {
  const Pairing pairings[] = {
      {"go", "cpp", "ed25519", "ed25519"},   {"cpp", "go", "ed25519", "ed25519"},
      {"js", "cpp", "ed25519", "ed25519"},   {"cpp", "js", "ed25519", "ed25519"},
      {"go", "cpp", "secp256k1", "ecdsa"},   {"cpp", "go", "ecdsa", "rsa"},
      {"go", "cpp", "rsa", "secp256k1"},     {"cpp", "go", "secp256k1", "ed25519"},
      {"js", "cpp", "secp256k1", "rsa"},     {"cpp", "js", "rsa", "secp256k1"},
  };
  for (const auto& p : pairings) {
    SCOPED_TRACE(p.client + " (" + p.client_key + ") dials " + p.server + " (" + p.server_key + ")");
    Served srv = Serve(p.server, p.server_key);
    ASSERT_FALSE(srv.addr.empty()) << srv.proc->Stderr();

    auto echo = Client(p.client, {"-mode", "echo-client", "-key-type", p.client_key, "-bytes", "67108864",
                                  "-connect", srv.addr});
    EXPECT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.Line("ECHO "), "ECHO OK 67108864");
    EXPECT_EQ(echo.Line("CONNECTED "), "CONNECTED " + srv.id);
    auto ident = Fields(echo.Line("IDENTIFY "));
    ASSERT_EQ(ident.size(), 3u) << echo.Line("IDENTIFY ");
    EXPECT_EQ(ident[1], Agent(p.server));
    for (const char* proto : {"/echo/1.0.0", "/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}) {
      EXPECT_NE(ident[2].find(proto), std::string::npos) << ident[2];
    }

    auto ping = Client(p.client, {"-mode", "ping-client", "-count", "3", "-connect", srv.addr});
    EXPECT_EQ(ping.status, 0) << ping.err;
    int pongs = 0;
    for (const auto& l : ping.lines) pongs += l.rfind("PING OK ", 0) == 0;
    EXPECT_EQ(pongs, 3);
    srv.proc->Stop();
  }
}

TEST_F(Interop, ParallelStreamsEveryByteChecked) {
  const Pairing pairings[] = {
      {"go", "cpp", "ed25519", "ed25519"}, {"cpp", "go", "ed25519", "ed25519"},
      {"js", "cpp", "ed25519", "ed25519"}, {"cpp", "js", "ed25519", "ed25519"},
  };
  for (const auto& p : pairings) {
    SCOPED_TRACE(p.client + " dials " + p.server);
    Served srv = Serve(p.server, p.server_key);
    ASSERT_FALSE(srv.addr.empty()) << srv.proc->Stderr();
    auto bench = Client(p.client, {"-mode", "bench-client", "-streams", "32", "-bytes", "2097152", "-upload",
                                   "1048576", "-connect", srv.addr});
    EXPECT_EQ(bench.status, 0) << bench.err;
    auto f = Fields(bench.Line("BENCH "));
    ASSERT_GE(f.size(), 2u) << bench.Line("BENCH ");
    EXPECT_EQ(f[1], std::to_string(32ull * (2097152 + 1048576)));
    srv.proc->Stop();
  }
}

// ---- circuit relay v2 ----------------------------------------------------

// A peer in serve mode that reserved a slot on a relay: its circuit address.
struct Reserved {
  Served served;
  std::string circuit;
};


Reserved ServeReserved(const std::string& impl, const std::string& relay_addr) {
  Reserved r;
  r.served = ServeWith(impl, {"-reserve", relay_addr});
  if (r.served.addr.empty()) return r;
  auto line = r.served.proc->WaitForLine("RESERVED ", 30s);
  if (!line) return r;
  auto f = Fields(*line);
  if (f.size() >= 2) r.circuit = f[1];
  return r;
}

// Our peers reserve on a go and a js relay (default limits) and reach each
// other through it; the small echo stays inside the relays' data budget
// (js counts both directions together).
TEST_F(Interop, OurPeersConnectThroughGoAndJsRelays) {
  for (const char* relay_impl : {"go", "js"}) {
    SCOPED_TRACE(std::string("relay ") + relay_impl);
    Served relay = ServeWith(relay_impl, {"-relay-server"});
    ASSERT_FALSE(relay.addr.empty()) << relay.proc->Stderr();
    Reserved target = ServeReserved("cpp", relay.addr);
    ASSERT_FALSE(target.circuit.empty()) << target.served.proc->Stderr();
    EXPECT_NE(target.circuit.find("/p2p/" + relay.id + "/p2p-circuit/p2p/" + target.served.id), std::string::npos)
        << target.circuit;

    auto echo = Client("cpp", {"-mode", "echo-client", "-bytes", "32768", "-connect", target.circuit});
    EXPECT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.Line("CONNECTED "), "CONNECTED " + target.served.id);
    EXPECT_EQ(echo.Line("ECHO "), "ECHO OK 32768");
    auto ping = Client("cpp", {"-mode", "ping-client", "-count", "2", "-connect", target.circuit});
    EXPECT_EQ(ping.status, 0) << ping.err;
    target.served.proc->Stop();
    relay.proc->Stop();
  }
}

// go-libp2p's default circuit budget is 128 KiB per direction: a 1 MiB echo
// is cut off by the relay, and our client reports it and exits.
TEST_F(Interop, GoRelayLimitEndsTheCircuitAndWeReportIt) {
  Served relay = ServeWith("go", {"-relay-server"});
  ASSERT_FALSE(relay.addr.empty()) << relay.proc->Stderr();
  Reserved target = ServeReserved("cpp", relay.addr);
  ASSERT_FALSE(target.circuit.empty()) << target.served.proc->Stderr();
  auto echo = Client("cpp", {"-mode", "echo-client", "-bytes", "1048576", "-connect", target.circuit});
  EXPECT_EQ(echo.status, 1) << echo.err;
  EXPECT_EQ(echo.Line("ECHO ").rfind("ECHO FAILED", 0), 0u) << echo.Line("ECHO ");
  // The target survives the cut and is reachable again through the relay.
  auto again = Client("cpp", {"-mode", "echo-client", "-bytes", "1024", "-connect", target.circuit});
  EXPECT_EQ(again.Line("ECHO "), "ECHO OK 1024") << again.err;
  target.served.proc->Stop();
  relay.proc->Stop();
}

// go and js peers reserve on our relay and every implementation reaches
// them through it; the relay runs without circuit limits, so bulk data
// passes. With the default limits the same echo is cut off.
TEST_F(Interop, GoAndJsPeersReachedThroughOurRelay) {
  Served relay = ServeWith("cpp", {"-relay-server", "-relay-unlimited"});
  ASSERT_FALSE(relay.addr.empty()) << relay.proc->Stderr();
  for (const char* target_impl : {"go", "js"}) {
    Reserved target = ServeReserved(target_impl, relay.addr);
    ASSERT_FALSE(target.circuit.empty()) << target_impl << ": " << target.served.proc->Stderr();
    for (const char* client_impl : {"go", "js", "cpp"}) {
      SCOPED_TRACE(std::string(client_impl) + " -> our relay -> " + target_impl);
      auto echo = Client(client_impl, {"-mode", "echo-client", "-bytes", "4194304", "-connect", target.circuit});
      EXPECT_EQ(echo.status, 0) << echo.err;
      EXPECT_EQ(echo.Line("ECHO "), "ECHO OK 4194304");
    }
    target.served.proc->Stop();
  }
  relay.proc->Stop();

  Served limited = ServeWith("cpp", {"-relay-server"});
  ASSERT_FALSE(limited.addr.empty());
  Reserved target = ServeReserved("go", limited.addr);
  ASSERT_FALSE(target.circuit.empty()) << target.served.proc->Stderr();
  auto cut = Client("go", {"-mode", "echo-client", "-bytes", "1048576", "-connect", target.circuit});
  EXPECT_NE(cut.status, 0);
  EXPECT_EQ(cut.Line("ECHO ").rfind("ECHO FAILED", 0), 0u) << cut.Line("ECHO ");
  auto small = Client("go", {"-mode", "echo-client", "-bytes", "65536", "-connect", target.circuit});
  EXPECT_EQ(small.Line("ECHO "), "ECHO OK 65536") << small.err;
  target.served.proc->Stop();
  limited.proc->Stop();
}

// TCP connections to our peer that connect and never send a byte, from
// 127.0.0.1 (one in five, the address real peers on this machine dial from)
// and from 127.0.0.2 to 127.0.0.41. A thread keeps them held: whatever the
// peer closes is connected again, up to 2 every 50 ms (40 a second, where
// 4 a second used to keep every pending-handshake slot taken).
class SilentCrowd {
 public:
  SilentCrowd(uint16_t port, size_t n) : port_(port), fds_(n, -1) {
    for (size_t i = 0; i < n; ++i) fds_[i] = Open(i);
    thread_ = std::thread([this] { Keep(); });
  }
  ~SilentCrowd() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  size_t reopened() const { return reopened_; }

 private:
  int Open(size_t i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + (i % 5 == 0 ? 0 : 1 + static_cast<uint32_t>(i % 40)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool Closed(int fd) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  void Keep() {
    while (!stop_) {
      size_t budget = 2;
      for (size_t i = 0; i < fds_.size() && budget > 0; ++i) {
        if (fds_[i] >= 0 && !Closed(fds_[i])) continue;
        if (fds_[i] >= 0) ::close(fds_[i]);
        fds_[i] = Open(i);
        --budget;
        ++reopened_;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

// Connections that never speak cannot lock real peers out: go and js peers
// connect to ours and ping while 500 of them are held against it, a fifth
// from the peers' own address. Our peer holds a bounded number of them.
TEST_F(Interop, GoAndJsPeersGetThroughFiveHundredSilentConnections) {
  Served srv = Serve("cpp", "ed25519");
  ASSERT_FALSE(srv.addr.empty()) << srv.proc->Stderr();
  auto tcp = srv.addr.find("/tcp/");
  ASSERT_NE(tcp, std::string::npos) << srv.addr;
  auto port = static_cast<uint16_t>(std::stoi(srv.addr.substr(tcp + 5)));
  const size_t fds_before = OpenFds(srv.proc->pid());

  SilentCrowd crowd(port, 500);
  size_t most_fds = 0;
  for (const char* impl : {"go", "js", "go", "js"}) {
    SCOPED_TRACE(std::string(impl) + " pings our peer through the crowd");
    auto ping = Client(impl, {"-mode", "ping-client", "-count", "3", "-connect", srv.addr});
    EXPECT_EQ(ping.status, 0) << ping.err;
    int pongs = 0;
    for (const auto& l : ping.lines) pongs += l.rfind("PING OK ", 0) == 0;
    EXPECT_EQ(pongs, 3) << ping.Line("PING ");
    most_fds = std::max(most_fds, OpenFds(srv.proc->pid()));
  }
  std::printf("%zu silent connections opened again after our peer closed them; it held at most %zu descriptors "
              "(%zu before)\n", crowd.reopened(), most_fds, fds_before);
  EXPECT_GT(crowd.reopened(), 0u) << "the peer never took a silent connection's slot";
  // 64 pending handshakes at most, and a few more on their way out.
  EXPECT_LE(most_fds, fds_before + 64 + 32);
  srv.proc->Stop();
}

// ---- WebSocket -----------------------------------------------------------

// go-peer listening on WebSocket, plain and over TLS with a certificate from
// a test CA it makes in dir (dir/ca.pem).
struct WsServed {
  Served served;
  std::string ws, tls_ws;  // .../ws/p2p/ID and .../tls/ws/p2p/ID
};

WsServed ServeWebSocket(const testing::TempDir& dir) {
  WsServed w;
  w.served = ServeWith("go", {"-listen", "/ip4/127.0.0.1/tcp/0/ws,/ip4/127.0.0.1/tcp/0/tls/ws", "-tls-dir", dir.path(), "-identified"});
  for (const auto& a : w.served.addrs) {
    if (a.find("/tls/ws/p2p/") != std::string::npos) w.tls_ws = a;
    else if (a.find("/ws/p2p/") != std::string::npos) w.ws = a;
  }
  return w;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Our peer dials go-libp2p over every WebSocket form: identify both ways,
// ping, a 4 MiB echo and 16 parallel streams, every byte checked.
TEST_F(Interop, OverWebSocket) {
  testing::TempDir dir;
  WsServed srv = ServeWebSocket(dir);
  ASSERT_FALSE(srv.ws.empty()) << srv.served.proc->Stderr();
  ASSERT_FALSE(srv.tls_ws.empty()) << srv.served.proc->Stderr();
  const std::map<std::string, std::string> trust{{"SSL_CERT_FILE", dir / "ca.pem"}};
  const std::string forms[] = {
      srv.ws,
      srv.tls_ws,
      Replace(srv.tls_ws, "/tls/ws/", "/wss/"),
      Replace(srv.tls_ws, "/tls/ws/", "/tls/sni/localhost/ws/"),
  };
  for (const auto& addr : forms) {
    SCOPED_TRACE(addr);
    auto echo = Client("cpp", {"-mode", "echo-client", "-bytes", "4194304", "-connect", addr}, trust);
    EXPECT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.Line("ECHO "), "ECHO OK 4194304");
    EXPECT_EQ(echo.Line("CONNECTED "), "CONNECTED " + srv.served.id);
    auto ident = Fields(echo.Line("IDENTIFY "));
    ASSERT_EQ(ident.size(), 3u) << echo.Line("IDENTIFY ");
    EXPECT_EQ(ident[1], Agent("go"));
    EXPECT_NE(ident[2].find("/ipfs/ping/1.0.0"), std::string::npos) << ident[2];
    // go-libp2p identified us over the WebSocket connection (earlier
    // clients' lines come first).
    auto ours = Fields(echo.Line("READY "));
    ASSERT_GE(ours.size(), 2u);
    std::vector<std::string> f;
    while (auto theirs = srv.served.proc->WaitForLine("IDENTIFIED ", 30s)) {
      f = Fields(*theirs);
      if (f.size() == 5 && f[1] == ours[1]) break;
    }
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[1], ours[1]);
    EXPECT_EQ(f[2], Agent("cpp"));
    EXPECT_NE(f[3].find("/ws"), std::string::npos) << f[3];

    auto ping = Client("cpp", {"-mode", "ping-client", "-count", "3", "-connect", addr}, trust);
    EXPECT_EQ(ping.status, 0) << ping.err;
    int pongs = 0;
    for (const auto& l : ping.lines) pongs += l.rfind("PING OK ", 0) == 0;
    EXPECT_EQ(pongs, 3);

    auto bench = Client("cpp", {"-mode", "bench-client", "-streams", "16", "-bytes", "1048576", "-upload", "262144",
                                "-connect", addr}, trust);
    EXPECT_EQ(bench.status, 0) << bench.err;
    auto b = Fields(bench.Line("BENCH "));
    ASSERT_GE(b.size(), 2u) << bench.Line("BENCH ");
    EXPECT_EQ(b[1], std::to_string(16ull * (1048576 + 262144)));
  }
  srv.served.proc->Stop();
}

// A certificate we do not trust and a peer that is not the one named each
// fail the dial with a message that says so; a peer that dies in the middle
// of a transfer ends the run with an error, not a hang.
TEST_F(Interop, OverWebSocketFailures) {
  testing::TempDir dir;
  WsServed srv = ServeWebSocket(dir);
  ASSERT_FALSE(srv.tls_ws.empty()) << srv.served.proc->Stderr();
  const std::map<std::string, std::string> trust{{"SSL_CERT_FILE", dir / "ca.pem"}};
  const std::map<std::string, std::string> empty_store{{"SSL_CERT_FILE", dir / "missing.pem"},
                                                       {"SSL_CERT_DIR", dir / "missing"}};
  const std::string other = "12D3KooWKAhVNgcysjtAYj3q5FBayZJ1qBp6G1LXNvCvS9HacJhr";
  struct Case {
    std::string name, addr;
    std::map<std::string, std::string> env;
    std::string says;
  };
  const Case cases[] = {
      {"untrusted certificate", srv.tls_ws, empty_store, "certificate verify failed"},
      {"name not in the certificate", Replace(srv.tls_ws, "/tls/ws/", "/tls/sni/other.example/ws/"), trust,
       "certificate verify failed"},
      {"wrong peer ID over /ws", Replace(srv.ws, srv.served.id, other), trust, "peer id mismatch"},
      {"wrong peer ID over /wss", Replace(Replace(srv.tls_ws, srv.served.id, other), "/tls/ws/", "/wss/"), trust,
       "peer id mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto echo = Client("cpp", {"-mode", "echo-client", "-bytes", "1024", "-timeout", "20s", "-connect", c.addr}, c.env);
    EXPECT_EQ(echo.status, 1) << echo.err;
    auto failed = echo.Line("CONNECT FAILED ");
    EXPECT_NE(failed.find(c.says), std::string::npos) << failed;
  }

  std::vector<std::string> args{PeerBinary("cpp"), "-mode", "bench-client", "-streams", "4", "-bytes",
                                "549755813888", "-timeout", "60s", "-connect", srv.ws};
  BackgroundProcess bench(args);
  ASSERT_TRUE(bench.WaitForLine("CONNECTED ", 30s)) << bench.Stderr();
  srv.served.proc->Stop(9);
  auto line = bench.WaitForLine("BENCH ", 30s);
  ASSERT_TRUE(line) << bench.Stderr();
  EXPECT_EQ(line->rfind("BENCH FAILED", 0), 0u) << *line;
  auto st = bench.Wait(10s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
}

// Our peer dials go-libp2p over QUIC, on IPv4 and IPv6 loopback: identify
// both ways, pings, a 4 MiB echo and 16 parallel streams, every byte
// checked; a wrong peer ID fails the dial.
TEST_F(Interop, OverQuic) {
  for (const char* listen : {"/ip4/127.0.0.1/udp/0/quic-v1", "/ip6/::1/udp/0/quic-v1"}) {
    SCOPED_TRACE(listen);
    Served srv = ServeWith("go", {"-listen", listen, "-identified"});
    ASSERT_FALSE(srv.addr.empty()) << srv.proc->Stderr();
    ASSERT_NE(srv.addr.find("/quic-v1/p2p/"), std::string::npos) << srv.addr;

    auto echo = Client("cpp", {"-mode", "echo-client", "-bytes", "4194304", "-connect", srv.addr});
    EXPECT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.Line("ECHO "), "ECHO OK 4194304");
    EXPECT_EQ(echo.Line("CONNECTED "), "CONNECTED " + srv.id);
    auto ident = Fields(echo.Line("IDENTIFY "));
    ASSERT_EQ(ident.size(), 3u) << echo.Line("IDENTIFY ");
    EXPECT_EQ(ident[1], Agent("go"));
    EXPECT_NE(ident[2].find("/ipfs/ping/1.0.0"), std::string::npos) << ident[2];
    auto ours = Fields(echo.Line("READY "));
    ASSERT_GE(ours.size(), 2u);
    auto theirs = srv.proc->WaitForLine("IDENTIFIED " + ours[1], 30s);
    ASSERT_TRUE(theirs) << srv.proc->Stderr();
    auto f = Fields(*theirs);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[2], Agent("cpp"));
    EXPECT_NE(f[3].find("/quic-v1"), std::string::npos) << f[3];

    auto ping = Client("cpp", {"-mode", "ping-client", "-count", "3", "-connect", srv.addr});
    EXPECT_EQ(ping.status, 0) << ping.err;
    int pongs = 0;
    for (const auto& l : ping.lines) pongs += l.rfind("PING OK ", 0) == 0;
    EXPECT_EQ(pongs, 3);

    auto bench = Client("cpp", {"-mode", "bench-client", "-streams", "16", "-bytes", "1048576", "-upload", "262144",
                                "-connect", srv.addr});
    EXPECT_EQ(bench.status, 0) << bench.err;
    auto b = Fields(bench.Line("BENCH "));
    ASSERT_GE(b.size(), 2u) << bench.Line("BENCH ");
    EXPECT_EQ(b[1], std::to_string(16ull * (1048576 + 262144)));

    const std::string other = "12D3KooWKAhVNgcysjtAYj3q5FBayZJ1qBp6G1LXNvCvS9HacJhr";
    auto wrong = Client("cpp", {"-mode", "echo-client", "-bytes", "1024", "-timeout", "20s", "-connect",
                                Replace(srv.addr, srv.id, other)});
    EXPECT_EQ(wrong.status, 1) << wrong.err;
    EXPECT_NE(wrong.Line("CONNECT FAILED ").find("peer id mismatch"), std::string::npos)
        << wrong.Line("CONNECT FAILED ");
    srv.proc->Stop();
  }
}

// WebRTC-direct to go-libp2p: ICE, DTLS, SCTP and the Noise handshake on
// channel 0, then streams as data channels.
TEST_F(Interop, OverWebRtcDirect) {
  Served srv = ServeWith("go", {"-listen", "/ip4/127.0.0.1/udp/0/webrtc-direct", "-identified"});
  ASSERT_FALSE(srv.addr.empty()) << srv.proc->Stderr();
  ASSERT_NE(srv.addr.find("/webrtc-direct/certhash/"), std::string::npos) << srv.addr;

  // A 4 MiB echo: go-libp2p's reader takes our large frames, ours joins its
  // prefixes and bodies sent apart.
  auto echo = Client("cpp", {"-mode", "echo-client", "-bytes", "4194304", "-connect", srv.addr});
  EXPECT_EQ(echo.status, 0) << echo.err;
  EXPECT_EQ(echo.Line("ECHO "), "ECHO OK 4194304");
  EXPECT_EQ(echo.Line("CONNECTED "), "CONNECTED " + srv.id);
  auto ident = Fields(echo.Line("IDENTIFY "));
  ASSERT_EQ(ident.size(), 3u) << echo.Line("IDENTIFY ");
  EXPECT_EQ(ident[1], Agent("go"));
  auto ours = Fields(echo.Line("READY "));
  ASSERT_GE(ours.size(), 2u);
  auto theirs = srv.proc->WaitForLine("IDENTIFIED " + ours[1], 30s);
  ASSERT_TRUE(theirs) << srv.proc->Stderr();
  auto f = Fields(*theirs);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[2], Agent("cpp"));

  // Several pings on one connection: each a data channel opened and closed.
  auto ping = Client("cpp", {"-mode", "ping-client", "-count", "3", "-connect", srv.addr});
  EXPECT_EQ(ping.status, 0) << ping.err;
  int pongs = 0;
  for (const auto& l : ping.lines) pongs += l.rfind("PING OK ", 0) == 0;
  EXPECT_EQ(pongs, 3);

  auto bench = Client("cpp", {"-mode", "bench-client", "-streams", "16", "-bytes", "1048576", "-upload", "262144",
                              "-connect", srv.addr});
  EXPECT_EQ(bench.status, 0) << bench.err;
  auto b = Fields(bench.Line("BENCH "));
  ASSERT_GE(b.size(), 2u) << bench.Line("BENCH ");
  EXPECT_EQ(b[1], std::to_string(16ull * (1048576 + 262144)));

  // Another certificate hash than the server's: refused after DTLS.
  const auto at = srv.addr.find("/certhash/") + std::string("/certhash/").size();
  const auto end = srv.addr.find('/', at);
  const std::string altered = srv.addr.substr(0, at) + "uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw" +
                              srv.addr.substr(end);
  auto bad_hash = Client("cpp", {"-mode", "echo-client", "-bytes", "1024", "-timeout", "20s", "-connect", altered});
  EXPECT_EQ(bad_hash.status, 1) << bad_hash.err;
  EXPECT_NE(bad_hash.Line("CONNECT FAILED ").find("certificate hash"), std::string::npos)
      << bad_hash.Line("CONNECT FAILED ");

  const std::string other = "12D3KooWKAhVNgcysjtAYj3q5FBayZJ1qBp6G1LXNvCvS9HacJhr";
  auto wrong = Client("cpp", {"-mode", "echo-client", "-bytes", "1024", "-timeout", "20s", "-connect",
                              Replace(srv.addr, srv.id, other)});
  EXPECT_EQ(wrong.status, 1) << wrong.err;
  EXPECT_NE(wrong.Line("CONNECT FAILED ").find("peer id mismatch"), std::string::npos)
      << wrong.Line("CONNECT FAILED ");
  srv.proc->Stop();
}

// Our peer dials go-libp2p over WebTransport, on IPv4 and IPv6 loopback:
// identify both ways, pings, a 4 MiB echo and 16 parallel streams; a
// certificate hash that is not the server's fails in the TLS handshake, and
// a wrong peer ID fails the dial.
TEST_F(Interop, OverWebTransport) {
  for (const char* listen : {"/ip4/127.0.0.1/udp/0/quic-v1/webtransport", "/ip6/::1/udp/0/quic-v1/webtransport"}) {
    SCOPED_TRACE(listen);
    Served srv = ServeWith("go", {"-listen", listen, "-identified"});
    ASSERT_FALSE(srv.addr.empty()) << srv.proc->Stderr();
    ASSERT_NE(srv.addr.find("/webtransport/certhash/"), std::string::npos) << srv.addr;

    auto echo = Client("cpp", {"-mode", "echo-client", "-bytes", "4194304", "-connect", srv.addr});
    EXPECT_EQ(echo.status, 0) << echo.err;
    EXPECT_EQ(echo.Line("ECHO "), "ECHO OK 4194304");
    EXPECT_EQ(echo.Line("CONNECTED "), "CONNECTED " + srv.id);
    auto ident = Fields(echo.Line("IDENTIFY "));
    ASSERT_EQ(ident.size(), 3u) << echo.Line("IDENTIFY ");
    EXPECT_EQ(ident[1], Agent("go"));
    auto ours = Fields(echo.Line("READY "));
    ASSERT_GE(ours.size(), 2u);
    auto theirs = srv.proc->WaitForLine("IDENTIFIED " + ours[1], 30s);
    ASSERT_TRUE(theirs) << srv.proc->Stderr();
    auto f = Fields(*theirs);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[2], Agent("cpp"));
    EXPECT_NE(f[3].find("/webtransport"), std::string::npos) << f[3];

    auto ping = Client("cpp", {"-mode", "ping-client", "-count", "3", "-connect", srv.addr});
    EXPECT_EQ(ping.status, 0) << ping.err;
    int pongs = 0;
    for (const auto& l : ping.lines) pongs += l.rfind("PING OK ", 0) == 0;
    EXPECT_EQ(pongs, 3);

    auto bench = Client("cpp", {"-mode", "bench-client", "-streams", "16", "-bytes", "1048576", "-upload", "262144",
                                "-connect", srv.addr});
    EXPECT_EQ(bench.status, 0) << bench.err;
    auto b = Fields(bench.Line("BENCH "));
    ASSERT_GE(b.size(), 2u) << bench.Line("BENCH ");
    EXPECT_EQ(b[1], std::to_string(16ull * (1048576 + 262144)));

    const auto at = srv.addr.find("/certhash/") + std::string("/certhash/").size();
    const auto end = srv.addr.find('/', at);
    const std::string altered = srv.addr.substr(0, at) + "uEiAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw" +
                                srv.addr.substr(end);
    auto bad_hash = Client("cpp", {"-mode", "echo-client", "-bytes", "1024", "-timeout", "20s", "-connect", altered});
    EXPECT_EQ(bad_hash.status, 1) << bad_hash.err;
    EXPECT_NE(bad_hash.Line("CONNECT FAILED ").find("certificate hash"), std::string::npos)
        << bad_hash.Line("CONNECT FAILED ");

    const std::string other = "12D3KooWKAhVNgcysjtAYj3q5FBayZJ1qBp6G1LXNvCvS9HacJhr";
    auto wrong = Client("cpp", {"-mode", "echo-client", "-bytes", "1024", "-timeout", "20s", "-connect",
                                Replace(srv.addr, srv.id, other)});
    EXPECT_EQ(wrong.status, 1) << wrong.err;
    EXPECT_NE(wrong.Line("CONNECT FAILED ").find("peer id mismatch"), std::string::npos)
        << wrong.Line("CONNECT FAILED ");
    srv.proc->Stop();
  }
}

}  // namespace
}  // namespace emberlane
