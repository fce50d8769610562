// The process-wide data-plane runtime and the bridge from blocking
// control-plane code into it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/asio.h"
#include "common/context.h"
#include "common/error.h"

namespace emberlane {

// The process's event loops: one io_context per thread, each run by its own
// thread until Stop. The first is the home loop (listeners, timers, the
// control plane's bridge); connections are spread over all of them, so that
// a connection and everything copying to and from it live on one thread and
// hand nothing to another (a loop shared by several threads wakes another
// thread for nearly every completion of a busy connection).
class Runtime {
 public:
  explicit Runtime(unsigned threads = 0);  // 0: one per core
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The home loop.
  asio::io_context& io() { return *loops_.front(); }
  asio::any_io_executor executor() { return loops_.front()->get_executor(); }
  // Every loop, the home loop first.
  std::vector<asio::any_io_executor> executors() const;
  // Stops the loops and joins their threads (not from a runtime thread).
  void Stop();

  // True on a thread that runs some Runtime.
  static bool OnRuntimeThread();

 private:
  // An io_context whose services can be shut down before it is destroyed.
  class Loop : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void Shutdown() { shutdown(); }
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Hands the heap's free memory back to the system now and then. The
// allocator returns freed memory by itself only from the top of each arena:
// what a burst of ten thousand connections freed below memory still in use
// would otherwise stay resident for the life of the process. A thread of its
// own wakes every interval and trims when enough is free; the object's
// destructor ends it.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::milliseconds interval = std::chrono::seconds(10));
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // Returns the free memory of every arena to the system when at least
  // min_free bytes of it are free; true when it trimmed.
  static bool TrimFree(size_t min_free);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

namespace detail {
// Whether the loop behind ex has been stopped (its handlers will not run
// again unless it is restarted).
bool LoopStopped(const asio::any_io_executor& ex);
}  // namespace detail

// Runs an awaitable on ex and blocks the calling thread for its result.
// Refuses to run on a runtime thread, where waiting could deadlock. Fails
// instead of waiting on when ex's loop stops before op has finished (its
// handlers would never run) or was stopped already.
template <class T>
Result<T> RunBlocking(const asio::any_io_executor& ex, awaitable<Result<T>> op) {
  if (Runtime::OnRuntimeThread()) return Fail("blocking call on a runtime thread");
  if (detail::LoopStopped(ex)) return Fail("runtime stopped");
  // The promise is shared with the completion handler: when the loop is
  // shut down with op pending, the handler is destroyed without running,
  // and the broken promise wakes the wait below.
  auto p = std::make_shared<std::promise<Result<T>>>();
  auto f = p->get_future();
  asio::co_spawn(ex, std::move(op), [p](std::exception_ptr e, Result<T> r) {
    if (e) {
      p->set_value(Fail("internal error: exception in coroutine"));
    } else {
      p->set_value(std::move(r));
    }
  });
  // A stop is noticed within one slice; what is still queued then would
  // run only if the loop were restarted, which the runtime never does.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (f.wait_for(kSlice) != std::future_status::ready) {
    if (detail::LoopStopped(ex)) {
      if (f.wait_for(kSlice) == std::future_status::ready) break;
      return Fail("runtime stopped");
    }
  }
  try {
    return f.get();
  } catch (const std::future_error&) {
    return Fail("runtime stopped");
  }
}

// A one-shot event that any thread may set and coroutines await; setting it
// before anyone waits is fine (the wait then completes at once).
class AsyncEvent {
 public:
  explicit AsyncEvent(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void Set() {
    if (!set_.exchange(true)) ch_.try_send(boost::system::error_code{});
  }
  bool is_set() const { return set_; }
  awaitable<void> Wait() {
    if (waited_) co_return;
    co_await ch_.async_receive(use_nothrow);
    waited_ = true;
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  std::atomic<bool> set_{false};
  bool waited_ = false;
};

// Runs op as a coroutine of its own on ex and waits for it; the caller's
// cancellation reaches it. Returns what co_spawn gives: the exception that
// ended op (a cancelled wait), or its result.
//
// The cancellation is forwarded through a signal both sides share. Asio's
// own forwarding to a coroutine spawned on another executor dispatches a raw
// pointer to a signal that is freed as soon as the spawned coroutine
// completes, so a cancellation racing the completion would emit on freed
// memory.
template <class T, class Executor>
awaitable<std::tuple<std::exception_ptr, T>> RunOn(Executor ex, awaitable<T> op) {
  auto forward = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([forward, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [forward, type] { forward->emit(type); });
    });
  }
  auto r = co_await asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(forward->slot(), use_nothrow));
  if (caller.is_connected()) caller.clear();
  co_return r;
}

