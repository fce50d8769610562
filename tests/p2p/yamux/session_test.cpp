#include "p2p/yamux/session.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace emberlane::p2p::yamux {

void PrintTo(const Header& h, std::ostream* os) {
  *os << "{type " << static_cast<int>(h.type) << " flags " << h.flags << " id " << h.stream_id << " length "
      << h.length << "}";
}

namespace {

using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint{} + 1h;
constexpr uint32_t kMiB = 1024 * 1024;

// ---- frame builders ----------------------------------------------------------

Bytes Hdr(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  auto h = EncodeHeader(Header{.type = type, .flags = flags, .stream_id = id, .length = length});
  return Bytes(h.begin(), h.end());
}

Bytes Data(uint16_t flags, uint32_t id, std::string_view payload) {
  Bytes b = Hdr(FrameType::kData, flags, id, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes Filler(uint16_t flags, uint32_t id, uint32_t n) {
  Bytes b = Hdr(FrameType::kData, flags, id, n);
  b.resize(b.size() + n, 'x');
  return b;
}

Bytes Wu(uint16_t flags, uint32_t id, uint32_t delta = 0) {
  return Hdr(FrameType::kWindowUpdate, flags, id, delta);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Splits a session's output into frame headers (payloads skipped).
std::vector<Header> Frames(ByteSpan out) {
  std::vector<Header> frames;
  while (!out.empty()) {
    auto d = DecodeHeader(out);
    EXPECT_EQ(d.status, DecodeStatus::kOk);
    if (d.status != DecodeStatus::kOk) break;
    frames.push_back(d.header);
    size_t skip = kHeaderSize + (d.header.type == FrameType::kData ? d.header.length : 0);
    out = out.subspan(std::min(skip, out.size()));
  }
  return frames;
}

std::vector<Header> TakeFrames(Session& s) {
  Bytes out;
  s.TakeOutput(out);
  return Frames(out);
}

// ---- event log -----------------------------------------------------------------

// An event with its data copied; consecutive data events of one stream are
// merged so that logs do not depend on how the input was split.
struct Rec {
  Rec(EventType t, uint32_t i = 0, uint32_t v = 0, std::string d = {})
      : type(t), id(i), value(v), data(std::move(d)) {}
  EventType type;
  uint32_t id;
  uint32_t value;
  std::string data;
  friend bool operator==(const Rec&, const Rec&) = default;
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{type " << static_cast<int>(r.type) << " id " << r.id << " value " << r.value << " data "
            << r.data.size() << "B}";
}

void Feed(Session& s, ByteSpan in, TimePoint now, std::vector<Rec>& log) {
  while (auto ev = s.Receive(in, now)) {
    if (ev->type == EventType::kData && !log.empty() && log.back().type == EventType::kData &&
        log.back().id == ev->stream_id) {
      log.back().data.append(AsString(ev->data));
      continue;
    }
    log.push_back(Rec{ev->type, ev->stream_id, ev->value, std::string(AsString(ev->data))});
  }
  EXPECT_TRUE(in.empty());
}

std::vector<Rec> FeedAll(Session& s, ByteSpan in, TimePoint now = kT0) {
  std::vector<Rec> log;
  Feed(s, in, now, log);
  return log;
}

// Two sessions wired back to back in memory.
struct Link {
  explicit Link(Config client_config = {}, Config server_config = {})
      : client(Role::kClient, client_config), server(Role::kServer, server_config) {}

  // Moves output both ways until neither side has anything to say.
  void Pump() {
    for (int round = 0; round < 100; ++round) {
      Bytes to_server, to_client;
      client.TakeOutput(to_server);
      server.TakeOutput(to_client);
      if (to_server.empty() && to_client.empty()) return;
      Feed(server, to_server, now, server_log);
      Feed(client, to_client, now, client_log);
    }
    ADD_FAILURE() << "sessions keep talking";
  }

  Session client, server;
  std::vector<Rec> client_log, server_log;
  TimePoint now = kT0;
};

// ---- streams -------------------------------------------------------------------

TEST(YamuxSession, StreamsCarryDataBothWaysAndHalfClose) {
  Link l;
  auto id = l.client.OpenStream(l.now);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  ASSERT_EQ(*l.client.Send(1, AsBytes("hello")), 5u);
  l.Pump();
  EXPECT_EQ(l.server_log, (std::vector<Rec>{{EventType::kInboundStream, 1}, {EventType::kData, 1, 0, "hello"}}));
  EXPECT_EQ(l.server.PendingAccepts(), 1u);
  EXPECT_FALSE(l.client.GetStream(1)->established);

  // The first frame the server sends on the stream acknowledges it.
  ASSERT_TRUE(l.server.Consume(1, 5, l.now));
  EXPECT_EQ(l.server.OutputSize(), 0u);  // far below half the window: no update yet
  auto f = l.server.FrameData(1, 5);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->length, 5u);
  EXPECT_EQ(f->header, EncodeHeader({FrameType::kData, kFlagAck, 1, 5}));
  EXPECT_EQ(l.server.PendingAccepts(), 0u);
  EXPECT_EQ(l.server.SendWindow(1), kInitialWindow - 5);
  Bytes wire = Cat({Bytes(f->header.begin(), f->header.end()), Bytes{'w', 'o', 'r', 'l', 'd'}});
  Feed(l.client, wire, l.now, l.client_log);
  ASSERT_TRUE(l.server.CloseWrite(1));
  ASSERT_TRUE(l.server.CloseWrite(1));  // twice is harmless
  l.Pump();
  EXPECT_EQ(l.client_log,
            (std::vector<Rec>{{EventType::kData, 1, 0, "world"}, {EventType::kRemoteClosed, 1}}));
  EXPECT_TRUE(l.client.GetStream(1)->established);
  EXPECT_TRUE(l.client.GetStream(1)->read_closed);
  EXPECT_FALSE(l.server.Send(1, AsBytes("x")));  // closed for writing

  // The client may still write after the server's FIN; both FINs end the stream.
  l.server_log.clear();
  ASSERT_EQ(*l.client.Send(1, AsBytes("more")), 4u);
  ASSERT_TRUE(l.client.CloseWrite(1));
  EXPECT_EQ(l.client.StreamCount(), 0u);
  l.Pump();
  EXPECT_EQ(l.server_log, (std::vector<Rec>{{EventType::kData, 1, 0, "more"}, {EventType::kRemoteClosed, 1}}));
  EXPECT_EQ(l.server.StreamCount(), 0u);

  // Ids: the client opens odd ones, the server even ones.
  EXPECT_EQ(*l.client.OpenStream(l.now), 3u);
  EXPECT_EQ(*l.server.OpenStream(l.now), 2u);
  EXPECT_EQ(*l.server.OpenStream(l.now), 4u);
}

// The same bytes give the same events however the reads split them.
TEST(YamuxSession, InputSplitAnywhereGivesTheSameEvents) {
  Session probe(Role::kServer);
  const uint32_t opaque = *probe.Ping(kT0);
  const Bytes wire = Cat({
      Wu(kFlagSyn, 1),
      Data(0, 1, "abc"),
      Data(kFlagSyn | kFlagFin, 3, "defg"),
      Wu(0, 1, 100),
      Hdr(FrameType::kPing, kFlagSyn, 0, 77),
      Hdr(FrameType::kPing, kFlagAck, 0, opaque),
      Data(kFlagFin, 1, "h"),
      Wu(kFlagRst, 3),
      Hdr(FrameType::kGoAway, 0, 0, 0),
  });
  const std::vector<Rec> want = {
      {EventType::kInboundStream, 1},
      {EventType::kData, 1, 0, "abc"},
      {EventType::kInboundStream, 3},
      {EventType::kData, 3, 0, "defg"},
      {EventType::kRemoteClosed, 3},
      {EventType::kWindowOpened, 1, kInitialWindow + 100},
      {EventType::kPong, 0, opaque},
      {EventType::kData, 1, 0, "h"},
      {EventType::kRemoteClosed, 1},
      {EventType::kReset, 3},
      {EventType::kGoAway, 0, 0},
  };
  auto run = [&](std::vector<size_t> cuts) {
    Session s(Role::kServer);
    (void)s.Ping(kT0);
    std::vector<Rec> log;
    size_t at = 0;
    cuts.push_back(wire.size());
    for (size_t cut : cuts) {
      Feed(s, ByteSpan(wire).subspan(at, cut - at), kT0 + 5ms, log);
      at = cut;
    }
    EXPECT_EQ(log, want);
    auto out = TakeFrames(s);
    ASSERT_EQ(out.size(), 2u);  // the ping, then our answer to the peer's
    EXPECT_EQ(out[1], (Header{FrameType::kPing, kFlagAck, 0, 77}));
  };
  run({});
  for (size_t cut = 0; cut <= wire.size(); ++cut) run({cut});
  std::vector<size_t> every_byte;
  for (size_t i = 1; i < wire.size(); ++i) every_byte.push_back(i);
  run(every_byte);
}

TEST(YamuxSession, SenderStopsAtThePeerWindowAndResumesOnUpdate) {
  Link l;
  ASSERT_TRUE(l.client.OpenStream(l.now));
  const Bytes big(kMiB, 'z');
  EXPECT_EQ(*l.client.Send(1, big), kInitialWindow);
  EXPECT_EQ(*l.client.Send(1, big), 0u);
  EXPECT_EQ(l.client.FrameData(1, 10)->length, 0u);
  l.Pump();
  ASSERT_EQ(l.server_log.size(), 2u);
  EXPECT_EQ(l.server_log[1].data.size(), kInitialWindow);
  auto info = l.server.GetStream(1);
  EXPECT_EQ(info->recv_window, 0u);
  EXPECT_EQ(info->unconsumed, kInitialWindow);

  // Nothing is re-opened until half the window has been read.
  EXPECT_FALSE(l.server.Consume(1, kInitialWindow + 1, l.now));
  ASSERT_TRUE(l.server.Consume(1, kInitialWindow / 2 - 1, l.now));
  EXPECT_EQ(l.server.OutputSize(), 0u);
  ASSERT_TRUE(l.server.Consume(1, 1, l.now));
  // The update goes with a ping: the window tuning wants the round trip
  // under load.
  EXPECT_EQ(TakeFrames(l.server), (std::vector<Header>{{FrameType::kWindowUpdate, kFlagAck, 1, kInitialWindow / 2},
                                                       {FrameType::kPing, kFlagSyn, 0, 1}}));
  Feed(l.client, Wu(kFlagAck, 1, kInitialWindow / 2), l.now, l.client_log);
  EXPECT_EQ(l.client_log, (std::vector<Rec>{{EventType::kWindowOpened, 1, kInitialWindow / 2}}));
  EXPECT_EQ(*l.client.Send(1, big), kInitialWindow / 2);
}

// The receiver doubles its window when it re-opens it within two round trips
// of the previous update, up to the configured maximum.
TEST(YamuxSession, ReceiveWindowAutoTuning) {
  struct Case {
    const char* name;
    bool measure_rtt;
    std::chrono::milliseconds read_delay;  // between a batch arriving and being read
    std::vector<uint32_t> want_max;        // the server's window after each round
  } cases[] = {
      {"reader keeps up", true, 1ms, {512 * 1024, kMiB, kMiB, kMiB}},
      {"slow reader", true, 50ms, {kInitialWindow, kInitialWindow, kInitialWindow, kInitialWindow}},
      {"no rtt yet", false, 1ms, {kInitialWindow, kInitialWindow, kInitialWindow, kInitialWindow}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l({}, Config{.max_receive_window = kMiB});
    if (c.measure_rtt) {
      ASSERT_TRUE(l.server.Ping(l.now));
      Bytes ping;
      l.server.TakeOutput(ping);
      Feed(l.client, ping, l.now, l.client_log);
      l.now += 10ms;
      l.Pump();
      ASSERT_EQ(l.server.Rtt(), 10ms);
    }
    ASSERT_TRUE(l.client.OpenStream(l.now));
    const Bytes big(2 * kMiB, 'z');
    for (uint32_t want : c.want_max) {
      l.server_log.clear();
      const size_t sent = *l.client.Send(1, big);
      EXPECT_EQ(sent, l.server.GetStream(1) ? l.server.GetStream(1)->recv_max : kInitialWindow);
      l.Pump();
      l.now += c.read_delay;
      ASSERT_TRUE(l.server.Consume(1, sent, l.now));
      l.Pump();
      EXPECT_EQ(l.server.GetStream(1)->recv_max, want);
      // The sender's credit follows the receiver's window.
      EXPECT_EQ(l.client.SendWindow(1), want);
    }
  }
}

TEST(YamuxSession, ResetEndsTheStreamAndLateFramesAreDropped) {
  Link l;
  ASSERT_TRUE(l.client.OpenStream(l.now));
  ASSERT_TRUE(l.client.Send(1, AsBytes("a")));
  l.Pump();
  // Data already on its way when the server resets is dropped quietly.
  ASSERT_TRUE(l.client.Send(1, AsBytes("b")));
  l.server.Reset(1);
  l.server.Reset(1);  // unknown by now: ignored
  l.Pump();
  EXPECT_EQ(l.client_log, (std::vector<Rec>{{EventType::kReset, 1}}));
  EXPECT_EQ(l.server_log.back(), (Rec{EventType::kData, 1, 0, "a"}));
  EXPECT_EQ(l.client.StreamCount(), 0u);
  EXPECT_EQ(l.server.StreamCount(), 0u);
  EXPECT_FALSE(l.client.Send(1, AsBytes("c")));
  EXPECT_FALSE(l.client.error());
  EXPECT_FALSE(l.server.error());

  // A reset from the opener reaches the acceptor as well; a refused stream
  // (reset before being accepted) leaves the accept backlog.
  ASSERT_TRUE(l.client.OpenStream(l.now));
  l.Pump();
  EXPECT_EQ(l.server.PendingAccepts(), 1u);
  l.client.Reset(3);
  l.Pump();
  EXPECT_EQ(l.server_log.back(), (Rec{EventType::kReset, 3}));
  EXPECT_EQ(l.server.PendingAccepts(), 0u);
}

// ---- hostile input ---------------------------------------------------------------

TEST(YamuxSession, ProtocolViolationsEndTheSessionWithGoAway) {
  constexpr auto kProto = GoAwayCode::kProtocolError;
  struct Case {
    const char* name;
    Role role;
    Bytes input;
    GoAwayCode code;
  } cases[] = {
      {"bad version", Role::kServer, *HexDecode("010000010000000100000000"), kProto},
      {"unknown type", Role::kServer, *HexDecode("000400010000000100000000"), kProto},
      {"stream frame on stream 0", Role::kServer, Data(0, 0, "x"), kProto},
      {"window update on stream 0", Role::kServer, Wu(kFlagSyn, 0), kProto},
      {"client opens an even id", Role::kServer, Wu(kFlagSyn, 2), kProto},
      {"server opens an odd id", Role::kClient, Wu(kFlagSyn, 1), kProto},
      {"live id opened again", Role::kServer, Cat({Wu(kFlagSyn, 1), Wu(kFlagSyn, 1)}), kProto},
      {"closed id opened again", Role::kServer, Cat({Wu(kFlagSyn, 1), Wu(kFlagRst, 1), Wu(kFlagSyn, 1)}),
       kProto},
      {"id too old to tell", Role::kServer, Cat({Wu(kFlagSyn, 2001), Wu(kFlagSyn, 1)}), kProto},
      {"data for a stream never opened", Role::kServer, Data(0, 5, "x"), kProto},
      {"update for our stream never opened", Role::kServer, Wu(0, 2, 1), kProto},
      {"first frame over the window", Role::kServer, Filler(kFlagSyn, 1, kInitialWindow + 1), kProto},
      {"frames add up over the window", Role::kServer,
       Cat({Filler(kFlagSyn, 1, 200 * 1024), Filler(0, 1, 56 * 1024 + 1)}), kProto},
      {"window update overflows", Role::kServer,
       Wu(kFlagSyn, 1, std::numeric_limits<uint32_t>::max() - kInitialWindow + 1), kProto},
      {"data after fin", Role::kServer, Cat({Data(kFlagSyn | kFlagFin, 1, "a"), Data(0, 1, "b")}), kProto},
      {"closed stream gets more than any window", Role::kServer,
       Cat({Wu(kFlagSyn, 1), Wu(kFlagRst, 1), Hdr(FrameType::kData, 0, 1, 16 * kMiB + 1)}), kProto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.role);
    // Anything after the violation is ignored.
    Bytes input = Cat({c.input, Wu(kFlagSyn, c.role == Role::kServer ? 9u : 10u)});
    auto log = FeedAll(s, input);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().type, EventType::kError);
    EXPECT_EQ(log.back().value, static_cast<uint32_t>(c.code));
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Rec& r) { return r.type == EventType::kError; }), 1);
    auto out = TakeFrames(s);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (Header{FrameType::kGoAway, 0, 0, static_cast<uint32_t>(c.code)}));
    ASSERT_TRUE(s.error());
    EXPECT_FALSE(s.OpenStream(kT0));
    EXPECT_TRUE(FeedAll(s, Wu(kFlagSyn, 11)).empty());
    EXPECT_EQ(s.OutputSize(), 0u);
  }
}

