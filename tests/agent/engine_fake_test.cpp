// The engine's decisions against a coordinator in memory: failing over,
// the heartbeat through coordinator errors, the refresh on events, a path
// over member relays committed from the directory alone, and a coordinator
// that never answers. No exit and no coordinator process is involved.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <future>

#include "agent/engine.h"
#include "agent/failover.h"
#include "client/coord/state.h"
#include "common/files.h"
#include "support/fake_coordinator.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::agent {
namespace {

using namespace std::chrono_literals;
using testing::NewPeer;
using testing::FakeCoordinator;
using testing::MemberEntry;
using testing::TempDir;

// Runs FailOver with scripted actions in place of a network and compares the connects it makes, in
// order, with those each case expects.
TEST(FailOver, ChoosesAgainOrKeepsTheNamedExit) {
  const p2p::PeerId named = NewPeer(), other = NewPeer();
  struct Case {
    const char* name;
    bool automatic;
    bool named_answers;                 // a reconnect to the named exit and its ping succeed
    std::optional<p2p::PeerId> best;    // none: no exit answers the measurements
    std::vector<std::string> want;      // the connects made, in order
  };
  // Writes a connect as text, "auto" or "manual" and the peer, so that a wrong mode fails the
  // comparison just as a wrong exit does.
  auto c = [](const p2p::PeerId& p, bool automatic) {
    return (automatic ? "auto " : "manual ") + p.ToString();
  };
  // In the "slow to answer" case the first connect to the named exit fails, the measurements then
  // pick that same exit, and the second connect succeeds. Both are recorded as "manual": picking
  // the named exit again must not turn the connection into an automatic one.
  const Case cases[] = {
      {"chosen exit: the fastest takes over", true, false, other, {c(other, true)}},
      {"chosen exit: the fastest may be the same one", true, false, named, {c(named, true)}},
      {"chosen exit: none answers, nothing changes", true, false, std::nullopt, {}},
      {"named exit back: kept", false, true, other, {c(named, false)}},
      {"named exit gone: the fastest, chosen", false, false, other, {c(named, false), c(other, true)}},
      {"named exit slow to answer yet the fastest: still named", false, false, named,
       {c(named, false), c(named, false)}},
      {"named exit gone and no other", false, false, std::nullopt, {c(named, false)}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> connects;
    FailOver(named, k.automatic,
             FailoverActions{
                 .select_best = [&]() -> Result<p2p::PeerId> {
                   if (!k.best) return Fail("no healthy exit available");
                   return *k.best;
                 },
                 .connect = [&](const p2p::PeerId& to, bool automatic) -> Result<void> {
                   connects.push_back(c(to, automatic));
                   // The connect is recorded before this check, so a size of 1 means the first
                   // attempt. Only that one fails; a second connect to the named exit gets
                   // through, which the "slow to answer" case relies on.
                   if (to == named && !k.named_answers && !k.automatic && connects.size() == 1) {
                     return Fail("connect to exit: unreachable");
                   }
                   return {};
                 },
                 .ping = [&](const p2p::PeerId&) -> Result<void> {
                   if (k.named_answers) return {};
                   return Fail("ping: timeout");
                 },
             });
    EXPECT_EQ(connects, k.want);
  }
}

TEST(SharingRecord, KeepsTheCapPerMemberAcrossRestarts) {
  TempDir dir;
  SharingRecord rec(dir / "providing");
  EXPECT_FALSE(rec.On());
  // With no file yet, sharing is off and the rate reads as 0, the same value that stands for no
  // cap.
  EXPECT_EQ(rec.MemberRate(), 0);
  ASSERT_TRUE(rec.Set(true, 2'500'000));
  EXPECT_TRUE(rec.On());
  EXPECT_EQ(ReadFile(dir / "providing").value(), "{\"member_rate\":2500000}");
  EXPECT_EQ(rec.MemberRate(), 2'500'000);
  ASSERT_TRUE(rec.Set(true, 0));
  // Setting a rate of 0 replaces the earlier JSON record with a bare "1", so the old cap of
  // 2500000 does not survive.
  EXPECT_EQ(ReadFile(dir / "providing").value(), "1");
  ASSERT_TRUE(rec.Set(false, 0));
  EXPECT_FALSE(rec.On());
  ASSERT_TRUE(rec.Set(false, 0)) << "off while off";

  // What a file written by hand, or cut short, reads as.
  struct Case {
    const char* text;
    int64_t want;
  };
  // The file is rewritten behind the record's back, so MemberRate has to read it anew on each
  // call. A negative rate, cut-off JSON and a missing key all read as 0; only the well-formed 7
  // comes through.
  for (const auto& k : {Case{"1", 0}, Case{"{\"member_rate\":-5}", 0}, Case{"{\"member_rate\":", 0},
                        Case{"{}", 0}, Case{"{\"member_rate\":7}", 7}}) {
    ASSERT_TRUE(WriteFile(dir / "providing", k.text));
    EXPECT_EQ(rec.MemberRate(), k.want) << k.text;
  }
}

// An engine in a folder of its own whose coordinator is a fake.
class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    client::State st = testing::JoinedMember();
    // The state is saved before any engine is made, so that the engine starts as a member already
    // joined to the network.
    ASSERT_TRUE(st.Save(dir_ / "state.json"));
    coord_ = std::make_shared<FakeCoordinator>(st);
    // Short limits keep the tests quick: a request without an answer ends after half a second, and
    // heartbeats follow each other within milliseconds. Start copies these timings, so a test that
    // wants others must change them before calling it.
    timings_.request = 500ms;
    timings_.heartbeat_interval = 20ms;
  }

