/*
 * Counts the entries of /proc's fd folder. That includes ".", ".." and, for this process, the
 * listing's own descriptor, so compare counts with each other.
 */
#include "support/fds.h"

#include <dirent.h>

#include <string>

namespace emberlane::testing {

size_t OpenFds(int pid) {
  const std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  size_t n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace emberlane::testing
