/*
 * Recovers through the caller's callbacks alone, so it holds no state, and a later step runs only
 * when an earlier one failed.
 */
#include "agent/failover.h"

#include "common/log.h"

namespace emberlane::agent {

void FailOver(const p2p::PeerId& exit, bool automatic, const FailoverActions& act) {
  if (automatic) {
    auto best = act.select_best();
    if (!best) {
      log::Printf("failover auto-select: %s", best.error().message().c_str());
      return;
    }
    if (auto r = act.connect(*best, true); !r) {
      log::Printf("failover auto-select: %s", r.error().message().c_str());
    }
    return;
  }
  // The ping runs only after a successful connect; either failing leads on to the measurement.
  if (act.connect(exit, false) && act.ping(exit)) return;
  if (auto best = act.select_best()) (void)act.connect(*best, *best != exit);
}

}  // namespace emberlane::agent
