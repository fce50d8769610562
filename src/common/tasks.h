// A group that owns the coroutines it spawns and ends them together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "common/asio.h"

namespace emberlane {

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