// Runs op as a coroutine of its own (on a strand of the caller's executor)
// that ctx's cancellation reaches through its cancellation slot, and waits
// for it. When ctx has ended, the result is ctx's error.
template <class T>
awaitable<Result<T>> WithContext(Context ctx, awaitable<Result<T>> op) {
  if (ctx.Done()) co_return Fail(ctx.Err());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto id = ctx.OnCancel([signal, strand] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  auto [ep, r] = co_await asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), use_nothrow));
  ctx.RemoveCallback(id);
  if (ctx.Done() && (ep || !r)) co_return Fail(ctx.Err());
  if (ep) co_return Fail(Error("operation canceled", ErrorKind::kCancelled));
  co_return std::move(r);
}

// Owns the coroutines it spawns: CancelAll asks every one of them to stop,
// Wait blocks until all have finished, Close does both within a bound and
// names the tasks that did not end. A task stops through its cancellation
// slot, or through the stop function it was spawned with (a loop that must
// finish its own shutdown, such as a connection writing its last frames, is
// told to close instead of being cut off). Spawn tasks on a strand: the
// cancellation is delivered through the task's executor, which must
// serialise it with the task itself.
//
// Every task has a name, which the log uses when an exception escapes the
// task and when the task outlives its group's Close.
//
// Once CancelAll has run the group is closed: Spawn refuses (returns an
// empty ticket) and the task is destroyed without having run, so a caller
// waiting for its result must check.
class TaskGroup {
  struct Entry;

 public:
  // What Spawn hands back: true when the task was taken; Cancel stops that
  // one task (a no-op once it has finished).
  class Ticket {
   public:
    Ticket() = default;
    explicit operator bool() const { return taken_; }
    void Cancel() const {
      if (auto e = entry_.lock()) Stop(e);
    }

   private:
    friend class TaskGroup;
    Ticket(std::weak_ptr<Entry> e) : entry_(std::move(e)), taken_(true) {}
    std::weak_ptr<Entry> entry_;
    bool taken_ = false;
  };

  TaskGroup() = default;
  // Cancels what still runs; it cannot wait here (a group may end on a
  // runtime thread), so owners Close their groups first.
  ~TaskGroup() { CancelAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <class Executor>
  Ticket Spawn(const Executor& ex, std::string name, awaitable<void> task, std::function<void()> stop = nullptr) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->closed) return Ticket();
      e = std::make_shared<Entry>();
      e->ex = ex;
      e->name = std::move(name);
      e->stop = std::move(stop);
      state_->entries.push_back(e);
      e->it = std::prev(state_->entries.end());
    }
    auto state = state_;
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(e->signal.slot(), [state, e](std::exception_ptr ep) {
                     if (ep) ReportEscaped(e->name, ep);
                     std::lock_guard<std::mutex> lock(state->mu);
                     state->entries.erase(e->it);
                     state->cv.notify_all();
                   }));
    return Ticket(e);
  }

  // Stops every running task; new spawns are refused from now on.
  void CancelAll() {
    std::vector<std::shared_ptr<Entry>> running;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->closed = true;
      running.assign(state_->entries.begin(), state_->entries.end());
    }
    for (auto& e : running) Stop(e);
  }

  // CancelAll, then waits up to bound for every task to end. True when none
  // is left; otherwise logs owner and the names of the tasks still running.
  // On a runtime thread, where waiting could deadlock, it only cancels and
  // reports whether the group is already empty.
  bool Close(std::string_view owner, std::chrono::milliseconds bound);

  bool closed() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->closed;
  }

  // Blocks until every task has finished (not from a runtime thread).
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->entries.empty(); });
  }

  // Tasks running now, and their names.
  size_t size() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->entries.size();
  }
  std::vector<std::string> Running() const;

 private:
  struct Entry {
    asio::any_io_executor ex;
    std::string name;
    asio::cancellation_signal signal;
    std::function<void()> stop;
    std::list<std::shared_ptr<Entry>>::iterator it;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::list<std::shared_ptr<Entry>> entries;
  };

  static void Stop(const std::shared_ptr<Entry>& e) {
    if (e->stop) {
      e->stop();
      return;
    }
    // A cancellation signal is not thread-safe: emit it on the task's own
    // executor. A task that has finished meanwhile has no handler left in
    // its slot, and the emit does nothing.
    asio::post(e->ex, [e] { e->signal.emit(asio::cancellation_type::terminal); });
  }
  // Logs an exception that ended the task name (a cancelled wait that
  // surfaced as an exception is the task's normal end, and stays quiet).
  static void ReportEscaped(const std::string& name, std::exception_ptr ep);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace emberlane
