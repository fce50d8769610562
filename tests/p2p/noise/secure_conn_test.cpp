// Noise sessions over TCP loopback on a two-thread io_context: bulk data
// both ways at once with every byte checked (also one Noise session inside
// another, as relayed circuits run), the upgrade sequence of a connection,
// the expected peer ID, peers that send garbage, truncated or tampered
// frames, and the memory an idle session keeps.
#include <malloc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/asio.h"
#include "p2p/loopback.h"
#include "p2p/multistream/async.h"
#include "p2p/noise/frame.h"
#include "p2p/noise/secure_conn.h"
#include "p2p/transport/tcp.h"

namespace emberlane::p2p::noise {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// mallinfo2 only sees the main arena: keep every thread on it so the idle
// memory figure covers the io_context threads too.
const int kSingleArena = mallopt(M_ARENA_MAX, 1);

using testutil::LoopbackRuntime;

// Secures a (initiator) and b (responder) with the given identities; the
// sessions are closed if the test hangs.
std::pair<Result<SecureSession>, Result<SecureSession>> Secure(LoopbackRuntime& rt, net::ConnPtr a, net::ConnPtr b,
                                                               const crypto::PrivateKey& ka,
                                                               const crypto::PrivateKey& kb,
                                                               std::optional<PeerId> expected) {
  auto [ra, rb] = rt.Run([&]() -> awaitable<std::tuple<Result<SecureSession>, Result<SecureSession>>> {
    auto outbound = [&]() -> awaitable<Result<SecureSession>> {
      auto r = co_await SecureOutbound(a, ka, expected);
      if (!r) a->Close();  // what a caller does; the responder must see it
      co_return r;
    };
    co_return co_await (outbound() && SecureInbound(b, kb));
  }());
  if (ra) rt.Track(ra->conn);
  if (rb) rt.Track(rb->conn);
  return {std::move(ra), std::move(rb)};
}

crypto::PrivateKey Identity(uint8_t seed) {
  auto k = crypto::PrivateKey::Ed25519FromSeed(Bytes(32, seed));
  EXPECT_TRUE(k.has_value());
  return k.value_or(crypto::PrivateKey{});
}

PeerId IdOf(const crypto::PrivateKey& k) { return PeerId::FromPublicKey(k.GetPublic()).value_or(PeerId{}); }

// The bytes of a test stream: position i of stream s holds
// Pattern()[(i + s * 7919) % size]. The odd period never lines up with
// frame or read boundaries.
const Bytes& Pattern() {
  static const Bytes p = [] {
    Bytes b(1000003);
    std::mt19937 rng(42);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return p;
}

void FillPattern(std::span<uint8_t> out, uint64_t pos, int stream) {
  const Bytes& p = Pattern();
  size_t at = (pos + static_cast<uint64_t>(stream) * 7919) % p.size();
  for (size_t done = 0; done < out.size();) {
    size_t n = std::min(out.size() - done, p.size() - at);
    std::memcpy(out.data() + done, p.data() + at, n);
    done += n;
    at = 0;
  }
}

// Writes total bytes of stream in writes of varied sizes, then ends the
// direction.
awaitable<Result<void>> SendPattern(net::ConnPtr c, uint64_t total, int stream) {
  static constexpr size_t kSizes[] = {1, 100, kMaxPlaintextLen, kMaxPlaintextLen + 1, 200000, 1 << 20};
  Bytes chunk(1 << 20);
  uint64_t sent = 0;
  for (size_t i = 0; sent < total; ++i) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kSizes[i % std::size(kSizes)], total - sent));
    FillPattern(std::span<uint8_t>(chunk).first(n), sent, stream);
    if (auto w = co_await c->Write(ByteSpan(chunk.data(), n)); !w) co_return Fail(w.error().Wrap("write"));
    sent += n;
  }
  co_return co_await c->CloseWrite();
}

