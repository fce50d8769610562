// cpp-peer: our libp2p host behind the same command line as the go-peer and
// js-peer reference programs (see ../README.md), so interop tests and
// benchmarks can pair any two of them.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/coro.h"
#include "common/flags.h"
#include "common/runtime.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"
#include "p2p/protocols/autonat/service.h"
#include "p2p/protocols/dcutr/holepunch.h"
#include "p2p/protocols/ping/ping.h"
#include "p2p/protocols/relay/reservation.h"
#include "p2p/protocols/relay/server.h"

using namespace emberlane;
using namespace emberlane::p2p;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kEcho = "/echo/1.0.0";
constexpr const char* kBench = "/bench/1.0.0";
// Both the I/O buffer size and the base of the Pattern table; FillPattern and CheckPattern walk in
// steps of at most this size, so the table must grow with it.
constexpr size_t kChunk = 64 * 1024;

// The flush matters because stdout is fully buffered on a pipe: a harness waiting for READY would
// otherwise see nothing while this process keeps running.
void Out(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// With a seed, the private key comes from the SHA-256 of the seed's decimal text, so the same seed
// and type give the same key, and with it the same peer ID, on every run. Without one the key is
// freshly generated.
Result<crypto::PrivateKey> MakeKey(const std::string& type, int64_t seed, bool seeded) {
  crypto::KeyType kt;
  if (type == "ed25519") kt = crypto::KeyType::kEd25519;
  else if (type == "secp256k1") kt = crypto::KeyType::kSecp256k1;
  else if (type == "ecdsa") kt = crypto::KeyType::kECDSA;
  else if (type == "rsa") kt = crypto::KeyType::kRSA;
  else return Fail("unknown key type " + type);
  if (!seeded) return crypto::PrivateKey::Generate(kt);
  std::string text = std::to_string(seed);
  Bytes secret = crypto::Sha256(AsBytes(text));
  if (kt == crypto::KeyType::kEd25519) return crypto::PrivateKey::Ed25519FromSeed(secret);
  if (kt == crypto::KeyType::kRSA) return Fail("rsa keys cannot be seeded here");
  // A digest is not necessarily a valid private scalar for an elliptic curve, since it may be zero
  // or reach the curve order. Hashing it again gives the next candidate while keeping the result a
  // pure function of the seed.
  for (int i = 0; i < 64; ++i) {
    auto k = crypto::PrivateKey::FromRaw(kt, secret);
    if (k) return k;
    secret = crypto::Sha256(secret);
  }
  return Fail("cannot derive a key from the seed");
}

// Byte i of a stream is i mod 251. The pattern is kept once, long enough
// for any chunk at any phase, so filling and checking are memcpy/memcmp.
const std::vector<uint8_t>& Pattern() {
  static const std::vector<uint8_t> p = [] {
    // The start phase is at most 250, so the furthest read ends at 250 + 65536 = 65786, inside the
    // 65787 bytes allocated.
    std::vector<uint8_t> v(kChunk + 251);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
  }();
  return p;
}

// offset is the absolute position in the stream, not in p, so successive calls continue the
// sequence. A second chunk at offset 65536 starts at phase 65536 % 251 = 25.
void FillPattern(uint8_t* p, size_t n, uint64_t offset) {
  while (n > 0) {
    // Capping each step at kChunk keeps the copy inside the table whatever n is; the phase is
    // worked out again for each step.
    size_t len = std::min(n, kChunk);
    std::memcpy(p, Pattern().data() + offset % 251, len);
    p += len;
    n -= len;
    offset += len;
  }
}

// Walks as FillPattern does, so the two agree for any split: the receiver may get pieces of other
// sizes than were sent. After 1000 bytes the next piece is compared from phase 247. An empty piece
// passes.
bool CheckPattern(const uint8_t* p, size_t n, uint64_t offset) {
  while (n > 0) {
    size_t len = std::min(n, kChunk);
    if (std::memcmp(p, Pattern().data() + offset % 251, len) != 0) return false;
    p += len;
    n -= len;
    offset += len;
  }
  return true;
}

// Writes n bytes of the pattern, then half-closes; resets on a write error.
awaitable<void> WritePattern(StreamPtr s, uint64_t n) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t sent = 0;
  while (sent < n) {
    // The last chunk is cut to what remains: 100000 bytes go out as 65536 and then 34464. With n =
    // 0 nothing is written and the stream is only half-closed.
    size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, n - sent));
    FillPattern(buf.data(), len, sent);
    if (!co_await s->Write(ByteSpan(buf.data(), len))) {
      s->Close();
      co_return;
    }
    sent += len;
  }
  // Only the sending side ends here, because the caller may still be reading the same stream; the
  // far end needs this end-of-stream to finish its read loop.
  co_await s->CloseWrite();
}

