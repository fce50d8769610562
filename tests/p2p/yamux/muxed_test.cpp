// yamux over TCP loopback: two MuxedConns (or one against a scripted raw
// peer) on an io_context run by two threads. Bulk transfers are checked byte
// by byte against a position-dependent pattern, so a lost, repeated or
// reordered chunk shows.
#include "p2p/yamux/muxed.h"

#include <malloc.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/tasks.h"
#include "p2p/loopback.h"
#include "p2p/net/conn.h"
#include "p2p/transport/tcp.h"
#include "support/wait.h"

namespace emberlane::p2p::yamux {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using StreamPtr = std::shared_ptr<MuxedStream>;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// The pattern repeats every kPeriod bytes (a prime, so no chunk or frame size
// lines up with it) and differs per seed.
constexpr size_t kPeriod = 1000003;
constexpr size_t kMaxChunk = 512 * 1024;

const uint8_t* PatternAt(uint64_t seed, uint64_t pos) {
  static const Bytes table = [] {
    Bytes t(kPeriod + kMaxChunk);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      t[i] = static_cast<uint8_t>(x);
    }
    std::copy(t.begin(), t.begin() + kMaxChunk, t.begin() + kPeriod);
    return t;
  }();
  return table.data() + (pos + seed * 7919) % kPeriod;
}
uint8_t Pattern(uint64_t seed, uint64_t pos) { return *PatternAt(seed, pos); }

// Writes n pattern bytes in chunks of `chunk` (at most kMaxChunk).
awaitable<Result<void>> WritePattern(net::Conn& c, uint64_t seed, uint64_t n, size_t chunk = 256 * 1024) {
  Bytes buf(chunk);
  for (uint64_t pos = 0; pos < n;) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(chunk, n - pos));
    std::memcpy(buf.data(), PatternAt(seed, pos), len);
    auto r = co_await c.Write(ByteSpan(buf.data(), len));
    if (!r) co_return r;
    pos += len;
  }
  co_return Result<void>{};
}

// Reads to end of stream checking every byte; returns the byte count.
awaitable<Result<uint64_t>> ReadPattern(net::Conn& c, uint64_t seed) {
  Bytes buf(64 * 1024);
  uint64_t pos = 0;
  for (;;) {
    auto n = co_await c.ReadSome(buf);
    if (!n) {
      if (n.error().is(ErrorKind::kEndOfStream)) co_return pos;
      co_return Fail(n.error());
    }
    if (std::memcmp(buf.data(), PatternAt(seed, pos), *n) != 0) {
      for (size_t i = 0;; ++i) {
        if (buf[i] != Pattern(seed, pos + i)) co_return Fail("mismatch at byte " + std::to_string(pos + i));
      }
    }
    pos += *n;
  }
}

awaitable<Result<std::string>> ReadAll(net::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await c.ReadSome(buf);
    if (!n) {
      if (n.error().is(ErrorKind::kEndOfStream)) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The sink protocol of the transfer tests: the opener writes the pattern of
// its stream id and half-closes; the acceptor checks it, answers with the
// byte count (8 bytes) and half-closes.
awaitable<void> Sink(StreamPtr s) {
  auto got = co_await ReadPattern(*s, s->id());
  EXPECT_TRUE(got.has_value()) << got.error().message();
  const uint64_t n = got.value_or(0);
  uint8_t answer[8];
  std::memcpy(answer, &n, 8);
  auto w = co_await s->Write(answer);
  EXPECT_TRUE(w.has_value()) << w.error().message();
  auto c = co_await s->CloseWrite();
  EXPECT_TRUE(c.has_value()) << c.error().message();
}

awaitable<Result<void>> SendToSink(MuxedConn& conn, uint64_t n) {
  auto s = co_await conn.OpenStream();
  if (!s) co_return Fail(s.error());
  auto& st = **s;
  auto w = co_await WritePattern(st, st.id(), n);
  if (!w) co_return w;
  auto c = co_await st.CloseWrite();
  if (!c) co_return c;
  uint8_t answer[8];
  auto r = co_await net::ReadFull(st, answer);
  if (!r) co_return r;
  uint64_t got;
  std::memcpy(&got, answer, 8);
  if (got != n) co_return Fail("sink counted " + std::to_string(got) + " of " + std::to_string(n));
  uint8_t more[1];
  auto eof = co_await st.ReadSome(more);
  if (eof || !eof.error().is(ErrorKind::kEndOfStream)) co_return Fail("no end of stream after the answer");
  co_return Result<void>{};
}

// Streams accepted by a handler that only queues them.
class StreamQueue {
 public:
  void Push(StreamPtr s) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(s));
    cv_.notify_all();
  }
  StreamPtr Pop() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return !q_.empty(); })) return nullptr;
    auto s = std::move(q_.front());
    q_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StreamPtr> q_;
};

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  return testing::WaitUntil(pred, limit);
}

