// Choosing an exit: which members count as exits and as relays, how a
// multi-hop path is planned, and measuring exits side by side to find the
// fastest. Everything here but the measurement is free of I/O.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "client/node/tunnel.h"
#include "common/context.h"
#include "common/error.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::agent {

// How long an exit counts as alive after its last announcement.
inline constexpr std::chrono::seconds kFreshWindow{90};
// Measurements that run at the same time.
inline constexpr size_t kMaxParallelMeasurements = 16;

int64_t UnixNow();

// The first host named in the addresses (the value of their first ip4,
// ip6, dns, dns4 or dns6 component), or "". Addresses that do not parse
// are skipped.
std::string HostOf(const std::vector<std::string>& addrs);

// Whether a member announced itself within the freshness window before now
// (Unix seconds). A LastSeen of 0 never counts.
bool Fresh(const api::MemberInfo& m, int64_t now);

// The fresh exits among the members, self left out, as decoded peer IDs in
// directory order.
std::vector<p2p::PeerId> ExitCandidates(const std::vector<api::MemberInfo>& members, const std::string& self,
                                        int64_t now);

struct RelayPlan {
  std::vector<std::string> exit_addrs;   // the exit's directory addresses
  std::vector<client::HopInfo> relays;   // the path, first hop first
};

// Picks hops-1 fresh member relays for a path to exit (its peer ID text),
// skipping the exit and self. Relays whose public host differs from the
// exit's and from each other's are preferred; when there are too few of
// them, any fresh relay will do. The chosen ones are taken in random order.
Result<RelayPlan> PlanRelays(const std::vector<api::MemberInfo>& members, const std::string& exit,
                             const std::string& self, int64_t hops, int64_t now);

// The index of the lowest latency; among equal ones the first. -1 when no
// entry holds a latency.
int BestIndex(const std::vector<std::optional<std::chrono::nanoseconds>>& latencies);

// One measurement of one exit under ctx: the time it took to answer.
using MeasureFn = std::function<Result<std::chrono::nanoseconds>(const Context& ctx, const p2p::PeerId& exit)>;

// Runs measurements side by side and keeps count of the ones still running,
// so that their owner can wait for them before what they use goes away.
class Measurer {
 public:
  Measurer() = default;
  Measurer(const Measurer&) = delete;
  Measurer& operator=(const Measurer&) = delete;

  // Measures every exit (at most kMaxParallelMeasurements at once), each
  // under a context that ends with ctx or after deadline, and answers by
  // the deadline, or at once when ctx ends; the result keeps the order of
  // exits. A measurement can outlast its deadline when what it calls does
  // not stop at once: its result is then dropped, and its thread finishes
  // on its own.
  std::vector<std::optional<std::chrono::nanoseconds>> MeasureAll(const Context& ctx,
                                                                  std::chrono::steady_clock::duration deadline,
                                                                  const std::vector<p2p::PeerId>& exits,
                                                                  MeasureFn measure);

  // Waits until no measurement runs any more, at most bound; true when none
  // does.
  bool WaitIdle(std::chrono::steady_clock::duration bound);

 private:
  // Shared with the measurement threads, since one may outlast the wait.
  struct Inflight {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
  };
  std::shared_ptr<Inflight> inflight_ = std::make_shared<Inflight>();
};

}  // namespace emberlane::agent
