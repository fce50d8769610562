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
#include "common/deadline.h"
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

// What a bounded operation does in the cases below.
enum class OpMode {
  kValue,      // ends at once with 7
  kError,      // ends at once with its own error
  kBlocked,    // waits on its "socket" until expire cancels it
  kLate,       // ignores expire and ends with 7 after the deadline
};

awaitable<Result<int>> BoundedOp(OpMode mode, std::shared_ptr<asio::steady_timer> socket,
                                 std::chrono::steady_clock::time_point deadline, std::atomic<bool>* ended) {
  Result<int> r = 7;
  if (mode == OpMode::kError) r = Fail("connection refused");
  if (mode == OpMode::kBlocked) {
    auto [ec] = co_await socket->async_wait(use_nothrow);
    r = Fail(ec ? "socket closed" : "socket woke");
  }
  if (mode == OpMode::kLate) {
    asio::steady_timer later(co_await asio::this_coro::executor, deadline + 30ms);
    co_await later.async_wait(use_nothrow);
  }
  *ended = true;
  co_return r;
}

// The deadline ends a blocked operation through the expire action and the
// call then returns the timeout error, once the operation has ended. An
// operation that ends in time keeps its result, and expire never runs
// after it (it would close a stream the caller now owns).
TEST(WithDeadline, ExpireEndsTheBlockedOperationAndNeverRunsAfterIt) {
  Runtime rt(2);
  struct Case {
    const char* name;
    OpMode mode;
    std::chrono::milliseconds deadline;  // from the start
    const char* error;                   // nullptr: 7
    int expired;
  };
  const Case cases[] = {
      {"ends in time", OpMode::kValue, 20ms, nullptr, 0},
      {"fails in time", OpMode::kError, 20ms, "connection refused", 0},
      {"blocked", OpMode::kBlocked, 20ms, "op: timeout", 1},
      {"deadline already passed", OpMode::kBlocked, -1000ms, "op: timeout", 1},
      {"ends after expire anyway", OpMode::kLate, 20ms, "op: timeout", 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto strand = asio::make_strand(rt.executor());
    auto socket = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
    auto expired = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> ended{false};
    const auto deadline = std::chrono::steady_clock::now() + tc.deadline;
    auto op = BoundedOp(tc.mode, socket, deadline, &ended);
    auto bounded = WithDeadline(deadline, Error("op: timeout", ErrorKind::kTimeout), std::move(op), [socket, expired] {
      ++*expired;
      socket->cancel();
    });
    auto r = RunBlocking<int>(strand, std::move(bounded));
    EXPECT_TRUE(ended.load());
    // Past the deadline: a timer left armed would have run expire by now.
    auto past = [](std::chrono::steady_clock::time_point t) -> awaitable<Result<void>> {
      asio::steady_timer after(co_await asio::this_coro::executor, t);
      co_await after.async_wait(use_nothrow);
      co_return Result<void>{};
    };
    ASSERT_TRUE(RunBlocking<void>(strand, past(deadline + 20ms)));
    EXPECT_EQ(expired->load(), tc.expired);
    if (!tc.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, 7);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_EQ(r.error().is(ErrorKind::kTimeout), tc.expired == 1);
  }
  rt.Stop();
}

// The operation runs in the caller's coroutine: the caller's cancellation
// reaches it while the deadline is still far.
TEST(WithDeadline, TheCallersCancellationReachesTheOperation) {
  Runtime rt(1);
  std::atomic<int> cancelled{0}, expired{0};
  std::atomic<bool> parked{false};
  // Parks in the same run of the one loop thread that sets parked, so the
  // cancellation posted after it finds the wait in place.
  auto op = [](std::atomic<int>* cancelled, std::atomic<bool>* parked) -> awaitable<Result<int>> {
    *parked = true;
    co_await Park(cancelled);
    co_return Fail("stopped");
  };
  auto caller = [](awaitable<Result<int>> op, std::atomic<int>* expired) -> awaitable<Result<int>> {
    auto bounded = WithDeadline(std::chrono::steady_clock::now() + 1h, Error("op: timeout", ErrorKind::kTimeout),
                                std::move(op), [expired] { ++*expired; });
    co_return co_await std::move(bounded);
  };
  asio::cancellation_signal stop;
  std::promise<Result<int>> done;
  asio::co_spawn(rt.executor(), caller(op(&cancelled, &parked), &expired),
                 asio::bind_cancellation_slot(stop.slot(), [&done](std::exception_ptr, Result<int> r) {
                   done.set_value(std::move(r));
                 }));
  ASSERT_TRUE(testing::WaitUntil([&] { return parked.load(); }, 10s));
  asio::post(rt.executor(), [&stop] { stop.emit(asio::cancellation_type::terminal); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stopped");
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(expired.load(), 0);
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
