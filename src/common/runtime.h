// The process-wide data-plane runtime and the bridge from blocking
// control-plane code into it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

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

}  // namespace emberlane