  void Start(bool sharing = false) {
    // Sharing is resumed only when both the consent and the "providing" file exist, and both must
    // be in place before the engine is created.
    if (sharing) {
      ASSERT_TRUE(client::RecordConsent(dir_ / "exit-consent.json"));
      ASSERT_TRUE(WriteFile(dir_ / "providing", "1"));
    }
    Config cfg;
    cfg.dir = dir_.path();
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    cfg.socks_addr = "127.0.0.1:0";
    cfg.timings = timings_;
    cfg.coordinators = FakeCoordinator::OpenerOf(coord_);
    auto e = Engine::New(std::move(cfg));
    ASSERT_TRUE(e) << e.error().message();
    e_ = std::move(*e);
    e_->Start();
  }

  // Reads the key file the engine itself uses, so the result names the engine under test.
  std::string Self() { return client::LoadOrCreateIdentity(dir_ / "id.key").value().PeerID().ToString(); }

  TempDir dir_;
  std::shared_ptr<FakeCoordinator> coord_;
  Timings timings_;
  // Declared last and therefore destroyed first: the engine is gone before the folder and the fake
  // coordinator it works with.
  std::unique_ptr<Engine> e_;
};

TEST_F(FakeEngine, TheHeartbeatOutlastsFailedAnnouncements) {
  coord_->FailAnnounce(Error("announce failed: HTTP 503", ErrorKind::kRefused));
  Start(/*sharing=*/true);
  EXPECT_TRUE(e_->Status().providing);
  // A second announcement while the first was refused shows that a failure does not stop the
  // heartbeat.
  ASSERT_TRUE(testing::WaitUntil([&] { return coord_->Announcements().size() >= 2; }, 30s));
  coord_->FailAnnounce(std::nullopt);
  const size_t failed = coord_->Announcements().size();
  // Asks for at least two more than were counted after the failure was lifted: with 2 counted, it
  // waits for 4.
  ASSERT_TRUE(testing::WaitUntil([&] { return coord_->Announcements().size() > failed + 1; }, 30s));
  for (const auto& a : coord_->Announcements()) {
    EXPECT_TRUE(a.exit);
    EXPECT_FALSE(a.relay);
    EXPECT_FALSE(a.addrs.empty());
  }

  // Turning sharing off says so at once.
  ASSERT_TRUE(e_->SetProvide(false));
  // Read without waiting, so the announcement that withdraws the exit must have been made before
  // SetProvide returned.
  auto all = coord_->Announcements();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const client::AnnounceRequest& a) { return !a.exit; }));
}

TEST_F(FakeEngine, EventsRefreshTheDirectoryOnlyWhileSharing) {
  // Both rounds use the same folder. The "providing" file is removed before each start, so the
  // second round has the consent left over from the first but does not share.
  for (const bool sharing : {true, false}) {
    SCOPED_TRACE(sharing ? "sharing" : "not sharing");
    (void)::unlink((dir_ / "providing").c_str());
    Start(sharing);
    // An event published before the engine subscribes could be missed, so the subscription is
    // awaited first.
    ASSERT_TRUE(testing::WaitUntil([&] { return coord_->Subscribers() == 1; }, 30s));
    const size_t before = coord_->DirectoryRequests();
    coord_->Publish();
    if (sharing) {
      EXPECT_TRUE(testing::WaitUntil([&] { return coord_->DirectoryRequests() > before; }, 30s));
    }
    ASSERT_TRUE(e_->Close());
    EXPECT_EQ(coord_->Subscribers(), 0u);
    if (!sharing) {
      // That nothing happened can only be judged once nothing more can happen, so the count is
      // compared after Close rather than after some pause.
      EXPECT_EQ(coord_->DirectoryRequests(), before);
    }
    e_.reset();
  }
}

