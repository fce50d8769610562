// Stopping a process on SIGINT and SIGTERM.
//
// The first signal cancels a context that everything the process runs
// watches; the process then closes what it runs and returns from main. A
// second signal, or a close that outlasts the bound, ends the process at
// once with status 1.
#pragma once

#include <spawn.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/context.h"

namespace emberlane {

// How long a process may take to close what it runs after the first signal.
inline constexpr std::chrono::seconds kStopBound{8};

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, whose mask every thread
  // it starts afterwards inherits, and starts the thread that takes them.
  // Create it before any other thread exists: a thread started earlier
  // would still die of the signal's default action.
  explicit StopSignals(std::chrono::milliseconds bound = kStopBound);
  // Ends the signal thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Cancelled by the first signal.
  const Context& stopping() const { return ctx_; }
  // The first signal taken, 0 before one came.
  int received() const { return received_; }

 private:
  void Run();

  std::chrono::milliseconds bound_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::atomic<int> received_{0};
  int sigfd_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

// Sets attr so that a spawned child starts with no signal blocked and the
// default actions of SIGINT, SIGTERM and SIGPIPE, whatever this process
// blocks or ignores.
void DefaultSignalsForChild(posix_spawnattr_t* attr);

}  // namespace emberlane
