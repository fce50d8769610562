/*
 * Checks how the end of a context travels: from a parent to its children but not back, by an
 * explicit cancel or by a deadline, each with its own error text and kind.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace emberlane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesWaitersRunsCallbacksAndReachesChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  child.OnCancel([&] { ++calls; });
  // The thread may reach Wait before or after cancel() runs; both orders must let it return, or
  // join() hangs.
  std::thread t([&] { child.Wait(); });
  EXPECT_FALSE(child.Done());
  cancel();
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_TRUE(child.Err().is(ErrorKind::kCancelled));
  // A callback added after the end runs at once.
  child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  child_cancel();  // cancelling twice is harmless
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, child_cancel] = Context::WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, DeadlineEndsTheContextWithTimeout) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  // The bound of 4s lies below the 5s wait, so passing means the 50ms deadline woke the waiter
  // early.
  EXPECT_LT(Context::Clock::now() - start, 4s);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().is(ErrorKind::kTimeout));
  // A child of an expired context is done from the start.
  auto [child, c2] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Done());
  // The kind comes from the parent: kTimeout, though the child has no deadline of its own.
  EXPECT_TRUE(child.Err().is(ErrorKind::kTimeout));
}

TEST(Context, WaitForReturnsFalseWhileRunning) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(10ms));
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

}  // namespace
}  // namespace emberlane