TEST_F(FakeEngine, APathOverMemberRelaysIsCommittedFromTheDirectory) {
  Start();
  const int64_t now = UnixNow();
  const p2p::PeerId exit = NewPeer();
  // One exit and one relay, enough for two hops but not for three. Their addresses come from a
  // range reserved for documentation, so no real host is expected behind them.
  std::vector<api::MemberInfo> members{
      MemberEntry(exit.ToString(), now, /*exit=*/true, false, {"/ip4/198.51.100.1/tcp/1"}),
      MemberEntry(NewPeer().ToString(), now, false, /*relay=*/true, {"/ip4/198.51.100.2/tcp/1"}),
  };
  coord_->SetMembers(members);

  // Three hops are two relays and the exit, and the directory lists one relay. The refusal must
  // leave the engine unconnected.
  auto short_of_relays = e_->ConnectVia(exit.ToString(), 3);
  ASSERT_FALSE(short_of_relays);
  EXPECT_EQ(short_of_relays.error().message(), "multi-hop needs 2 relays, only 1 available");
  EXPECT_FALSE(e_->Status().connected);

  // The directory's error reaches the caller unchanged, although the member list was already set
  // and would have allowed two hops.
  coord_->FailDirectory(Error("directory failed: HTTP 401", ErrorKind::kRefused));
  auto refused = e_->ConnectVia(exit.ToString(), 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "directory failed: HTTP 401");
  coord_->FailDirectory(std::nullopt);

  // Succeeds although neither member can be reached: the path is taken from the directory's
  // entries without waiting for an answer from them.
  ASSERT_TRUE(e_->ConnectVia(exit.ToString(), 2));
  auto s = e_->Status();
  EXPECT_TRUE(s.connected);
  EXPECT_EQ(s.current_exit, exit.ToString());
  EXPECT_EQ(s.route, "multi-hop (2 hops)");
  EXPECT_EQ(s.hops, 2);
  EXPECT_FALSE(s.auto_exit);
  EXPECT_NE(s.socks_addr, "127.0.0.1:0") << "the listener took a port";

  ASSERT_TRUE(e_->Disconnect());
  s = e_->Status();
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.current_exit, "");
  EXPECT_EQ(s.hops, 0);
}

TEST_F(FakeEngine, ChoosingAmongNoLiveExitsFailsWithoutMeasuring) {
  Start();
  const int64_t now = UnixNow();
  // Each entry is ruled out for one reason alone: last seen ten minutes ago, not an exit, or the
  // engine's own member.
  coord_->SetMembers({
      MemberEntry(NewPeer().ToString(), now - 600, /*exit=*/true),  // stale
      MemberEntry(NewPeer().ToString(), now, /*exit=*/false),       // no exit
      MemberEntry(Self(), now, /*exit=*/true),                      // this member
  });
  // With three hops the error is still about the exit, not about missing relays, so the exit is
  // chosen before relays are counted.
  for (int64_t hops : {1, 3}) {
    auto r = e_->ConnectVia("auto", hops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no healthy exit available");
  }
  auto exits = e_->Exits();
  ASSERT_TRUE(exits);
  // Only the stale exit is listed. It counts as unhealthy, and its latency of -1 means there is no
  // measurement.
  ASSERT_EQ(exits->size(), 1u);
  EXPECT_FALSE((*exits)[0].healthy);
  EXPECT_EQ((*exits)[0].latency_ms, -1);
}

// A coordinator that never answers: every request ends by its own bound,
// and close ends one that waits with no bound of its own in sight.
TEST_F(FakeEngine, ACoordinatorThatNeverAnswers) {
  // Far longer than the test runs, so that the connect below can end only through Close. It is set
  // before Start, which copies the timings.
  timings_.exit_connect = 10min;
  Start();
  coord_->Silence(true);
  auto peers = e_->Peers();
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().message(), "Get \"http://coordinator.invalid/v1/directory\": context deadline exceeded");
  EXPECT_TRUE(peers.error().is(ErrorKind::kTimeout));

  // Counted after Peers, whose own request is thereby included; a higher count later means that
  // the connect has reached the coordinator and is waiting there.
  const size_t before = coord_->DirectoryRequests();
  auto waiting = std::async(std::launch::async, [&] { return e_->ConnectVia(NewPeer().ToString(), 2); });
  ASSERT_TRUE(testing::WaitUntil([&] { return coord_->DirectoryRequests() > before; }, 30s));
  EXPECT_FALSE(e_->Status().connected);
  ASSERT_TRUE(e_->Close());
  auto r = waiting.get();
  ASSERT_FALSE(r);
  // This message, rather than the deadline error seen above, shows that Close ended the connect
  // and not a time limit.
  EXPECT_EQ(r.error().message(), "connect superseded");
}

}  // namespace
}  // namespace emberlane::agent