awaitable<Result<void>> WriteText(StreamPtr s, std::string text) { co_return co_await s->Write(AsBytes(text)); }
awaitable<Result<size_t>> ReadOnce(StreamPtr s, size_t max = 4096) {
  Bytes buf(max);
  co_return co_await s->ReadSome(buf);
}
awaitable<Result<void>> CloseWriteOf(StreamPtr s) { co_return co_await s->CloseWrite(); }
awaitable<Result<std::string>> ReadAllOf(StreamPtr s) { co_return co_await ReadAll(*s); }
awaitable<Result<void>> WriteBytes(StreamPtr s, uint64_t n) { co_return co_await WritePattern(*s, 0, n); }

class MuxedTest : public ::testing::Test, protected testutil::LoopbackRuntime {
 protected:
  using LoopbackRuntime::Run;  // not ::testing::Test's

  MuxedTest() : LoopbackRuntime(60s) {
    OnHang([this] {
      for (auto& c : {client_, server_}) {
        if (c) c->Close();
      }
    });
  }
  ~MuxedTest() override {
    for (auto& c : {client_, server_}) {
      if (c) c->Close();
    }
    for (auto& c : {client_, server_}) {
      if (c) Eventually([&] { return c->closed(); });
    }
    client_.reset();
    server_.reset();
    EXPECT_TRUE(loops_.Close("muxed test", 5s));
  }

  // Runs on the client's strand (the direct path of stream operations).
  template <class T>
  T OnClient(awaitable<T> a) {
    return Run(std::move(a), client_->strand());
  }
  template <class T>
  T OnServer(awaitable<T> a) {
    return Run(std::move(a), server_->strand());
  }

  // Returns once what was already queued on both strands has run: an
  // operation spawned before is started and waiting, a frame already read is
  // handled.
  void Settle() {
    auto nop = []() -> awaitable<bool> { co_return true; };
    if (client_) OnClient(nop());
    if (server_) OnServer(nop());
  }

  // A round trip on a fresh stream: the frames either end sent before it
  // have reached the other end and been handled.
  void RoundTrip() {
    auto [c, s] = OpenPair();
    ASSERT_TRUE(c && s);
    ASSERT_TRUE(OnClient(WriteText(c, "ping")).has_value());
    ASSERT_TRUE(OnClient(CloseWriteOf(c)).has_value());
    ASSERT_EQ(OnServer(ReadAllOf(s)).value_or("?"), "ping");
    ASSERT_TRUE(OnServer(WriteText(s, "pong")).has_value());
    ASSERT_TRUE(OnServer(CloseWriteOf(s)).has_value());
    ASSERT_EQ(OnClient(ReadAllOf(c)).value_or("?"), "pong");
  }

  // Connects client_ and server_. Inbound streams of the server go to
  // on_stream (a coroutine on the server's strand, as the host runs them) or,
  // without one, to accepted_.
  void Connect(MuxedConfig cfg = {}, std::function<awaitable<void>(StreamPtr)> on_stream = nullptr) {
    auto [a, b] = TcpSockets();
    client_ = MuxedConn::Create(executor(), std::make_shared<net::TcpConn>(std::move(a)), Role::kClient, cfg);
    server_ = MuxedConn::Create(executor(), std::make_shared<net::TcpConn>(std::move(b)), Role::kServer, cfg);
    auto strand = server_->strand();
    server_->SetInboundHandler([this, strand, on_stream](StreamPtr s) {
      if (on_stream) {
        asio::co_spawn(strand, on_stream(std::move(s)), asio::detached);
      } else {
        accepted_.Push(std::move(s));
      }
    });
    client_->Start(&loops_);
    server_->Start(&loops_);
  }