// Streams opened a little out of order (concurrent openers on the peer) are
// fine; only a repeat is an error.
TEST(YamuxSession, InboundIdsMayArriveOutOfOrder) {
  Session s(Role::kServer);
  auto log = FeedAll(s, Cat({Wu(kFlagSyn, 5), Wu(kFlagSyn, 1), Wu(kFlagSyn, 3), Data(0, 1, "x")}));
  EXPECT_EQ(log.size(), 4u);
  EXPECT_FALSE(s.error());
  EXPECT_EQ(s.StreamCount(), 3u);
}

TEST(YamuxSession, InboundStreamsBeyondLimitsAreRefusedWithRst) {
  struct Case {
    const char* name;
    bool accept;              // accept each stream as it arrives
    bool go_away_first;
    size_t allowed;           // how many SYNs are taken before refusals start
    size_t budget;            // receive memory in bytes; 0: no budget
  } cases[] = {
      {"accept backlog (default 256)", false, false, 256, 0},
      {"live streams (default 1000)", true, false, 1000, 0},
      {"after our GoAway", true, true, 0, 0},
      // Windows cost nothing until data comes: the first frame does not fit.
      {"receive memory budget", true, false, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    if (c.budget > 0) cfg.budget = std::make_shared<MemoryBudget>(c.budget);
    Session s(Role::kServer, cfg);
    if (c.go_away_first) {
      s.GoAway();
      (void)TakeFrames(s);
    }
    uint32_t id = 1;
    for (size_t i = 0; i < c.allowed; ++i, id += 2) {
      auto log = FeedAll(s, Wu(kFlagSyn, id));
      ASSERT_EQ(log, (std::vector<Rec>{{EventType::kInboundStream, id}}));
      if (c.accept) {
        ASSERT_TRUE(s.Accept(id));
      }
    }
    (void)TakeFrames(s);
    // Refused: an RST goes back, the frame's data is dropped, and later frames
    // for that id are ignored.
    auto log = FeedAll(s, Cat({Data(kFlagSyn, id, "lost"), Data(kFlagFin, id, "late")}));
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(s.error());
    EXPECT_EQ(TakeFrames(s), (std::vector<Header>{{FrameType::kWindowUpdate, kFlagRst, id, 0}}));
    EXPECT_EQ(s.StreamCount(), c.allowed);
  }
}

// Bytes received and not read draw from a budget shared with other
// sessions: a frame that does not fit resets its stream and nothing else,
// reading gives the memory back, auto-tuning grows a window only while the
// budget could hold it whole, and what a session held comes back when it
// goes.
TEST(YamuxSession, UnreadBytesDrawFromTheMemoryBudget) {
  auto peer = std::make_shared<MemoryBudget>(3 * kInitialWindow);
  auto conn = std::make_shared<MemoryBudget>(10 * kInitialWindow, peer);
  {
    Link l({}, Config{.max_receive_window = kMiB, .budget = conn});
    // Open streams are promises, not memory.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(l.client.OpenStream(l.now));
    l.Pump();
    EXPECT_EQ(peer->used(), 0u);

    // The peer's budget, not the connection's, is the tighter one here.
    const Bytes window(kInitialWindow, 'w');
    for (uint32_t id : {1u, 3u}) ASSERT_EQ(*l.client.Send(id, window), kInitialWindow);
    ASSERT_EQ(*l.client.Send(5, Bytes(kInitialWindow / 2, 'h')), kInitialWindow / 2);
    l.Pump();
    EXPECT_EQ(peer->used(), 2 * kInitialWindow + kInitialWindow / 2);
    ASSERT_EQ(*l.client.Send(7, window), kInitialWindow);  // does not fit
    l.Pump();
    EXPECT_EQ(l.server_log.back(), (Rec{EventType::kReset, 7}));
    EXPECT_FALSE(l.server.GetStream(7));
    EXPECT_FALSE(l.client.GetStream(7));  // the peer learned by RST
    EXPECT_EQ(peer->used(), 2 * kInitialWindow + kInitialWindow / 2);
    EXPECT_FALSE(l.server.error());

    // Reading gives memory back; a reset stream gives back what it held.
    ASSERT_TRUE(l.server.Consume(3, kInitialWindow, l.now));
    l.server.Reset(5);
    l.Pump();
    EXPECT_EQ(peer->used(), kInitialWindow);
    EXPECT_EQ(conn->used(), kInitialWindow);

    // A reader that keeps up would double its window each time. With stream
    // 1 still unread, the budget could hold stream 3's window at 512 KiB but
    // not at 1 MiB.
    ASSERT_TRUE(l.server.Ping(l.now));
    l.now += 10ms;
    l.Pump();
    const Bytes big(kMiB, 'z');
    for (int round = 0; round < 3; ++round) {
      const size_t sent = *l.client.Send(3, big);
      l.Pump();
      l.now += 1ms;
      ASSERT_TRUE(l.server.Consume(3, sent, l.now));
      l.Pump();
    }
    EXPECT_EQ(l.server.GetStream(3)->recv_max, 2 * kInitialWindow);
    EXPECT_TRUE(l.server.GetStream(3));
    EXPECT_EQ(peer->used(), kInitialWindow);
  }
  EXPECT_EQ(peer->used(), 0u);
  EXPECT_EQ(conn->used(), 0u);
}

// Once the connection is gone, the bytes received and not read yet keep
// their charge until the application reads them, resets the stream or lets
// the session go.
TEST(YamuxSession, ClosedSessionKeepsOnlyTheUnreadBytes) {
  auto budget = std::make_shared<MemoryBudget>(8 * kInitialWindow);
  {
    Link l({}, Config{.budget = budget});
    for (const std::string payload : {std::string(1000, 'a'), std::string(2000, 'b'), std::string()}) {
      auto id = l.client.OpenStream(l.now);
      ASSERT_TRUE(id);
      if (!payload.empty()) ASSERT_TRUE(l.client.Send(*id, AsBytes(payload)));
    }
    ASSERT_TRUE(l.server.OpenStream(l.now));
    l.Pump();
    EXPECT_EQ(budget->used(), 3000u);

    l.server.Close();
    EXPECT_EQ(budget->used(), 3000u);
    EXPECT_FALSE(l.server.OpenStream(l.now));
    ASSERT_TRUE(l.server.Consume(1, 400, l.now));
    EXPECT_EQ(budget->used(), 2600u);
    EXPECT_FALSE(l.server.Consume(1, 601, l.now));
    ASSERT_TRUE(l.server.Consume(1, 600, l.now));
    EXPECT_EQ(budget->used(), 2000u);
    l.server.Reset(5);  // nothing unread: nothing changes
    EXPECT_EQ(budget->used(), 2000u);
    EXPECT_EQ(l.server.OutputSize(), 0u);  // a closed session sends nothing
    // Whatever arrives now is dropped, and takes no memory.
    Bytes late = Filler(0, 3, 500);
    Feed(l.server, late, l.now, l.server_log);
    EXPECT_EQ(budget->used(), 2000u);
  }
  EXPECT_EQ(budget->used(), 0u);  // stream 3's bytes went with the session
}

TEST(YamuxSession, OpenStreamFailsAtLimitsAndAfterGoAway) {
  {
    // Our own streams the peer has not acknowledged.
    Session s(Role::kClient, Config{.max_ack_backlog = 2});
    ASSERT_TRUE(s.OpenStream(kT0));
    ASSERT_TRUE(s.OpenStream(kT0));
    auto r = s.OpenStream(kT0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kRefused));
    FeedAll(s, Wu(kFlagAck, 1));
    EXPECT_EQ(*s.OpenStream(kT0), 5u);
  }
  {
    Session s(Role::kClient, Config{.max_streams = 1});
    ASSERT_TRUE(s.OpenStream(kT0));
    EXPECT_FALSE(s.OpenStream(kT0));
    s.Reset(1);
    EXPECT_TRUE(s.OpenStream(kT0));
  }
  {
    // The peer's GoAway: live streams carry on, new ones are refused.
    Session s(Role::kClient);
    ASSERT_TRUE(s.OpenStream(kT0));
    auto log = FeedAll(s, Cat({Hdr(FrameType::kGoAway, 0, 0, 2), Wu(kFlagAck, 1, 10)}));
    EXPECT_EQ(log, (std::vector<Rec>{{EventType::kGoAway, 0, 2}, {EventType::kWindowOpened, 1, kInitialWindow + 10}}));
    EXPECT_TRUE(s.GoAwayReceived());
    EXPECT_FALSE(s.OpenStream(kT0));
    EXPECT_TRUE(s.Send(1, AsBytes("still fine")));
  }
  {
    Session s(Role::kServer);
    s.GoAway(GoAwayCode::kNormal);
    s.GoAway(GoAwayCode::kInternalError);  // only the first is sent
    EXPECT_EQ(TakeFrames(s), (std::vector<Header>{{FrameType::kGoAway, 0, 0, 0}}));
    EXPECT_FALSE(s.OpenStream(kT0));
  }
}