// Reads stream until end of stream in reads of varied sizes, every third
// one a ReadView (a view into the session's own block while data streams
// in), checking every byte; returns the count.
awaitable<Result<uint64_t>> ReceivePattern(net::ConnPtr c, int stream) {
  static constexpr size_t kSizes[] = {1, 13, 1500, kMaxPlaintextLen, 65536, 262144, 1 << 20};
  Bytes buf(1 << 20), want(1 << 20);
  uint64_t got = 0;
  for (size_t i = 0;; ++i) {
    std::span<uint8_t> scratch = std::span<uint8_t>(buf).first(kSizes[i % std::size(kSizes)]);
    Result<ByteSpan> view;
    if (i % 3 == 2) {
      view = co_await c->ReadView(scratch);
    } else {
      auto n = co_await c->ReadSome(scratch);
      if (n) view = ByteSpan(scratch.data(), *n);
      else view = Fail(n.error());
    }
    if (!view) {
      if (view.error().is(ErrorKind::kEndOfStream)) co_return got;
      co_return Fail(view.error().Wrap("read after " + std::to_string(got) + " bytes"));
    }
    const size_t n = view->size();
    if (n == 0) co_return Fail("empty read");
    FillPattern(std::span<uint8_t>(want).first(n), got, stream);
    if (std::memcmp(view->data(), want.data(), n) != 0) {
      co_return Fail("wrong data within " + std::to_string(n) + " bytes from offset " + std::to_string(got));
    }
    got += n;
  }
}

// Bulk data both ways at once through depth nested Noise sessions over one
// TCP connection; both sides end their direction and the other reads all of
// it, then end of stream.
class TransferTest : public ::testing::TestWithParam<int> {};

TEST_P(TransferTest, BothWaysAtOnce) {
  const int depth = GetParam();
  const uint64_t total = depth == 1 ? 64ull << 20 : 16ull << 20;
  LoopbackRuntime rt;
  auto [a, b] = rt.TcpPair();
  for (int level = 0; level < depth; ++level) {
    auto ka = Identity(static_cast<uint8_t>(2 * level + 1));
    auto kb = Identity(static_cast<uint8_t>(2 * level + 2));
    auto [sa, sb] = Secure(rt, a, b, ka, kb, IdOf(kb));
    ASSERT_TRUE(sa.has_value()) << sa.error().message();
    ASSERT_TRUE(sb.has_value()) << sb.error().message();
    EXPECT_EQ(sa->remote, IdOf(kb));
    EXPECT_EQ(sb->remote, IdOf(ka));
    EXPECT_EQ(sb->remote_key, ka.GetPublic());
    a = sa->conn;
    b = sb->conn;
  }
  auto start = std::chrono::steady_clock::now();
  auto [ab, ba, a_sent, b_sent] =
      rt.Run([&]() -> awaitable<std::tuple<Result<uint64_t>, Result<uint64_t>, Result<void>, Result<void>>> {
        co_return co_await (ReceivePattern(b, 1) && ReceivePattern(a, 2) && SendPattern(a, total, 1) &&
                            SendPattern(b, total, 2));
      }(), 120s);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(a_sent.has_value()) << a_sent.error().message();
  ASSERT_TRUE(b_sent.has_value()) << b_sent.error().message();
  ASSERT_TRUE(ab.has_value()) << ab.error().message();
  ASSERT_TRUE(ba.has_value()) << ba.error().message();
  EXPECT_EQ(*ab, total);
  EXPECT_EQ(*ba, total);
  // Everything was consumed, so no session keeps a buffer.
  EXPECT_EQ(BuffersInUse(), 0u);
  std::printf("noise depth %d: %llu MiB each way in %.2f s, %.0f MiB/s per direction\n", depth,
              static_cast<unsigned long long>(total >> 20), secs, static_cast<double>(total >> 20) / secs);
}

INSTANTIATE_TEST_SUITE_P(Depth, TransferTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "Depth" + std::to_string(info.param); });

