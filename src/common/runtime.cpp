#include "common/runtime.h"

#include <malloc.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/log.h"
#include "common/tasks.h"

namespace emberlane {
namespace {
thread_local bool tls_runtime_thread = false;
}

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < threads; ++i) {
    // Each loop is run by one thread (the hint lets Asio skip waking others).
    loops_.push_back(std::make_unique<Loop>(1));
    work_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) {
    threads_.emplace_back([io = loop.get()] {
      tls_runtime_thread = true;
      io->run();
    });
  }
}

Runtime::~Runtime() {
  Stop();
  // Shutting a loop down destroys its pending handlers, coroutine frames
  // among them, and what they own can reach into the other loops: a frame
  // may hold the last reference to a host whose tasks live on another loop,
  // and ending those tasks posts there (and releases strands of that loop).
  // So every loop is shut down while all of them still exist, a second time
  // for what the first pass posted, and only then are they destroyed.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto& loop : loops_) loop->Shutdown();
  }
  loops_.clear();
}

std::vector<asio::any_io_executor> Runtime::executors() const {
  std::vector<asio::any_io_executor> out;
  for (const auto& loop : loops_) out.push_back(loop->get_executor());
  return out;
}

void Runtime::Stop() {
  work_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

bool Runtime::OnRuntimeThread() { return tls_runtime_thread; }

namespace detail {
bool LoopStopped(const asio::any_io_executor& ex) {
  if (!ex) return true;
  using Plain = asio::io_context::executor_type;
  if (const auto* e = ex.target<Plain>()) return e->context().stopped();
  if (const auto* s = ex.target<asio::strand<Plain>>()) return s->get_inner_executor().context().stopped();
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return LoopStopped(s->get_inner_executor());
  return false;  // not a loop of ours: nothing to tell
}
}  // namespace detail

// ---- TaskGroup ----------------------------------------------------------------------

bool TaskGroup::Close(std::string_view owner, std::chrono::milliseconds bound) {
  CancelAll();
  if (Runtime::OnRuntimeThread()) return size() == 0;
  // Waits in slices, so that tasks whose loop has stopped (and will never
  // finish) do not hold the caller for the whole bound.
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (Wait(std::min(left, std::chrono::milliseconds(50)))) return true;
    if (left <= std::chrono::milliseconds(50)) break;
    std::lock_guard<std::mutex> lock(state_->mu);
    bool runnable = false;
    for (const auto& e : state_->entries) runnable = runnable || !detail::LoopStopped(e->ex);
    if (!runnable) break;
  }
  auto names = Running();
  std::string list;
  for (const auto& n : names) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  log::Printf("%.*s: %zu tasks did not end within %lld ms: %s", static_cast<int>(owner.size()), owner.data(),
              names.size(), static_cast<long long>(bound.count()), list.c_str());
  return false;
}

std::vector<std::string> TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> out;
  for (const auto& e : state_->entries) out.push_back(e->name);
  return out;
}

void TaskGroup::ReportEscaped(const std::string& name, std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    log::Printf("task %s ended by an exception: %s", name.c_str(), e.what());
  } catch (const std::exception& e) {
    log::Printf("task %s ended by an exception: %s", name.c_str(), e.what());
  } catch (...) {
    log::Printf("task %s ended by an exception", name.c_str());
  }
}

namespace {
// Below this much free heap a trim is not worth its walk over the arenas.
constexpr size_t kTrimAtFree = 4u << 20;
}  // namespace

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds interval) {
  thread_ = std::thread([this, interval] {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
      lock.unlock();
      TrimFree(kTrimAtFree);
      lock.lock();
    }
  });
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool HeapTrimmer::TrimFree(size_t min_free) {
  if (mallinfo2().fordblks < min_free) return false;
  malloc_trim(0);
  return true;
}

}  // namespace emberlane
