#include "common/runtime.h"

#include <malloc.h>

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
