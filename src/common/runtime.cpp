#include "common/runtime.h"

namespace emberlane {
namespace {
thread_local bool tls_runtime_thread = false;
}

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  work_.emplace(io_.get_executor());
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      tls_runtime_thread = true;
      io_.run();
    });
  }
}

Runtime::~Runtime() { Stop(); }

void Runtime::Stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

bool Runtime::OnRuntimeThread() { return tls_runtime_thread; }

}  // namespace emberlane