// What a new connection goes through: multistream picks "/noise", Noise
// secures it, multistream picks the muxer inside the secure channel, and
// bytes the dialer sends right behind its proposal reach the listener.
// A reader that keeps the blocks ReadShared names (as a muxer queueing
// payload by reference does) may use the bytes long after later reads: the
// session never writes over plaintext it handed out while someone holds its
// block, also where a used-up block would be reused from the front. Every
// view is checked when it is let go, some dozens of frames later.
TEST(SecureConnTest, SharedViewsOutliveLaterReads) {
  constexpr uint64_t kTotal = 32ull << 20;
  constexpr size_t kHeld = 40;
  LoopbackRuntime rt;
  auto [a, b] = rt.TcpPair();
  auto [sa, sb] = Secure(rt, a, b, Identity(1), Identity(2), std::nullopt);
  ASSERT_TRUE(sa.has_value()) << sa.error().message();
  ASSERT_TRUE(sb.has_value()) << sb.error().message();
  net::ConnPtr reader = sb->conn;
  auto [got, sent] = rt.Run([&]() -> awaitable<std::tuple<Result<uint64_t>, Result<void>>> {
    auto receive = [&]() -> awaitable<Result<uint64_t>> {
      struct Held {
        net::SharedView view;
        uint64_t at;
      };
      std::deque<Held> held;
      Bytes scratch(64 * 1024), want(64 * 1024);
      uint64_t pos = 0;
      size_t shared = 0;
      auto check = [&](ByteSpan data, uint64_t at) {
        FillPattern(std::span<uint8_t>(want).first(data.size()), at, 1);
        return std::memcmp(data.data(), want.data(), data.size()) == 0;
      };
      std::string fault;
      for (;;) {
        auto v = co_await reader->ReadShared(scratch);
        if (!v) {
          if (!v.error().is(ErrorKind::kEndOfStream)) fault = v.error().message();
          break;
        }
        const uint64_t at = pos;
        pos += v->data.size();
        if (v->data.empty() || !check(v->data, at)) {
          fault = "wrong data at " + std::to_string(at);
          break;
        }
        // A view into scratch is only good until the next read.
        if (!v->block) continue;
        ++shared;
        held.push_back(Held{std::move(*v), at});
        if (held.size() > kHeld) {
          if (!check(held.front().view.data, held.front().at)) {
            fault = "held view at " + std::to_string(held.front().at) + " overwritten";
            break;
          }
          held.pop_front();
        }
      }
      for (const auto& h : held) {
        if (fault.empty() && !check(h.view.data, h.at)) fault = "held view at " + std::to_string(h.at) + " overwritten";
      }
      if (fault.empty() && shared < 100) fault = "only " + std::to_string(shared) + " views in shared blocks";
      if (!fault.empty()) {
        reader->Close();  // so that the sender stops too
        co_return Fail(fault);
      }
      co_return pos;
    };
    co_return co_await (receive() && SendPattern(sa->conn, kTotal, 1));
  }(), 120s);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, kTotal);
  EXPECT_EQ(BuffersInUse(), 0u);
}

TEST(SecureConnTest, UpgradeSequence) {
  LoopbackRuntime rt;
  auto [a, b] = rt.TcpPair();
  auto ka = Identity(1), kb = Identity(2);
  const std::vector<std::string> security = {"/noise"};
  const std::vector<std::string> muxers = {"/yamux/1.0.0"};
  auto accepts = [](std::vector<std::string> ids) {
    return [ids](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  };
  auto dialer = [&]() -> awaitable<Result<std::string>> {
    auto sec = co_await multistream::SelectOutbound(a, security);
    if (!sec) co_return Fail(sec.error());
    auto session = co_await SecureOutbound(sec->conn, ka, IdOf(kb));
    if (!session) co_return Fail(session.error());
    auto mux = co_await multistream::SelectOutbound(session->conn, muxers);
    if (!mux) co_return Fail(mux.error());
    if (auto w = co_await mux->conn->Write(AsBytes("first frame")); !w) co_return Fail(w.error());
    co_return sec->protocol + " " + mux->protocol + " " + session->remote.ToString();
  };
  auto listener = [&]() -> awaitable<Result<std::string>> {
    auto sec = co_await multistream::SelectInbound(b, accepts(security));
    if (!sec) co_return Fail(sec.error());
    auto session = co_await SecureInbound(sec->conn, kb);
    if (!session) co_return Fail(session.error());
    auto mux = co_await multistream::SelectInbound(session->conn, accepts(muxers));
    if (!mux) co_return Fail(mux.error());
    std::string got(11, '\0');
    auto r = co_await net::ReadFull(*mux->conn, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), 11));
    if (!r) co_return Fail(r.error());
    co_return sec->protocol + " " + mux->protocol + " " + session->remote.ToString() + " " + got;
  };
  auto [d, l] = rt.Run([&]() -> awaitable<std::tuple<Result<std::string>, Result<std::string>>> {
    co_return co_await (dialer() && listener());
  }());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(*d, "/noise /yamux/1.0.0 " + IdOf(kb).ToString());
  EXPECT_EQ(*l, "/noise /yamux/1.0.0 " + IdOf(ka).ToString() + " first frame");
}

// A responder with another identity is refused before ours is revealed,
// and the responder, whose initiator closed, fails instead of waiting.
TEST(SecureConnTest, WrongExpectedPeerRefused) {
  LoopbackRuntime rt;
  auto [a, b] = rt.TcpPair();
  auto [sa, sb] = Secure(rt, a, b, Identity(1), Identity(2), IdOf(Identity(3)));
  ASSERT_FALSE(sa.has_value());
  EXPECT_TRUE(sa.error().is(ErrorKind::kRefused)) << sa.error().message();
  EXPECT_EQ(sa.error().message().rfind("noise: ", 0), 0u) << sa.error().message();
  ASSERT_FALSE(sb.has_value());
}

