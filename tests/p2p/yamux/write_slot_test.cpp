// The write slot on a single-threaded loop, stepped by hand: the test holds
// the slot itself and decides when it passes on, so every interleaving here
// is the one intended.
#include "p2p/yamux/write_slot.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace emberlane::p2p::yamux {
namespace {

using namespace std::chrono_literals;

// A loop that can be shut down, its pending coroutines destroyed, before it
// is destroyed itself (as the runtime tears its loops down).
class Loop : public asio::io_context {
 public:
  void Shutdown() { shutdown(); }
};

// One writer: its place in the line, its state as its check sees it, and
// what its Acquire returned.
struct Writer {
  std::string name;
  WriteSlot::Waiter waiter;
  WriteSlot::Deadline deadline;
  bool closed = false;  // its owner closed it: the check fails
  asio::cancellation_signal cancel;
  std::optional<Result<void>> got;  // set when Acquire returns
};

class WriteSlotTest : public ::testing::Test {
 protected:
  // Spawns w's Acquire; when it gets the slot, the writer notes its turn,
  // holds the slot over one more trip through the loop (so that the others
  // really wait behind it) and releases it.
  void Spawn(Writer& w) {
    auto run = [](WriteSlot& slot, Writer& w, std::vector<std::string>& turns) -> awaitable<void> {
      WriteSlot::Check check = [&w]() -> Result<void> {
        if (w.closed) return Fail("closed by its owner", ErrorKind::kReset);
        return {};
      };
      auto r = co_await slot.Acquire(w.waiter, w.deadline, check);
      w.got = r;
      if (!r) co_return;
      turns.push_back(w.name);
      // A cancelled writer that got the slot passes it on at once (awaiting
      // anything else in a cancelled coroutine throws).
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() == asio::cancellation_type::none) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      slot.Release();
    };
    asio::co_spawn(loop_, run(slot_, w, turns_), asio::bind_cancellation_slot(w.cancel.slot(), asio::detached));
  }

  // Runs until nothing is ready; a writer still waiting stays pending.
  void Poll() {
    loop_.restart();
    loop_.poll();
  }

  WriteSlot slot_;  // outlives the loop, as a connection outlives its frames
  std::vector<std::string> turns_;
  Loop loop_;
};

TEST_F(WriteSlotTest, WritersTakeTurnsInTheOrderTheyAskedAndNobodySlipsIn) {
  ASSERT_TRUE(slot_.TryAcquire());
  Writer a{"a"}, b{"b"}, c{"c"}, late{"late"};
  for (Writer* w : {&a, &b, &c}) Spawn(*w);
  Poll();
  EXPECT_EQ(slot_.num_waiters(), 3u);
  EXPECT_TRUE(turns_.empty());

  // Released with writers waiting, the slot goes straight to the first of
  // them: between the release and its wake-up it is not free for anyone.
  slot_.Release();
  EXPECT_TRUE(slot_.held());
  EXPECT_FALSE(slot_.TryAcquire());
  Spawn(late);
  Poll();

  EXPECT_EQ(turns_, (std::vector<std::string>{"a", "b", "c", "late"}));
  EXPECT_FALSE(slot_.held());
  EXPECT_FALSE(slot_.has_waiters());
  EXPECT_TRUE(slot_.TryAcquire());
}

