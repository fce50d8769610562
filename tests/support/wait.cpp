#include "support/wait.h"

#include <algorithm>
#include <thread>

namespace emberlane::testing {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  using namespace std::chrono_literals;
  auto end = std::chrono::steady_clock::now() + timeout;
  // Quick checks first, then a pause that grows to 50 ms: a condition that
  // holds soon is seen soon, a long wait does not spin.
  auto pause = 1ms;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 50ms);
  }
  return cond();
}

}  // namespace emberlane::testing