// A peer that is not speaking Noise: it writes script, then ends its
// direction. The handshake fails with a "noise:" error, never hangs.
TEST(SecureConnTest, HandshakeAgainstBadPeer) {
  auto frame = [](Bytes body, std::optional<size_t> claimed = std::nullopt) {
    Bytes out(2);
    PutFrameHeader(std::span<uint8_t, 2>(out.data(), 2), claimed.value_or(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  Bytes random(65535);
  std::mt19937 rng(7);
  for (auto& x : random) x = static_cast<uint8_t>(rng());
  auto first = [&](size_t n) { return Bytes(random.begin(), random.begin() + static_cast<ptrdiff_t>(n)); };
  struct Case {
    std::string name;
    Bytes script;
  };
  const std::vector<Case> cases = {
      {"closes at once", {}},
      {"half a length header", {0x00}},
      {"text protocol", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'}},
      {"frame cut short", frame(first(10), 200)},
      {"empty frame", frame({})},
      {"short frame", frame(first(10))},
      {"random message", frame(first(200))},
      {"largest frame of random bytes", frame(random)},
  };
  LoopbackRuntime rt;
  for (bool inbound : {true, false}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(inbound ? "inbound, " : "outbound, ") + tc.name);
      auto [ours, peer] = rt.TcpPair();
      auto key = Identity(1);
      auto [res, _] = rt.Run([&]() -> awaitable<std::tuple<Result<SecureSession>, Result<void>>> {
        auto script = [&]() -> awaitable<Result<void>> {
          if (auto w = co_await peer->Write(tc.script); !w) co_return w;
          co_return co_await peer->CloseWrite();
        };
        if (inbound) co_return co_await (SecureInbound(ours, key) && script());
        co_return co_await (SecureOutbound(ours, key, std::nullopt) && script());
      }());
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message().rfind("noise: ", 0), 0u) << res.error().message();
    }
  }
}

// A Conn that lets the test rewrite what one side writes.
class TamperConn final : public net::Conn {
 public:
  explicit TamperConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  std::function<Bytes(ByteSpan)> tamper;

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override { return inner_->ReadSome(buf); }
  awaitable<Result<void>> Write(ByteSpan data) override {
    if (!tamper) co_return co_await inner_->Write(data);
    Bytes out = tamper(data);
    co_return co_await inner_->Write(out);
  }
  awaitable<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }

 private:
  net::ConnPtr inner_;
};

// One side's frames are altered on the wire after the handshake: the other
// side reads what was intact, then a kInvalid error, and keeps failing.
TEST(SecureConnTest, TamperedTransportFrames) {
  const std::string msg = "attack at dawn";
  struct Case {
    std::string name;
    std::function<Bytes(ByteSpan)> tamper;  // applied to the one frame sent
    std::string want_data;                   // what the reader gets first
    bool want_error;                         // else a clean end of stream
  };
  auto copy = [](ByteSpan f) { return Bytes(f.begin(), f.end()); };
  const std::vector<Case> cases = {
      {"intact", copy, msg, false},
      {"flipped ciphertext bit",
       [&](ByteSpan f) {
         Bytes b = copy(f);
         b[kFrameHeaderLen + 3] ^= 0x10;
         return b;
       },
       "", true},
      {"flipped tag bit",
       [&](ByteSpan f) {
         Bytes b = copy(f);
         b.back() ^= 0x01;
         return b;
       },
       "", true},
      {"truncated frame", [&](ByteSpan f) { return copy(f.first(f.size() / 2)); }, "", true},
      {"length beyond the data",
       [&](ByteSpan f) {
         Bytes b = copy(f);
         PutFrameHeader(std::span<uint8_t, 2>(b.data(), 2), f.size() + 100);
         return b;
       },
       "", true},
      {"shorter than a tag",
       [&](ByteSpan f) {
         Bytes b = {0x00, 0x05, 1, 2, 3, 4, 5};
         return b;
       },
       "", true},
      {"replayed frame",
       [&](ByteSpan f) {
         Bytes b = copy(f);
         b.insert(b.end(), f.begin(), f.end());
         return b;
       },
       msg, true},
      {"frame from another session",  // right length, unrelated bytes
       [&](ByteSpan f) {
         Bytes b = copy(f);
         std::fill(b.begin() + kFrameHeaderLen, b.end(), 0x5a);
         return b;
       },
       "", true},
  };
  LoopbackRuntime rt;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [a, b] = rt.TcpPair();
    auto tamper = std::make_shared<TamperConn>(a);
    auto [sa, sb] = Secure(rt, tamper, b, Identity(1), Identity(2), std::nullopt);
    ASSERT_TRUE(sa.has_value()) << sa.error().message();
    ASSERT_TRUE(sb.has_value()) << sb.error().message();
    tamper->tamper = tc.tamper;
    auto [data, err, again] = rt.Run([&]() -> awaitable<std::tuple<std::string, Error, Error>> {
      co_await sa->conn->Write(AsBytes(msg));
      co_await sa->conn->CloseWrite();
      std::string data;
      Bytes buf(4096);
      for (;;) {
        auto n = co_await sb->conn->ReadSome(buf);
        if (!n) {
          auto again = co_await sb->conn->ReadSome(buf);
          co_return std::tuple{data, n.error(), again ? Error("read again succeeded") : again.error()};
        }
        data.append(AsString(ByteSpan(buf.data(), *n)));
      }
    }());
    EXPECT_EQ(data, tc.want_data);
    if (!tc.want_error) {
      EXPECT_TRUE(err.is(ErrorKind::kEndOfStream)) << err.message();
      continue;
    }
    EXPECT_TRUE(err.is(ErrorKind::kInvalid)) << err.message();
    EXPECT_EQ(err.message().rfind("noise: ", 0), 0u) << err.message();
    EXPECT_EQ(again.message(), err.message());
    EXPECT_FALSE(sb->conn->holds_read_buffer());
  }
}