  // A stream opened by the client and its server end.
  std::pair<StreamPtr, StreamPtr> OpenPair() {
    auto c = OnClient(client_->OpenStream());
    EXPECT_TRUE(c.has_value());
    auto s = accepted_.Pop();
    EXPECT_TRUE(s != nullptr);
    return {c.value_or(nullptr), s};
  }

  TaskGroup loops_;  // the connections' loops
  std::shared_ptr<MuxedConn> client_, server_;
  StreamQueue accepted_;
};

TEST_F(MuxedTest, OneStreamCarries64MiBIntact) {
  Connect({}, Sink);
  constexpr uint64_t kSize = 64 * kMiB;
  const auto start = SteadyClock::now();
  auto r = OnClient(SendToSink(*client_, kSize));
  const auto elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::cout << "one stream: 64 MiB in " << elapsed * 1e3 << " ms = " << kSize / elapsed / 1e6 << " MB/s\n";
  // The keep-alive measured a round trip at start.
  EXPECT_TRUE(Eventually([&] { return client_->Rtt() > 0ns && server_->Rtt() > 0ns; }));
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
}

TEST_F(MuxedTest, ParallelStreamsCarryTheirOwnBytes) {
  Connect({}, Sink);
  constexpr int kStreams = 32;
  std::vector<std::future<Result<void>>> done;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kStreams; ++i) done.push_back(Spawn(SendToSink(*client_, 2 * kMiB), client_->strand()));
  for (auto& f : done) {
    auto r = Wait(std::move(f));
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  const auto elapsed = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::cout << kStreams << " streams: " << kStreams * 2 << " MiB in " << elapsed * 1e3 << " ms\n";
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
}

TEST_F(MuxedTest, HalfCloseEachWay) {
  Connect();
  for (bool client_first : {true, false}) {
    SCOPED_TRACE(client_first ? "client closes first" : "server closes first");
    auto [c, s] = OpenPair();
    ASSERT_TRUE(c && s);
    auto first = client_first ? c : s;
    auto second = client_first ? s : c;
    auto on = [&](const StreamPtr& x) -> asio::any_io_executor {
      return x == c ? asio::any_io_executor(client_->strand()) : asio::any_io_executor(server_->strand());
    };

    ASSERT_TRUE(Run(WriteText(first, "hello"), on(first)).has_value());
    ASSERT_TRUE(Run(CloseWriteOf(first), on(first)).has_value());
    auto late = Run(WriteText(first, "late"), on(first));
    ASSERT_FALSE(late.has_value());
    EXPECT_TRUE(late.error().is(ErrorKind::kInvalid)) << late.error().message();

    EXPECT_EQ(Run(ReadAllOf(second), on(second)).value_or("?"), "hello");
    auto again = Run(ReadOnce(second), on(second));  // end of stream stays
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(ErrorKind::kEndOfStream));

    // The other direction still works, and closes the same way.
    ASSERT_TRUE(Run(WriteText(second, "world"), on(second)).has_value());
    ASSERT_TRUE(Run(CloseWriteOf(second), on(second)).has_value());
    EXPECT_EQ(Run(ReadAllOf(first), on(first)).value_or("?"), "world");
    EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
  }
}

// A responder that writes its answer, half-closes and lets go of the stream
// (as identify does by dropping it, as ping does by closing it) must not
// reset it: a reset can reach the peer in the same read as the answer and
// make it drop the answer. The peer reads the answer and then closes its
// own side. Data the peer sends after that is refused.
TEST_F(MuxedTest, LettingGoOfAStreamAfterCloseWriteLetsThePeerFinish) {
  Connect();
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "dropped");
    auto let_go = [close](StreamPtr& s) {
      if (close) s->Close();
      s.reset();
    };
    {
      auto [c, s] = OpenPair();
      ASSERT_TRUE(c && s);
      ASSERT_TRUE(OnServer(WriteText(s, "answer")).has_value());
      ASSERT_TRUE(OnServer(CloseWriteOf(s)).has_value());
      let_go(s);
      RoundTrip();  // a reset sent on letting go would have arrived by now
      EXPECT_EQ(OnClient(ReadAllOf(c)).value_or("?"), "answer");
      ASSERT_TRUE(OnClient(CloseWriteOf(c)).has_value());
      EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
    }
    {
      auto [c, s] = OpenPair();
      ASSERT_TRUE(c && s);
      ASSERT_TRUE(OnServer(CloseWriteOf(s)).has_value());
      let_go(s);
      RoundTrip();
      ASSERT_TRUE(OnClient(WriteText(c, "too late")).has_value());
      // The client never half-closed, so only a reset can end the stream on both sides.
      EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
    }
  }
}

