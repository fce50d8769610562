// Which members count as exits, and measuring exits side by side: the
// order of the answers, stragglers that outlast the deadline, the end of
// the caller's context and the bound on measurements at once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/selection.h"
#include "support/fake_coordinator.h"
#include "support/wait.h"

namespace emberlane::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::MemberEntry;

std::vector<p2p::PeerId> Peers(size_t n) {
  std::vector<p2p::PeerId> out;
  for (size_t i = 0; i < n; ++i) {
    auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
    out.push_back(p2p::PeerId::FromPublicKey(key.GetPublic()).value());
  }
  return out;
}

TEST(ExitCandidates, FreshExitsOtherThanSelfInDirectoryOrder) {
  const int64_t now = 1'000'000;
  auto p = Peers(4);
  std::vector<api::MemberInfo> members{
      MemberEntry(p[0].ToString(), now - 10, /*exit=*/true),
      MemberEntry(p[1].ToString(), now, /*exit=*/false, /*relay=*/true),  // not an exit
      MemberEntry(p[2].ToString(), now - 91, /*exit=*/true),              // stale
      MemberEntry("not-a-peer", now, /*exit=*/true),
      MemberEntry(p[3].ToString(), now, /*exit=*/true),                   // self
      MemberEntry(p[1].ToString(), 0, /*exit=*/true),                     // never seen
      MemberEntry(p[2].ToString(), now - 90, /*exit=*/true),
  };
  EXPECT_EQ(ExitCandidates(members, p[3].ToString(), now), (std::vector<p2p::PeerId>{p[0], p[2]}));
}

TEST(Measurer, AnswersInTheOrderOfTheExitsWithFailuresLeftEmpty) {
  auto exits = Peers(5);
  Measurer m;
  auto lat = m.MeasureAll(Context::Background(), 1min, exits, [&](const Context&, const p2p::PeerId& exit) {
    size_t i = std::find(exits.begin(), exits.end(), exit) - exits.begin();
    if (i % 2 == 1) return Result<nanoseconds>(Fail("unreachable"));
    return Result<nanoseconds>(nanoseconds(100 - i));
  });
  ASSERT_EQ(lat.size(), 5u);
  EXPECT_EQ(lat[0], nanoseconds(100));
  EXPECT_FALSE(lat[1]);
  EXPECT_EQ(lat[2], nanoseconds(98));
  EXPECT_FALSE(lat[3]);
  EXPECT_EQ(lat[4], nanoseconds(96));
  EXPECT_EQ(BestIndex(lat), 4);
  EXPECT_TRUE(m.WaitIdle(30s));
}

// A measurement that ignores its context: the answer comes without it,
// its late result is dropped, and the owner can wait for its thread.
TEST(Measurer, AStragglerIsDroppedAndWaitedForSeparately) {
  for (const bool cancel_caller : {false, true}) {
    SCOPED_TRACE(cancel_caller ? "the caller's context ends" : "the deadline passes");
    auto exits = Peers(2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> stuck_started{false};
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Measurer m;
    auto answer = std::async(std::launch::async, [&, ctx = ctx] {
      // Under its own cancellation, the deadline lies beyond the test.
      return m.MeasureAll(ctx, cancel_caller ? 10min : 200ms, exits,
                          [&](const Context&, const p2p::PeerId& exit) -> Result<nanoseconds> {
                            if (exit == exits[0]) return nanoseconds(1);
                            stuck_started = true;
                            released.wait();
                            return nanoseconds(2);
                          });
    });
    ASSERT_TRUE(testing::WaitUntil([&] { return stuck_started.load(); }, 30s));
    if (cancel_caller) cancel();
    auto lat = answer.get();
    ASSERT_EQ(lat.size(), 2u);
    if (cancel_caller) {
      EXPECT_FALSE(lat[1]);
    } else {
      EXPECT_EQ(lat[0], nanoseconds(1));
      EXPECT_FALSE(lat[1]);
    }
    EXPECT_FALSE(m.WaitIdle(10ms));
    release.set_value();
    EXPECT_TRUE(m.WaitIdle(30s));
    cancel();
  }
}

TEST(Measurer, RunsAtMostTheBoundAtOnceAndMeasuresEveryExit) {
  auto exits = Peers(kMaxParallelMeasurements * 2 + 3);
  std::mutex mu;
  size_t running = 0, most = 0, calls = 0;
  Measurer m;
  auto lat = m.MeasureAll(Context::Background(), 5min, exits, [&](const Context&, const p2p::PeerId&) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++calls;
      most = std::max(most, ++running);
    }
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mu);
    --running;
    return Result<nanoseconds>(nanoseconds(5));
  });
  EXPECT_EQ(calls, exits.size());
  EXPECT_LE(most, kMaxParallelMeasurements);
  for (const auto& l : lat) EXPECT_EQ(l, nanoseconds(5));
  EXPECT_TRUE(m.WaitIdle(30s));
}

}  // namespace
}  // namespace emberlane::agent