// Holds one chunk at a time and does not read on until it is written back. A client therefore has
// to read while it writes, or flow control can stall both ends; RunEcho runs its writer as a
// separate coroutine for this.
awaitable<void> ServeEcho(StreamPtr s) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      // A clean end from the client is answered with our own half-close, which is what lets
      // ReadPattern on the other side stop and compare its count. Other read errors drop the
      // stream.
      if (n.error().is(ErrorKind::kEndOfStream)) co_await s->CloseWrite();
      else s->Close();
      co_return;
    }
    auto w = co_await s->Write(ByteSpan(buf.data(), *n));
    if (!w) {
      s->Close();
      co_return;
    }
  }
}

// The request is an 8-byte count of bytes to download, followed by upload data of any length. The
// reply is that many pattern bytes.
awaitable<void> ServeBench(StreamPtr s) {
  uint8_t hdr[8];
  if (!co_await net::ReadFull(*s, hdr)) {
    s->Close();
    co_return;
  }
  uint64_t n = 0;
  // Big-endian: the bytes 0 0 0 0 0 16 0 0 give 16 << 16 = 1048576. RunBenchStream writes the same
  // layout.
  for (uint8_t b : hdr) n = n << 8 | b;
  // Requests above 1 TiB are refused before any data is sent; exactly 2^40 still passes.
  if (n > (uint64_t{1} << 40)) {
    s->Close();
    co_return;
  }
  // Discard the upload while sending.
  auto ex = co_await asio::this_coro::executor;
  // The stream is a parameter rather than a capture because the lambda object is a temporary:
  // parameters are copied into the coroutine frame, while captures would die with the lambda at
  // the end of this statement. Without the drain, a large upload would fill the receive window and
  // block the client's writer.
  asio::co_spawn(ex, [](StreamPtr s) -> awaitable<void> {
    std::vector<uint8_t> sink(kChunk);
    for (;;) {
      auto r = co_await s->ReadSome(sink);
      if (!r) co_return;
    }
  }(s), asio::detached);
  co_await WritePattern(s, n);
}

// Sorting makes the output independent of the order the peer listed its protocols in. The "-" for
// an empty list keeps a field in its place for readers that split the line on spaces.
std::string Join(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out.empty() ? "-" : out;
}

// Reads the stream to its end, checking every byte against the pattern, and
// expects exactly `want` bytes; the stream is closed afterwards.
awaitable<Result<uint64_t>> ReadPattern(StreamPtr st, uint64_t want, const char* what) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t got = 0;
  for (;;) {
    auto v = co_await st->ReadView(buf);
    if (!v) {
      if (v.error().is(ErrorKind::kEndOfStream)) break;
      st->Close();
      co_return Fail(v.error());
    }
    // got is still the position of this piece's first byte, so it must be advanced only after the
    // check.
    if (!CheckPattern(v->data(), v->size(), got)) {
      st->Close();
      co_return Fail(std::string(what) + " data mismatch");
    }
    got += v->size();
  }
  st->Close();
  // Catches both a stream that ended early and one that went on too long: extra bytes that
  // continue the pattern pass CheckPattern and show only in the count.
  if (got != want) co_return Fail(std::string(what) + " returned " + std::to_string(got) + " bytes");
  co_return got;
}

