// A token bucket per client address: each address may make `burst` requests
// at once and then one more every `interval`. Thread-safe. Buckets that
// have filled up again are dropped, so the table stays small.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace emberlane::coordinator {

struct RateLimit {
  double burst = 10;
  std::chrono::milliseconds interval{6000};  // refill time of one request
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(RateLimit limit) : limit_(limit) {}

  // Takes one request from key's bucket; false when the bucket is empty.
  bool Allow(const std::string& key, Clock::time_point now = Clock::now());
  size_t size() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  double Refill(const Bucket& b, Clock::time_point now) const;

  static constexpr size_t kPruneAbove = 4096;
  RateLimit limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point last_prune_{};
};

}  // namespace emberlane::coordinator
