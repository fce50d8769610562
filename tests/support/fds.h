// Counting a process's open descriptors, for tests that check that closing
// something gives back every socket, timer and pipe it took.
#pragma once

#include <cstddef>

namespace emberlane::testing {

// Descriptors open in process pid (0: this process), read from /proc.
size_t OpenFds(int pid = 0);

}  // namespace emberlane::testing