awaitable<Result<uint64_t>> RunEcho(std::shared_ptr<Host> h, PeerId peer, uint64_t bytes) {
  NewStreamOptions opts;
  opts.allow_limited = true;  // the connection -connect opened may be relayed
  auto s = co_await h->NewStream(peer, std::string(kEcho), opts);
  if (!s) co_return Fail(s.error());
  StreamPtr st = *s;
  auto ex = co_await asio::this_coro::executor;
  // The writer runs detached and its result is not collected; success is decided by ReadPattern
  // alone, which has to get every byte back.
  asio::co_spawn(ex, WritePattern(st, bytes), asio::detached);
  auto got = co_await ReadPattern(st, bytes, "echo");
  if (!got) co_return Fail(got.error());
  co_return *got;
}

// The returned figure is the bytes checked on the way down plus the requested upload size, e.g.
// 2097152 + 1048576 = 3145728.
awaitable<Result<uint64_t>> RunBenchStream(std::shared_ptr<Host> h, PeerId peer, uint64_t down, uint64_t up) {
  NewStreamOptions opts;
  opts.allow_limited = true;
  auto s = co_await h->NewStream(peer, std::string(kBench), opts);
  if (!s) co_return Fail(s.error());
  StreamPtr st = *s;
  uint8_t hdr[8];
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
  for (int i = 0; i < 8; ++i) hdr[i] = static_cast<uint8_t>(down >> (56 - 8 * i));
  // The header has to be written before the upload coroutine starts, or pattern bytes could be
  // taken for the count.
  if (auto w = co_await st->Write(ByteSpan(hdr, 8)); !w) co_return Fail(w.error());
  // Both directions run on the stream's connection strand, as a data path
  // should (see DataExecutor).
  auto ex = DataExecutor(*st).value_or(co_await asio::this_coro::executor);
  asio::co_spawn(ex, WritePattern(st, up), asio::detached);
  // ep is set when the coroutine ended by an exception instead of returning a result, so it is
  // checked before got is used.
  auto [ep, got] = co_await RunOn(ex, ReadPattern(st, down, "bench"));
  if (ep) co_return Fail("bench: cancelled");
  if (!got) co_return Fail(got.error());
  co_return *got + up;
}

// One standard ping, reported as "PING OK <ms>" or "PING FAILED <error>".
awaitable<Result<void>> PingOnce(std::shared_ptr<Host> h, PeerId peer) {
  auto r = co_await ping::Ping(h, peer);
  if (!r) {
    Out("PING FAILED " + r.error().message());
    co_return Fail(r.error());
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "PING OK %.3f", std::chrono::duration<double, std::milli>(*r).count());
  Out(buf);
  co_return Result<void>{};
}

// Global because a signal handler must be a plain function, so its lambda cannot capture anything.
std::atomic<bool> g_stop{false};

}  // namespace