// The victim's operation is pending (a read with nothing to read, or a write
// with no send window left) when the other end resets the stream.
TEST_F(MuxedTest, ResetReachesPendingOperationOfPeer) {
  Connect();
  struct Case {
    const char* name;
    bool client_resets;
    bool victim_writes;
  };
  for (const Case& tc : {Case{"client resets, server reading", true, false},
                         Case{"client resets, server writing", true, true},
                         Case{"server resets, client reading", false, false},
                         Case{"server resets, client writing", false, true}}) {
    SCOPED_TRACE(tc.name);
    auto [c, s] = OpenPair();
    ASSERT_TRUE(c && s);
    auto resetter = tc.client_resets ? c : s;
    auto victim = tc.client_resets ? s : c;
    auto victim_ex = tc.client_resets ? server_->strand() : client_->strand();

    std::future<Result<void>> op;
    if (tc.victim_writes) {
      op = Spawn(WriteBytes(victim, 2 * kMiB), victim_ex);  // more than the window
    } else {
      op = Spawn(
          [](StreamPtr v) -> awaitable<Result<void>> {
            auto r = co_await ReadOnce(v);
            if (r) co_return Fail("read returned data");
            co_return Fail(r.error());
          }(victim),
          victim_ex);
    }
    Settle();  // the op waits now
    resetter->Close();
    auto r = Wait(std::move(op));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::kReset)) << r.error().message();

    // The resetter's own end is closed, and the victim's fails on.
    auto own = Run(ReadOnce(resetter), tc.client_resets ? client_->strand() : server_->strand());
    ASSERT_FALSE(own.has_value());
    EXPECT_TRUE(own.error().is(ErrorKind::kCancelled)) << own.error().message();
    auto later = Run(WriteText(victim, "x"), victim_ex);
    ASSERT_FALSE(later.has_value());
    EXPECT_TRUE(later.error().is(ErrorKind::kReset));
    EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == 0 && server_->NumStreams() == 0; }));
  }
}

TEST_F(MuxedTest, StalledReaderStopsWriterAtTheWindow) {
  Connect();
  auto [c, s] = OpenPair();
  ASSERT_TRUE(c && s);
  constexpr uint64_t kTotal = 4 * kMiB;
  constexpr size_t kChunk = 16 * 1024;
  std::atomic<uint64_t> written{0};
  auto writer = Spawn(
      [](StreamPtr st, std::atomic<uint64_t>& progress) -> awaitable<Result<void>> {
        Bytes buf(kChunk);
        for (uint64_t pos = 0; pos < kTotal; pos += kChunk) {
          std::memcpy(buf.data(), PatternAt(st->id(), pos), kChunk);
          auto r = co_await st->Write(buf);
          if (!r) co_return r;
          progress += kChunk;
        }
        co_return co_await st->CloseWrite();
      }(c, written),
      client_->strand());

  // Nobody reads: the writer fills the initial window and stops there.
  EXPECT_TRUE(Eventually([&] { return written.load() >= kInitialWindow; }));
  // Both loops have run well past the point where the writer could have
  // gone on; it has not.
  RoundTrip();
  EXPECT_EQ(written.load(), kInitialWindow);
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout);

  // Reading resumes: everything arrives intact and the writer finishes.
  auto got = OnServer([](StreamPtr st) -> awaitable<Result<uint64_t>> {
    co_return co_await ReadPattern(*st, st->id());
  }(s));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, kTotal);
  auto w = Wait(std::move(writer));
  EXPECT_TRUE(w.has_value()) << w.error().message();
}