// A waiter first in line gives up, before it is handed the slot or in the
// same turn as the hand-over. Before, it fails and leaves the line: the
// release goes to the next writer, never to the one gone. At the hand-over
// the slot is already its own: it succeeds and must pass it on as usual, or
// the writers behind it would wait for ever.
TEST_F(WriteSlotTest, AWaiterThatGivesUpLeavesTheLineWorking) {
  enum class How { kCancelled, kOwnerClosed, kDeadline };
  struct Case {
    const char* name;
    How how;
    bool at_hand_over;
    std::optional<ErrorKind> fails_with;  // nullopt: it gets the slot
  };
  const Case cases[] = {
      {"coroutine cancelled while queued", How::kCancelled, false, ErrorKind::kCancelled},
      {"owner closed while queued", How::kOwnerClosed, false, ErrorKind::kReset},
      {"deadline passed while queued", How::kDeadline, false, ErrorKind::kTimeout},
      {"coroutine cancelled at the hand-over", How::kCancelled, true, std::nullopt},
      {"owner closed at the hand-over", How::kOwnerClosed, true, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    turns_.clear();
    ASSERT_TRUE(slot_.TryAcquire());
    Writer quitter{"quitter"}, next{"next"};
    auto give_up = [&] {
      switch (tc.how) {
        case How::kCancelled:
          quitter.cancel.emit(asio::cancellation_type::terminal);
          break;
        case How::kOwnerClosed:
          quitter.closed = true;
          quitter.waiter.Wake();
          break;
        case How::kDeadline:
          quitter.deadline = std::chrono::steady_clock::now() - 1ms;
          quitter.waiter.Wake();
          break;
      }
    };
    Spawn(quitter);
    Spawn(next);
    Poll();
    ASSERT_EQ(slot_.num_waiters(), 2u);

    if (tc.at_hand_over) {
      slot_.Release();
      give_up();
    } else {
      give_up();
      Poll();
      ASSERT_TRUE(quitter.got.has_value());
      EXPECT_FALSE(quitter.waiter.queued());
      EXPECT_EQ(slot_.num_waiters(), 1u);
      slot_.Release();
    }
    Poll();

    ASSERT_TRUE(quitter.got.has_value());
    if (tc.fails_with) {
      ASSERT_FALSE(quitter.got->has_value());
      EXPECT_EQ(quitter.got->error().kind(), *tc.fails_with) << quitter.got->error().message();
      EXPECT_EQ(turns_, (std::vector<std::string>{"next"}));
    } else {
      EXPECT_TRUE(quitter.got->has_value());
      EXPECT_EQ(turns_, (std::vector<std::string>{"quitter", "next"}));
    }
    ASSERT_TRUE(next.got.has_value());
    EXPECT_TRUE(next.got->has_value());
    EXPECT_FALSE(slot_.held());
    EXPECT_FALSE(slot_.has_waiters());
  }
}

TEST_F(WriteSlotTest, CloseFailsEveryWaiterAndLaterAcquiresWhileTheHolderFinishes) {
  ASSERT_TRUE(slot_.TryAcquire());
  Writer a{"a"}, b{"b"}, after{"after"};
  Spawn(a);
  Spawn(b);
  Poll();
  slot_.Close(Error("connection gone", ErrorKind::kCancelled));
  Spawn(after);
  Poll();
  for (Writer* w : {&a, &b, &after}) {
    SCOPED_TRACE(w->name);
    ASSERT_TRUE(w->got.has_value());
    ASSERT_FALSE(w->got->has_value());
    EXPECT_EQ(w->got->error().message(), "connection gone");
    EXPECT_FALSE(w->waiter.queued());
  }
  EXPECT_TRUE(turns_.empty());
  // The holder keeps the slot until it lets go; then it stays free and
  // nobody can take it.
  EXPECT_TRUE(slot_.held());
  slot_.Release();
  EXPECT_FALSE(slot_.held());
  EXPECT_FALSE(slot_.TryAcquire());
}

TEST_F(WriteSlotTest, ATornDownLoopLeavesNoWaiterInTheLine) {
  ASSERT_TRUE(slot_.TryAcquire());
  Writer a{"a"};
  Spawn(a);
  Poll();
  ASSERT_TRUE(a.waiter.queued());
  // Destroys the suspended Acquire without resuming it.
  loop_.Shutdown();
  EXPECT_FALSE(a.got.has_value());
  EXPECT_FALSE(a.waiter.queued());
  EXPECT_FALSE(slot_.has_waiters());
}

}  // namespace
}  // namespace emberlane::p2p::yamux
