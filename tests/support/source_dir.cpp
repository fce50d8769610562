// The only file built with the checkout's path: every other file compiles
// the same in any clone, which lets clones share a compiler cache.
#include "support/process.h"

namespace emberlane::testing {

std::string SourceDir() { return EMBERLANE_SOURCE_DIR; }

}  // namespace emberlane::testing