TEST_F(MuxedTest, DeadlineFailsWaitingOperationAndCanBeMoved) {
  Connect();
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write without window" : "read on a silent stream");
    auto [c, s] = OpenPair();
    ASSERT_TRUE(c && s);
    if (write) {
      // Use up the send window so that the next write must wait.
      ASSERT_TRUE(OnClient(WriteBytes(c, kInitialWindow)).has_value());
    }
    const auto start = SteadyClock::now();
    c->SetDeadline(start + 100ms);
    auto r = write ? OnClient(WriteText(c, "more")) : OnClient([](StreamPtr st) -> awaitable<Result<void>> {
      auto n = co_await ReadOnce(st);
      if (n) co_return Result<void>{};
      co_return Fail(n.error());
    }(c));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::kTimeout));
    EXPECT_EQ(r.error().message(), "i/o deadline reached");
    EXPECT_GE(SteadyClock::now() - start, 100ms);

    // With the deadline moved away, the stream carries on.
    c->SetDeadline(std::nullopt);
    if (write) {
      auto drained = OnServer([](StreamPtr st) -> awaitable<Result<void>> {
        Bytes buf(64 * 1024);
        for (uint64_t got = 0; got < kInitialWindow;) {
          auto n = co_await st->ReadSome(buf);
          if (!n) co_return Fail(n.error());
          got += *n;
        }
        co_return Result<void>{};
      }(s));
      ASSERT_TRUE(drained.has_value());
      EXPECT_TRUE(OnClient(WriteText(c, "more")).has_value());
      EXPECT_EQ(OnServer(ReadOnce(s)).value_or(0), 4u);
    } else {
      ASSERT_TRUE(OnServer(WriteText(s, "late data")).has_value());
      EXPECT_EQ(OnClient(ReadOnce(c)).value_or(0), 9u);
    }
    c->Close();
    s->Close();
  }
}

// Every stream has a read pending at both ends, or a write stalled for want
// of window at both ends, when the client closes the connection.
TEST_F(MuxedTest, ClosingTheConnectionFailsEveryPendingOperation) {
  auto stalls_writing = [](uint32_t id) { return (id / 2) % 2 == 0; };
  std::atomic<int> server_ends_failed{0};
  Connect({}, [&](StreamPtr s) -> awaitable<void> {
    Result<void> r;
    if (stalls_writing(s->id())) {
      r = co_await WriteBytes(s, 2 * kMiB);
    } else {
      auto n = co_await ReadOnce(s);
      if (!n) r = Fail(n.error());
    }
    if (!r && r.error().is(ErrorKind::kCancelled)) ++server_ends_failed;
  });
  std::atomic<int> client_closed{0}, server_closed{0};
  Error client_cause;
  client_->OnClosed([&](const Error& e) {
    client_cause = e;
    ++client_closed;
  });
  server_->OnClosed([&](const Error&) { ++server_closed; });

  constexpr int kStreams = 6;
  std::vector<StreamPtr> streams;
  std::vector<std::future<Result<void>>> ops;
  for (int i = 0; i < kStreams; ++i) {
    auto st = OnClient(client_->OpenStream());
    ASSERT_TRUE(st.has_value());
    streams.push_back(*st);
    if (stalls_writing((*st)->id())) {
      ops.push_back(Spawn(WriteBytes(*st, 2 * kMiB), client_->strand()));
    } else {
      ops.push_back(Spawn(
          [](StreamPtr v) -> awaitable<Result<void>> {
            auto r = co_await ReadOnce(v);
            if (r) co_return Fail("read returned data");
            co_return Fail(r.error());
          }(*st),
          client_->strand()));
    }
  }
  // Every server end has its read pending and every op here waits.
  ASSERT_TRUE(Eventually([&] { return server_->NumStreams() == static_cast<size_t>(kStreams); }));
  Settle();
  client_->Close();
  client_->Close();  // idempotent
  for (auto& op : ops) {
    auto r = Wait(std::move(op));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(ErrorKind::kCancelled)) << r.error().message();
  }
  EXPECT_TRUE(client_->closed());
  auto open = OnClient(client_->OpenStream());
  EXPECT_FALSE(open.has_value());
  auto later = OnClient(WriteText(streams[0], "x"));
  EXPECT_FALSE(later.has_value());

  // The peer learns too: its handlers' reads fail and its OnClosed runs.
  EXPECT_TRUE(Eventually([&] { return server_ends_failed.load() == kStreams && server_closed.load() == 1; }));
  EXPECT_TRUE(server_->closed());
  Settle();
  EXPECT_EQ(client_closed.load(), 1);
  EXPECT_EQ(server_closed.load(), 1);
  EXPECT_EQ(client_cause.message(), "yamux: session closed");
  // A callback registered after the fact runs at once.
  std::promise<std::string> late;
  client_->OnClosed([&](const Error& e) { late.set_value(e.message()); });
  EXPECT_EQ(Wait(late.get_future(), 5s), "yamux: session closed");
}