// Exit status 2 means bad arguments, 1 a failed start or client run, and 0 success.
int main(int argc, char** argv) {
  FlagSet fs("cpp-peer");
  auto* listen = fs.String("listen", "/ip4/127.0.0.1/tcp/0", "listen addresses (comma list)");
  auto* key_type = fs.String("key-type", "ed25519", "identity key type");
  auto* seed = fs.Int("seed", -1, "derive the key from this integer");
  auto* connect = fs.String("connect", "", "address to dial");
  auto* mode = fs.String("mode", "serve", "serve, bench-server, echo-client, ping-client, bench-client");
  auto* bytes = fs.Int("bytes", 1 << 20, "bytes to echo or download per stream");
  auto* upload = fs.Int("upload", 0, "bench-client: bytes each stream uploads");
  auto* streams = fs.Int("streams", 1, "bench-client: parallel streams");
  auto* count = fs.Int("count", 1, "ping-client: pings");
  auto* timeout = fs.Duration("timeout", std::chrono::seconds(60), "deadline of a client run");
  auto* threads = fs.Int("threads", 0, "runtime threads (0: one per core)");
  auto* relay_server = fs.Bool("relay-server", false, "run a circuit relay v2 service");
  auto* relay_unlimited = fs.Bool("relay-unlimited", false, "with -relay-server: no per-circuit data or time limit");
  auto* reserve = fs.String("reserve", "", "reserve a slot on this relay and print the circuit address");
  auto* relay_client = fs.Bool("relay-client", false, "reserve a slot on the -connect peer");
  auto* holepunch = fs.Bool("holepunch", false, "enable DCUtR and the AutoNAT service; print ROUTE lines");
  fs.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));

  // Any negative seed, including the default -1, asks for a random key; 0 is a usable seed.
  auto key = MakeKey(*key_type, *seed, *seed >= 0);
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message().c_str());
    return 2;
  }
  HostConfig cfg;
  cfg.identity = *key;
  cfg.agent_version = "cpp-peer/1.0";
  std::stringstream ls(*listen);
  // An empty -listen yields no items at all, so no listen address is configured.
  for (std::string item; std::getline(ls, item, ',');) {
    auto a = Multiaddr::Parse(item);
    if (!a) {
      std::fprintf(stderr, "bad -listen: %s\n", a.error().message().c_str());
      return 2;
    }
    cfg.listen_addrs.push_back(*a);
  }
  Runtime rt(static_cast<unsigned>(*threads));
  cfg.conn_executors = rt.executors();
  auto host = Host::Create(rt.executor(), cfg);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().message().c_str());
    return 1;
  }
  auto h = *host;
  // Handlers are registered in client modes too, and before READY is printed, so a peer that dials
  // on seeing that line finds them in place.
  h->SetStreamHandler(kEcho, ServeEcho);
  h->SetStreamHandler(kBench, ServeBench);
  std::shared_ptr<relay::Server> relay_srv;
  if (*relay_server) {
    relay::ServerConfig rcfg;
    if (*relay_unlimited) {
      rcfg.limits.circuit_data = 0;
      rcfg.limits.circuit_duration = std::chrono::seconds(0);
    }
    relay_srv = relay::Server::Attach(h, rcfg);
  }
  std::string ready = "READY " + h->ID().ToString();
  // Each address carries the peer ID because -connect and -reserve reject addresses without one; a
  // printed address can be passed on as it is.
  for (const auto& a : h->Addrs()) ready += " " + a.ToString() + "/p2p/" + h->ID().ToString();
  Out(ready);

  // The relay client is always on (STOP and circuit dials); -reserve and
  // -relay-client add a static relay.
  std::string reserve_on = *reserve;
  // When both flags are given, -relay-client wins and the -reserve address is ignored.
  if (*relay_client) reserve_on = *connect;
  relay::RelayClientConfig ccfg;
  auto reserved_line = [self = h->ID()](const relay::ReservationInfo& r) {
    std::string line = "RESERVED";
    for (const auto& a : r.circuit_addrs) line += " " + a.ToString() + "/p2p/" + self.ToString();
    Out(line);
  };
  if (!reserve_on.empty()) {
    auto ra = Multiaddr::Parse(reserve_on);
    if (!ra || !ra->GetPeerId()) {
      std::fprintf(stderr, "bad relay address %s\n", reserve_on.c_str());
      return 2;
    }
    PeerInfo relay{*ra->GetPeerId(), {*ra}};
    // Blocks the main thread until the relay answers, so in client modes the RESERVED line comes
    // before the dial to the peer, and a refused reservation ends the process.
    auto first = RunBlocking<relay::ReservationInfo>(rt.executor(), relay::Reserve(h, relay));
    if (!first) {
      Out("RESERVE FAILED " + first.error().message());
      std::fflush(stdout);
      std::_Exit(1);
    }
    reserved_line(*first);
    ccfg.static_relays.push_back(relay);
    // The manager renews; a new reservation after the relay was lost is
    // printed again (its first one repeats the reservation above).
    auto printed_first = std::make_shared<std::atomic<bool>>(false);
    ccfg.on_reserved = [reserved_line, printed_first](const relay::ReservationInfo& r) {
      // exchange returns the old value: false on the first call, which prints nothing, and true
      // from then on. The flag sits behind a shared_ptr so that copies of this callback share one
      // state.
      if (printed_first->exchange(true)) reserved_line(r);
    };
  }
  auto relay_cli = relay::RelayClient::Enable(h, ccfg);

  std::shared_ptr<dcutr::HolePuncher> puncher;
  std::shared_ptr<autonat::Service> autonat_svc;
  if (*holepunch) {
    // "ROUTE relay|direct <peer>" for every new connection, so a test can
    // watch a relayed connection become direct.
    h->AddConnectionListener([](const std::shared_ptr<Connection>& c) {
      ConnInfo i = c->info();
      Out(std::string("ROUTE ") + (dcutr::Relayed(i) ? "relay " : "direct ") + i.remote_peer.ToString());
    });
    puncher = dcutr::HolePuncher::Start(h);
    puncher->OnResult([](const PeerId& p, const Result<void>& r) {
      // Only failures are printed here; a success shows up as a "ROUTE direct" line from the
      // listener above.
      if (!r) Out("HOLEPUNCH FAILED " + p.ToString() + " " + r.error().message());
    });
    autonat::ServiceConfig acfg;
    acfg.allow_private = true;  // test networks use private ranges
    auto svc = autonat::Service::Start(h, acfg);
    if (svc) autonat_svc = *svc;
    else std::fprintf(stderr, "autonat: %s\n", svc.error().message().c_str());
  }

  if (*mode == "serve" || *mode == "bench-server") {
    // The handler does no more than set the flag, as very little is allowed inside a signal
    // handler. The loop below polls it, so shutdown starts within about 100 ms.
    signal(SIGINT, [](int) { g_stop = true; });
    signal(SIGTERM, [](int) { g_stop = true; });
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The host is closed while the runtime is still running, since its work is carried out on
    // those threads.
    h->Close();
    rt.Stop();
    // _Exit does not flush stdio buffers, so this has to come first.
    std::fflush(stdout);
    std::_Exit(0);
  }

  if (connect->empty()) {
    std::fprintf(stderr, "-connect is required in client modes\n");
    return 2;
  }
  auto target = Multiaddr::Parse(*connect);
  if (!target || !target->GetPeerId()) {
    std::fprintf(stderr, "bad -connect address\n");
    return 2;
  }
  PeerId peer = *target->GetPeerId();
  // Fixed before connecting, so time spent on the dial and the transfer counts against the
  // hole-punch wait at the end of the run.
  auto deadline = Clock::now() + *timeout;

  // Capturing by reference works here because main stays blocked in RunBlocking until the
  // coroutine finishes, and the lambda itself is a named local that outlives it.
  auto run = [&]() -> awaitable<Result<void>> {
    PeerInfo pi{peer, {*target}};
    ConnectOptions copts;
    copts.timeout = *timeout;
    auto c = co_await h->Connect(pi, copts);
    if (!c) {
      Out("CONNECT FAILED " + c.error().message());
      co_return Fail(c.error());
    }
    Out("CONNECTED " + peer.ToString());
    // Wait briefly for identify to report the peer's agent and protocols.
    for (int i = 0; i < 50 && h->peerstore().AgentVersion(peer).empty(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(use_nothrow);
    }
    std::string agent = h->peerstore().AgentVersion(peer);
    // Spaces would split the agent into several fields; with them replaced, IDENTIFY always has
    // three: the word, the agent and the protocol list.
    std::replace(agent.begin(), agent.end(), ' ', '_');
    Out("IDENTIFY " + (agent.empty() ? std::string("-") : agent) + " " + Join(h->peerstore().Protocols(peer)));
    if (*mode == "echo-client") {
      auto r = co_await RunEcho(h, peer, static_cast<uint64_t>(*bytes));
      if (!r) {
        Out("ECHO FAILED " + r.error().message());
        co_return Fail(r.error());
      }
      Out("ECHO OK " + std::to_string(*r));
    } else if (*mode == "ping-client") {
      for (int64_t i = 0; i < *count; ++i) {
        // Pings run one after another and the first failure ends the run.
        if (auto r = co_await PingOnce(h, peer); !r) co_return r;
      }
    } else if (*mode == "bench-client") {
      auto start = Clock::now();
      // State shared by the parallel streams, which may finish on different runtime threads: hence
      // the atomics, and mu around the string. If several streams fail, the last one to store its
      // message wins.
      struct Shared {
        std::atomic<int> left;
        std::atomic<uint64_t> total{0};
        std::string error;
        std::mutex mu;
      };
      auto shared = std::make_shared<Shared>();
      // Set before the first spawn, because a stream may finish while later ones are still being
      // started.
      shared->left = static_cast<int>(*streams);
      auto ex = co_await asio::this_coro::executor;
      AsyncEvent done(ex);
      for (int64_t i = 0; i < *streams; ++i) {
        asio::co_spawn(h->executor(), [](std::shared_ptr<Host> h, PeerId peer, uint64_t down, uint64_t up,
                                         std::shared_ptr<Shared> sh, AsyncEvent* done) -> awaitable<void> {
          auto r = co_await RunBenchStream(h, peer, down, up);
          if (r) sh->total += *r;
          else {
            std::lock_guard<std::mutex> lock(sh->mu);
            sh->error = r.error().message();
          }
          // Comes after total or error is updated, so once left reaches zero all results are in.
          // The atomic decrement lets exactly one stream see zero and wake the waiter.
          if (--sh->left == 0) done->Set();
        }(h, peer, static_cast<uint64_t>(*bytes), static_cast<uint64_t>(*upload), shared, &done), asio::detached);
      }
      co_await done.Wait();
      // Read without the lock, which is possible only because every stream has finished by now.
      // One failed stream fails the whole run, and no figures are printed.
      if (!shared->error.empty()) {
        Out("BENCH FAILED " + shared->error);
        co_return Fail(shared->error);
      }
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      char buf[128];
      // Total bytes, seconds and decimal megabytes per second, both directions added together:
      // 100663296 bytes in 2 seconds prints 50.3. The time includes opening the streams.
      std::snprintf(buf, sizeof buf, "BENCH %llu %.3f %.1f", static_cast<unsigned long long>(shared->total.load()),
                    secs, shared->total.load() / secs / 1e6);
      Out(buf);
    } else {
      co_return Fail("unknown mode " + *mode);
    }
    if (*holepunch) {
      // Succeed only once the connection to the peer is direct; ping over it.
      bool direct = false;
      while (!direct && Clock::now() < deadline) {
        // One direct connection is enough; relayed ones to the same peer may still be open beside
        // it.
        for (const auto& c : h->ConnsToPeer(peer)) direct |= !dcutr::Relayed(c);
        if (direct) break;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await t.async_wait(use_nothrow);
      }
      if (!direct) {
        Out("HOLEPUNCH FAILED no direct connection to " + peer.ToString());
        co_return Fail("no direct connection");
      }
      if (auto r = co_await PingOnce(h, peer); !r) co_return r;
    }
    co_return Result<void>{};
  };
  auto r = RunBlocking<void>(rt.executor(), run());
  std::fflush(stdout);
  // Leaves without running destructors, so the host, relay client and runtime threads are not torn
  // down one by one; output has been flushed just before.
  std::_Exit(r ? 0 : 1);
}
