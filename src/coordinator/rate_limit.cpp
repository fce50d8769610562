/*
 * Refills each bucket only when a request or a prune looks at it, from the time passed since its
 * last use, so no timer runs.
 */
#include "coordinator/rate_limit.h"

#include <algorithm>

namespace emberlane::coordinator {

double RateLimiter::Refill(const Bucket& b, Clock::time_point now) const {
  double gained = limit_.interval.count() > 0
                      ? std::chrono::duration<double, std::milli>(now - b.at).count() / limit_.interval.count()
                      : limit_.burst;
  // With burst 10 and a 6000 ms interval, 3 tokens left 12 s ago count as 3 + 2 = 5.
  return std::min(limit_.burst, b.tokens + std::max(0.0, gained));
}

bool RateLimiter::Allow(const std::string& key, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (buckets_.size() > kPruneAbove && now - last_prune_ >= std::chrono::seconds(1)) {
    last_prune_ = now;
    // A full bucket equals the one try_emplace would create, so dropping it changes no answer.
    std::erase_if(buckets_, [&](const auto& kv) { return Refill(kv.second, now) >= limit_.burst; });
  }
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{limit_.burst, now});
  Bucket& b = it->second;
  b.tokens = Refill(b, now);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

size_t RateLimiter::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

}  // namespace emberlane::coordinator