TEST(YamuxSession, PingMeasuresRoundTripAndAnswersThePeer) {
  Link l;
  auto opaque = l.client.Ping(l.now);
  ASSERT_TRUE(opaque);
  EXPECT_EQ(l.client.OldestPingSent(), l.now);
  Bytes ping;
  l.client.TakeOutput(ping);
  EXPECT_EQ(Frames(ping), (std::vector<Header>{{FrameType::kPing, kFlagSyn, 0, *opaque}}));
  Feed(l.server, ping, l.now, l.server_log);
  EXPECT_TRUE(l.server_log.empty());
  Bytes pong;
  l.server.TakeOutput(pong);
  EXPECT_EQ(Frames(pong), (std::vector<Header>{{FrameType::kPing, kFlagAck, 0, *opaque}}));

  Feed(l.client, pong, l.now + 25ms, l.client_log);
  EXPECT_EQ(l.client_log, (std::vector<Rec>{{EventType::kPong, 0, *opaque}}));
  EXPECT_EQ(l.client.Rtt(), 25ms);
  EXPECT_FALSE(l.client.OldestPingSent());
  // A second answer, or one to a ping never sent, is ignored.
  EXPECT_TRUE(FeedAll(l.client, pong).empty());

  // Unanswered pings are bounded; the oldest tells a keep-alive timer how long
  // the peer has been silent.
  for (size_t i = 0; i < Session::kMaxOutstandingPings; ++i) {
    ASSERT_TRUE(l.client.Ping(l.now + std::chrono::seconds(i)));
  }
  EXPECT_FALSE(l.client.Ping(l.now));
  EXPECT_EQ(l.client.OldestPingSent(), l.now);
}

