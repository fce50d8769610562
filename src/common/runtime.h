// The process-wide data-plane runtime and the bridge from blocking
// control-plane code into it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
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
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs an awaitable on ex and blocks the calling thread for its result.
// Refuses to run on a runtime thread, where waiting could deadlock.
template <class T>
Result<T> RunBlocking(const asio::any_io_executor& ex, awaitable<Result<T>> op) {
  if (Runtime::OnRuntimeThread()) return Fail("blocking call on a runtime thread");
  std::promise<Result<T>> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(op), [&p](std::exception_ptr e, Result<T> r) {
    if (e) {
      p.set_value(Fail("internal error: exception in coroutine"));
    } else {
      p.set_value(std::move(r));
    }
  });
  return f.get();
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

// Owns the coroutines it spawns: CancelAll asks every one of them to stop
// (through its cancellation slot), Wait blocks until all have finished.
// Spawn tasks on a strand: the cancellation is delivered through the task's
// executor, which must serialise it with the task itself.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { CancelAll(); }

  template <class Executor>
  void Spawn(const Executor& ex, awaitable<void> task) {
    std::shared_ptr<Entry> e;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->closed) return;
      e = std::make_shared<Entry>();
      e->ex = ex;
      state_->entries.push_back(e);
      e->it = std::prev(state_->entries.end());
    }
    auto state = state_;
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(e->signal.slot(), [state, e](std::exception_ptr) {
                     std::lock_guard<std::mutex> lock(state->mu);
                     state->entries.erase(e->it);
                     state->cv.notify_all();
                   }));
  }

  // Emits a cancellation to every running task; new spawns are refused.
  void CancelAll() {
    std::vector<std::shared_ptr<Entry>> running;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->closed = true;
      running.assign(state_->entries.begin(), state_->entries.end());
    }
    // A cancellation signal is not thread-safe: emit it on the task's own executor.
    for (auto& e : running) {
      asio::post(e->ex, [e] { e->signal.emit(asio::cancellation_type::terminal); });
    }
  }

  // Blocks until every task has finished (not from a runtime thread).
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->entries.empty(); });
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->entries.size();
  }

 private:
  struct Entry {
    asio::any_io_executor ex;
    asio::cancellation_signal signal;
    std::list<std::shared_ptr<Entry>>::iterator it;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    std::list<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace emberlane
