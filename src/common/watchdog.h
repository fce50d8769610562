// A one-shot timer guarding a span of work: one deadline around a whole dial
// and upgrade, a handshake, a copy, rather than a deadline per read.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "common/asio.h"

namespace emberlane {

// Runs on_expire once, on ex, at deadline unless the watchdog is destroyed
// first. May be destroyed on any thread.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline,
           std::function<void()> on_expire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Whether on_expire has run.
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> fired_;
};

}  // namespace emberlane
