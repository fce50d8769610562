// The task group's ownership rules and the context bridge into coroutines.
#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <stdexcept>
#include <vector>

#include "common/coro.h"
#include "common/tasks.h"
#include "support/wait.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;

// Waits on a timer that never fires unless cancelled; counts how it ended.
awaitable<void> Park(std::atomic<int>* cancelled) {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await t.async_wait(use_nothrow);
  if (ec) ++*cancelled;
}

TEST(TaskGroup, CancelStopsEveryTaskAndLaterSpawnsAreRefused) {
  Runtime rt(2);
  std::atomic<int> cancelled{0}, stopped{0};
  TaskGroup g;
  auto strand = asio::make_strand(rt.executor());
  auto one = g.Spawn(strand, "park", Park(&cancelled));
  auto two = g.Spawn(strand, "park", Park(&cancelled));
  // A task with a stop function is stopped by it, not by its slot.
  auto third = g.Spawn(strand, "park", Park(&cancelled), [&] { ++stopped; });
  ASSERT_TRUE(one && two && third);
  EXPECT_EQ(g.size(), 3u);

  one.Cancel();  // one task alone
  for (int i = 0; i < 1000 && g.size() != 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g.size(), 2u);
  EXPECT_EQ(cancelled.load(), 1);

  g.CancelAll();
  EXPECT_EQ(stopped.load(), 1);
  // The stopped task still runs (its stop function did nothing to it).
  for (int i = 0; i < 1000 && g.size() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g.size(), 1u);
  EXPECT_EQ(cancelled.load(), 2);

  std::atomic<bool> ran{false};
  auto late = g.Spawn(strand, "late", [](std::atomic<bool>* ran) -> awaitable<void> {
    *ran = true;
    co_return;
  }(&ran));
  EXPECT_FALSE(late);
  third.Cancel();  // its stop function again: the task is still running
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(g.size(), 1u);
  rt.Stop();
  EXPECT_FALSE(ran.load());
}

TEST(WithContext, ACancelledContextReachesTheRunningCoroutine) {
  Runtime rt(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> cancelled{0};
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto op = [](std::atomic<int>* cancelled) -> awaitable<Result<int>> {
    const int before = *cancelled;
    co_await Park(cancelled);
    if (*cancelled != before) co_return Fail("stopped");
    co_return 1;
  };
  auto r = RunBlocking<int>(rt.executor(), WithContext(ctx, op(&cancelled)));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(cancelled.load(), 1);
  // An ended context runs nothing.
  auto again = RunBlocking<int>(rt.executor(), WithContext(ctx, op(&cancelled)));
  EXPECT_FALSE(again);
  EXPECT_EQ(cancelled.load(), 1);
  rt.Stop();
}

// Close waits for what ends on its cancellation and names, after its
// bound, the task that ignored it; an exception that escapes a task is
// logged with the task's name.
TEST(TaskGroup, CloseWaitsWithinItsBoundAndNamesStragglersAndEscapedExceptions) {
  Runtime rt(2);
  std::atomic<int> cancelled{0};
  TaskGroup g;
  auto strand = asio::make_strand(rt.executor());
  g.Spawn(strand, "obedient", Park(&cancelled));
  // Its stop function does nothing: the task goes on until the loop stops.
  g.Spawn(strand, "stubborn", Park(&cancelled), [] {});
  ::testing::internal::CaptureStderr();
  g.Spawn(strand, "thrower", []() -> awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
  }());
  ASSERT_TRUE(testing::WaitUntil([&] { return g.size() == 2; }, 20s));
  EXPECT_FALSE(g.Close("group", 200ms));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("task thrower ended by an exception: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("group: 1 tasks did not end within 200 ms: stubborn"), std::string::npos) << log;
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(g.Running(), std::vector<std::string>{"stubborn"});
  rt.Stop();
  // With the loop stopped nothing can end any more: Close does not wait.
  EXPECT_FALSE(g.Close("group", 1h));

  TaskGroup done;
  Runtime rt2(1);
  done.Spawn(asio::make_strand(rt2.executor()), "obedient", Park(&cancelled));
  EXPECT_TRUE(done.Close("group", 20s));
  EXPECT_EQ(done.size(), 0u);
}

// RunBlocking fails instead of hanging when the loop it needs has stopped,
// before the call or while the operation is pending.
TEST(RunBlocking, FailsWhenItsLoopStops) {
  Runtime rt(1);
  std::atomic<bool> started{false};
  auto forever = [](std::atomic<bool>* started) -> awaitable<Result<int>> {
    *started = true;
    std::atomic<int> unused{0};
    co_await Park(&unused);
    co_return 1;
  };
  auto pending = std::async(std::launch::async, [&] { return RunBlocking<int>(rt.executor(), forever(&started)); });
  ASSERT_TRUE(testing::WaitUntil([&] { return started.load(); }, 20s));
  rt.Stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "runtime stopped");

  auto late = RunBlocking<int>(rt.executor(), forever(&started));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "runtime stopped");
}

size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Memory freed below a block still in use stays resident until trimmed;
// a trim is skipped while less than its threshold is free.
TEST(HeapTrimmer, GivesBackMemoryFreedBelowLiveBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's heap, which is what a trim gives back";
#endif
  constexpr size_t kBlocks = 64 * 1024, kBlockSize = 1024;  // 64 MiB
  std::vector<char*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlockSize)));
    std::memset(blocks.back(), 1, kBlockSize);
  }
  // The last block keeps the top of the heap in use.
  for (size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
  const size_t freed = ResidentKiB();
  EXPECT_FALSE(HeapTrimmer::TrimFree(size_t{1} << 40));
  EXPECT_GT(ResidentKiB() + 1024, freed) << "memory was given back without a trim";
  EXPECT_TRUE(HeapTrimmer::TrimFree(4u << 20));
  const size_t trimmed = ResidentKiB();
  std::cout << "resident with 64 MiB freed: " << freed << " KiB, trimmed: " << trimmed << " KiB\n";
  EXPECT_LT(trimmed + 32 * 1024, freed);
  std::free(blocks.back());
}

}  // namespace
}  // namespace emberlane