// What the peer sent before the connection closed stays readable and keeps
// its share of the receive budget until it is read or its stream let go.
TEST_F(MuxedTest, ReceiveMemoryOutlivesTheConnectionOnlyForUnreadBytes) {
  auto budget = std::make_shared<MemoryBudget>(64 * kMiB);
  MuxedConfig cfg;
  cfg.session.budget = budget;  // both ends draw from it
  Connect(cfg);
  auto [ca, a] = OpenPair();
  auto [cb, b] = OpenPair();
  ASSERT_TRUE(OnClient(WriteText(ca, std::string(1000, 'a'))));
  ASSERT_TRUE(OnClient(WriteText(cb, std::string(2000, 'b'))));
  // Data of one connection arrives in order: once the last stream's byte is
  // read, the others' are buffered.
  auto [cc, c] = OpenPair();
  ASSERT_TRUE(OnClient(WriteText(cc, "c")));
  ASSERT_EQ(OnServer(ReadOnce(c)).value_or(0), 1u);
  EXPECT_EQ(budget->used(), 3000u);

  server_->Close();
  EXPECT_TRUE(Eventually([&] { return client_->closed(); }));
  EXPECT_EQ(budget->used(), 3000u);
  auto got = OnServer(ReadOnce(a));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, 1000u);
  EXPECT_EQ(budget->used(), 2000u);
  b.reset();
  EXPECT_TRUE(Eventually([&] { return budget->used() == 0; })) << budget->used();
}

// Stream operations from coroutines that do not run on the connection's
// strand: a plain executor of the same io_context, and another io_context.
TEST_F(MuxedTest, StreamOperationsFromOtherExecutors) {
  Connect({}, [](StreamPtr s) -> awaitable<void> {
    // Echo until end of stream.
    Bytes buf(32 * 1024);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      if (!co_await s->Write(ByteSpan(buf.data(), *n))) break;
    }
    co_await s->CloseWrite();
  });
  asio::io_context other;
  auto other_guard = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });

  for (bool same_context : {true, false}) {
    SCOPED_TRACE(same_context ? "plain executor" : "other io_context");
    asio::any_io_executor ex = same_context ? asio::any_io_executor(executor())
                                            : asio::any_io_executor(other.get_executor());
    auto r = Run(
        [](std::shared_ptr<MuxedConn> conn) -> awaitable<Result<void>> {
          auto opened = co_await conn->OpenStream();
          if (!opened) co_return Fail(opened.error());
          StreamPtr s = *opened;

          // A read cancelled by its caller ends with kCancelled and leaves the
          // stream usable.
          asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
          Bytes one(1);
          auto raced = co_await (s->ReadSome(one) || t.async_wait(use_nothrow));
          if (raced.index() != 1) co_return Fail("the read did not lose the race");

          // Echo 1 MiB, writing and reading at once.
          constexpr uint64_t kSize = kMiB;
          auto write_then_close = [](StreamPtr st) -> awaitable<Result<void>> {
            auto r = co_await WritePattern(*st, 7, kSize, 100 * 1000);
            if (!r) co_return r;
            co_return co_await st->CloseWrite();
          };
          auto writer = write_then_close(s);
          auto reader = ReadPattern(*s, 7);
          auto [w, got] = co_await (std::move(writer) && std::move(reader));
          if (!w) co_return w;
          if (!got) co_return Fail(got.error());
          if (*got != kSize) co_return Fail("echoed " + std::to_string(*got));

          s->SetDeadline(SteadyClock::now() - 1s);  // already passed
          auto late = co_await s->ReadSome(one);
          if (late || !late.error().is(ErrorKind::kEndOfStream)) co_return Fail("expected end of stream");
          s->Close();
          auto closed = co_await s->ReadSome(one);
          if (closed || !closed.error().is(ErrorKind::kCancelled)) co_return Fail("expected a closed stream");
          co_return Result<void>{};
        }(client_),
        ex);
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
  other_guard.reset();
  other_thread.join();
}