// The cost of an idle session, with a read pending on it as a muxer keeps
// one: it must hold no buffer. The figures are printed, not asserted.
TEST(SecureConnTest, IdleSessionMemory) {
  constexpr int kPairs = 2000;
  const double n = 2.0 * kPairs;
  LoopbackRuntime rt;
  auto ka = Identity(1), kb = Identity(2);
  std::atomic<int> ended{0};
  auto pending_read = [&](net::ConnPtr c) {
    asio::co_spawn(rt.executor(), [c, &ended]() -> awaitable<void> {
      uint8_t buf[12];
      co_await c->ReadSome(buf);
      ++ended;
    }, asio::detached);
  };
  auto settle = [] {
    std::this_thread::sleep_for(300ms);
    malloc_trim(0);
    return mallinfo2().uordblks;
  };

  // Plain TCP conns with a pending read, for comparison.
  auto m0 = settle();
  std::vector<net::ConnPtr> plain;
  for (int i = 0; i < kPairs; ++i) {
    auto [a, b] = rt.TcpPair();
    plain.push_back(a);
    plain.push_back(b);
  }
  auto m1 = settle();
  for (auto& c : plain) pending_read(c);
  auto m2 = settle();

  std::vector<std::pair<net::ConnPtr, net::ConnPtr>> tcp;
  for (int i = 0; i < kPairs; ++i) tcp.push_back(rt.TcpPair());
  auto m3 = settle();
  std::vector<net::ConnPtr> secure;
  auto secured = rt.Run([&]() -> awaitable<Result<void>> {
    for (auto& [a, b] : tcp) {
      auto [sa, sb] = co_await (SecureOutbound(a, ka, std::nullopt) && SecureInbound(b, kb));
      if (!sa || !sb) co_return Fail("handshake failed");
      secure.push_back(std::move(sa->conn));
      secure.push_back(std::move(sb->conn));
    }
    co_return Result<void>{};
  }(), 120s);
  ASSERT_TRUE(secured.has_value());
  auto m4 = settle();
  for (auto& c : secure) pending_read(c);
  auto m5 = settle();

  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(BuffersInUse(), 0u);
  std::printf(
      "bytes per conn: TcpConn %.0f, pending read on it %.0f; SecureConn over it %.0f (two cipher contexts "
      "included), pending read through both %.0f\n",
      static_cast<double>(m1 - m0) / n, static_cast<double>(m2 - m1) / n, static_cast<double>(m4 - m3) / n,
      static_cast<double>(m5 - m4) / n);

  for (auto& c : plain) c->Close();
  for (auto& c : secure) c->Close();
  const int total = static_cast<int>(plain.size() + secure.size());
  for (int i = 0; i < 500 && ended.load() < total; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), total);
  rt.Forget();
}

}  // namespace
}  // namespace emberlane::p2p::noise
