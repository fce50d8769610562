// Waiting in tests for something to happen: a condition checked until it
// holds or a bound passes, never a fixed sleep standing in for an event.
#pragma once

#include <chrono>
#include <functional>

namespace emberlane::testing {

// Checks cond every few milliseconds until it holds (true) or timeout has
// passed (false, after one last check).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

}  // namespace emberlane::testing