// A caller on a strand of its own cancels reads just as their data arrives,
// over and over: the cancellation and the completion race on two
// threads, and neither may touch the other's freed state.
TEST_F(MuxedTest, CancellingReadsAsTheyCompleteFromAnotherExecutor) {
  Connect({}, [](StreamPtr s) -> awaitable<void> {
    Bytes buf(64);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      if (!co_await s->Write(ByteSpan(buf.data(), *n))) break;
    }
    co_await s->CloseWrite();
  });
  auto r = Run(
      [](std::shared_ptr<MuxedConn> conn) -> awaitable<Result<void>> {
        auto opened = co_await conn->OpenStream();
        if (!opened) co_return Fail(opened.error());
        StreamPtr s = *opened;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 2000; ++i) {
          const uint8_t sent = static_cast<uint8_t>(i);
          if (auto w = co_await s->Write(ByteSpan(&sent, 1)); !w) co_return w;
          // The echo comes back in some tens of microseconds: give up on it
          // at about that time. A read that loses the race may still have
          // taken its byte, so only failures are checked.
          asio::steady_timer t(ex, std::chrono::microseconds(i % 80));
          Bytes got(8);
          auto raced = co_await (s->ReadSome(got) || t.async_wait(use_nothrow));
          if (raced.index() == 0 && !std::get<0>(raced)) co_return Fail(std::get<0>(raced).error());
        }
        co_return co_await s->CloseWrite();
      }(client_),
      asio::make_strand(context()));
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(MuxedTest, IdleStreamsAreCheap) {
  MuxedConfig cfg;
  cfg.session.max_streams = 4096;
  constexpr int kStreams = 2000;
  std::atomic<int> readers_ended{0};
  // Every server end has a read pending, like an idle proxied connection.
  auto reader = [&](StreamPtr s) -> awaitable<void> {
    co_await ReadOnce(s, 1);
    ++readers_ended;
  };
  Connect(cfg, reader);
  std::vector<StreamPtr> streams;
  streams.reserve(kStreams);
  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  while (streams.size() < kStreams) {
    const size_t batch = std::min<size_t>(200, kStreams - streams.size());
    auto opened = OnClient([](std::shared_ptr<MuxedConn> conn, size_t n) -> awaitable<Result<std::vector<StreamPtr>>> {
      std::vector<StreamPtr> out;
      while (out.size() < n) {
        auto s = co_await conn->OpenStream();
        if (!s) co_return Fail(s.error());
        out.push_back(*s);
      }
      co_return out;
    }(client_, batch));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    streams.insert(streams.end(), opened->begin(), opened->end());
    ASSERT_TRUE(Eventually([&] { return server_->NumStreams() == streams.size(); }));
  }
  // The acknowledgements settle: a marker stream that the server's reader
  // takes a byte from and lets go ends at the client after them.
  auto marker = OnClient(client_->OpenStream());
  ASSERT_TRUE(marker.has_value());
  ASSERT_TRUE(OnClient(WriteText(*marker, "m")).has_value());
  // The reader may have let go already, and the stream be reset.
  (void)OnClient(CloseWriteOf(*marker));
  EXPECT_FALSE(OnClient(ReadOnce(*marker)).has_value());
  marker->reset();
  EXPECT_TRUE(Eventually([&] { return client_->NumStreams() == static_cast<size_t>(kStreams); }));
  const size_t after = mallinfo2().uordblks;
  std::cout << kStreams << " idle streams: about " << (after - before) / kStreams
            << " bytes of heap per stream (both ends, a 1-byte read pending at the server end)\n";

  client_->Close();
  EXPECT_TRUE(Eventually([&] { return readers_ended.load() == kStreams + 1; }));  // and the marker's
}