TEST(YamuxSession, PeerFloodingWhileNotReadingEndsTheSession) {
  Session s(Role::kServer, Config{.max_output_bytes = 10 * kHeaderSize});
  Bytes flood;
  for (int i = 0; i < 11; ++i) flood = Cat({flood, Hdr(FrameType::kPing, kFlagSyn, 0, i)});
  auto log = FeedAll(s, flood);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].type, EventType::kError);
  EXPECT_EQ(log[0].value, static_cast<uint32_t>(GoAwayCode::kInternalError));
  auto out = TakeFrames(s);
  EXPECT_EQ(out.size(), 11u);  // ten answers and the GoAway
}

// Mostly plausible frames with some garbage, random splits and random owner
// calls: the session never crashes, always consumes its input and keeps
// within its limits.
TEST(YamuxSession, RandomInputStaysWithinLimits) {
  std::mt19937 rng(20240601);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const Config config{.max_streams = 16, .max_ack_backlog = 8, .max_output_bytes = 4096};
  size_t steps = 0;
  for (int run = 0; run < 300; ++run) {
    const Role role = run % 2 ? Role::kClient : Role::kServer;
    Session s(role, config);
    auto remote_id = [&](uint32_t k) { return role == Role::kServer ? 2 * k + 1 : 2 * k + 2; };
    auto our_id = [&](uint32_t k) { return role == Role::kServer ? 2 * k + 2 : 2 * k + 1; };
    uint32_t next_remote = 0;
    uint32_t opened = 0;  // streams we opened
    auto any_remote = [&] { return remote_id(next_remote ? pick(next_remote) : 0); };
    auto any_ours = [&] { return our_id(opened ? pick(opened) : 0); };
    TimePoint now = kT0;
    for (int step = 0; step < 100 && !s.error(); ++step, ++steps) {
      Bytes input;
      for (int f = 0; f < 4; ++f) {
        const uint32_t r = pick(100);
        const uint16_t flags = static_cast<uint16_t>((pick(10) == 0 ? kFlagFin : 0) | (pick(20) == 0 ? kFlagRst : 0) |
                                                     (pick(4) == 0 ? kFlagAck : 0));
        const bool data = pick(2) == 0;
        const uint32_t length = data ? pick(64) : pick(1000);
        Bytes h;
        const bool remote_side = pick(2) == 0;
        if (r < 25 || (r < 75 && (remote_side ? next_remote : opened) == 0)) {
          h = Hdr(data ? FrameType::kData : FrameType::kWindowUpdate, kFlagSyn | (flags & kFlagFin),
                  remote_id(next_remote++), length);
        } else if (r < 75) {
          const uint32_t id = remote_side ? any_remote() : any_ours();
          h = Hdr(data ? FrameType::kData : FrameType::kWindowUpdate, flags, id, length);
        } else if (r < 92) {
          h = Hdr(FrameType::kPing, pick(2) ? kFlagSyn : kFlagAck, 0, pick(10));
        } else if (r < 93) {
          h = Hdr(FrameType::kGoAway, 0, 0, pick(3));
        } else if (r < 99) {
          h = Hdr(FrameType::kPing, kFlagSyn, 0, 1);
        } else {
          h = Hdr(static_cast<FrameType>(pick(6)), static_cast<uint16_t>(rng()), static_cast<uint32_t>(rng()),
                  static_cast<uint32_t>(rng()) % (1 << 20));
          if (pick(3) == 0) h[0] = 1;  // bad version
        }
        const auto d = DecodeHeader(h);
        const size_t payload = d.status == DecodeStatus::kOk && d.header.type == FrameType::kData ? d.header.length : 0;
        input = Cat({input, h, Bytes(payload, 'r')});
      }
      ByteSpan in = input;
      while (!in.empty()) {
        ByteSpan piece = in.first(std::min<size_t>(in.size(), 1 + pick(40)));
        in = in.subspan(piece.size());
        while (auto ev = s.Receive(piece, now)) {
          if (ev->type == EventType::kInboundStream && pick(2)) (void)s.Accept(ev->stream_id);
          if (ev->type == EventType::kData && pick(2)) (void)s.Consume(ev->stream_id, ev->data.size(), now);
        }
        ASSERT_TRUE(piece.empty());
      }
      if (pick(4) == 0 && s.OpenStream(now)) ++opened;
      if (pick(8) == 0) s.Reset(pick(2) ? any_ours() : any_remote());
      if (pick(8) == 0) (void)s.CloseWrite(pick(2) ? any_ours() : any_remote());
      if (pick(3) == 0) (void)s.Send(pick(2) ? any_ours() : any_remote(), AsBytes("payload"));
      if (pick(6) == 0) (void)s.Ping(now);
      ASSERT_LE(s.StreamCount(), config.max_streams);
      ASSERT_LE(s.PendingAccepts(), config.max_ack_backlog);
      if (pick(3)) (void)TakeFrames(s);
      ASSERT_LE(s.OutputSize(), config.max_output_bytes + 4096);
      now += 1ms;
    }
  }
  EXPECT_GT(steps, 3000u);  // the runs get past the first few frames
}

}  // namespace
}  // namespace emberlane::p2p::yamux