// A burst of opens larger than the number of streams the peer may leave
// unacknowledged: each waits for its turn, and every one gets its stream.
TEST_F(MuxedTest, ABurstOfOpensBeyondTheAckBacklogAllSucceed) {
  MuxedConfig cfg;
  cfg.session.max_ack_backlog = 4;
  Connect(cfg);
  constexpr int kOpens = 200;
  std::mutex mu;
  std::vector<StreamPtr> opened;
  std::vector<std::string> failures;
  // All spawned before the client's strand can read a single acknowledgement.
  OnClient([](std::shared_ptr<MuxedConn> conn, std::mutex* mu, std::vector<StreamPtr>* opened,
              std::vector<std::string>* failures) -> awaitable<void> {
    for (int i = 0; i < kOpens; ++i) {
      asio::co_spawn(
          conn->strand(),
          [](std::shared_ptr<MuxedConn> c, std::mutex* mu, std::vector<StreamPtr>* opened,
             std::vector<std::string>* failures) -> awaitable<void> {
            auto s = co_await c->OpenStream();
            std::lock_guard lock(*mu);
            if (s) {
              opened->push_back(*s);
            } else {
              failures->push_back(s.error().message());
            }
          }(conn, mu, opened, failures),
          asio::detached);
    }
    co_return;
  }(client_, &mu, &opened, &failures));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return opened.size() + failures.size() == kOpens;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(opened.size(), static_cast<size_t>(kOpens)) << (failures.empty() ? "" : failures.front());
  for (int i = 0; i < kOpens; ++i) EXPECT_TRUE(accepted_.Pop() != nullptr);
}

// An open waiting for acknowledgements that never come ends when its caller
// cancels it, and when the connection closes.
TEST_F(MuxedTest, AnOpenWaitingForAcknowledgementsEndsOnCancelOrClose) {
  auto [a, b] = TcpSockets();  // b never answers
  MuxedConfig cfg;
  cfg.session.max_ack_backlog = 1;
  client_ = MuxedConn::Create(executor(), std::make_shared<net::TcpConn>(std::move(a)), Role::kClient, cfg);
  client_->Start(&loops_);
  auto first = OnClient(client_->OpenStream());
  ASSERT_TRUE(first.has_value());

  auto cancelled = OnClient([](std::shared_ptr<MuxedConn> c) -> awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto r = co_await (c->OpenStream() || t.async_wait(use_nothrow));
    co_return r.index() == 1;
  }(client_));
  EXPECT_TRUE(cancelled) << "the open got a stream the peer never acknowledged room for";

  auto waiting = Spawn(client_->OpenStream(), client_->strand());
  Settle();  // the open waits now
  client_->Close();
  auto r = Wait(std::move(waiting));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::kCancelled)) << r.error().message();
  b.close();
}

// One end is a scripted raw peer that never speaks yamux back.
TEST_F(MuxedTest, UnansweredPingsCloseTheConnection) {
  auto [a, b] = TcpSockets();
  MuxedConfig cfg;
  cfg.keepalive_interval = 50ms;
  cfg.keepalive_timeout = 200ms;
  client_ = MuxedConn::Create(executor(), std::make_shared<net::TcpConn>(std::move(a)), Role::kClient, cfg);
  std::promise<Error> cause;
  client_->OnClosed([&](const Error& e) { cause.set_value(e); });
  const auto start = SteadyClock::now();
  client_->Start(&loops_);
  auto e = Wait(cause.get_future(), 10s);
  EXPECT_TRUE(e.is(ErrorKind::kTimeout)) << e.message();
  EXPECT_GE(SteadyClock::now() - start, 200ms);
  b.close();
}

TEST_F(MuxedTest, ProtocolViolationSendsGoAwayAndCloses) {
  auto [a, b] = TcpSockets();
  client_ = MuxedConn::Create(executor(), std::make_shared<net::TcpConn>(std::move(a)), Role::kClient, {});
  std::promise<Error> cause;
  client_->OnClosed([&](const Error& e) { cause.set_value(e); });
  client_->Start(&loops_);
  net::TcpConn raw(std::move(b));
  // A header with version 1.
  const uint8_t bad[kHeaderSize] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(Run(raw.Write(bad), executor()).has_value());
  auto e = Wait(cause.get_future(), 10s);
  EXPECT_TRUE(e.is(ErrorKind::kInvalid)) << e.message();

  // What the peer receives: the start-up ping, then a GoAway with the
  // protocol error code, then the end of the connection.
  auto bytes = Run(ReadAll(raw), executor());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  std::vector<Header> frames;
  for (ByteSpan in = AsBytes(*bytes); in.size() >= kHeaderSize; in = in.subspan(kHeaderSize)) {
    frames.push_back(DecodeHeader(in).header);
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, FrameType::kGoAway);
  EXPECT_EQ(frames.back().length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
}

}  // namespace
}  // namespace emberlane::p2p::yamux
