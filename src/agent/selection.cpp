/*
 * Chooses exits and relays from the member list and times exits in parallel. Filters on role,
 * freshness and identity yield the candidates, MeasureAll hands them to a bounded set of detached
 * threads sharing one queue, and BestIndex turns the latencies, kept in input order, into a
 * position in that input. MeasureAll may return while its threads still run, so WaitIdle waits on
 * a separate counter of running threads.
 */
#include "agent/selection.h"

#include <algorithm>
#include <random>
#include <thread>

#include "common/log.h"
#include "p2p/multiaddr/multiaddr.h"

namespace emberlane::agent {
namespace {

using Clock = std::chrono::steady_clock;

// The caller's lock must outlive its use of the returned generator, which all threads share.
std::mt19937_64& ShuffleSource(std::unique_lock<std::mutex>& lock) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  lock = std::unique_lock<std::mutex>(mu);
  return rng;
}

bool PublicHost(const std::string& h) {
  return !h.empty() && h.rfind("127.", 0) != 0 && h != "::1" && h != "localhost";
}

bool NamesHost(uint32_t code) {
  return code == p2p::ma::kIp4 || code == p2p::ma::kIp6 || code == p2p::ma::kDns || code == p2p::ma::kDns4 ||
         code == p2p::ma::kDns6;
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The order of addrs decides, as the first host found wins; text that doesn't parse is passed
// over.
std::string HostOf(const std::vector<std::string>& addrs) {
  for (const auto& text : addrs) {
    auto addr = p2p::Multiaddr::Parse(text);
    if (!addr) continue;
    for (const auto& c : addr->components()) {
      if (NamesHost(c.code) && !c.value.empty()) return c.value;
    }
  }
  return "";
}

bool Fresh(const api::MemberInfo& m, int64_t now) {
  return m.last_seen > 0 && now - m.last_seen <= kFreshWindow.count();
}

std::vector<p2p::PeerId> ExitCandidates(const std::vector<api::MemberInfo>& members, const std::string& self,
                                        int64_t now) {
  std::vector<p2p::PeerId> ids;
  for (const auto& m : members) {
    if (!m.is_exit || !Fresh(m, now) || m.peer_id == self) continue;
    if (auto id = p2p::PeerId::Decode(m.peer_id)) ids.push_back(std::move(*id));
  }
  return ids;
}

Result<RelayPlan> PlanRelays(const std::vector<api::MemberInfo>& members, const std::string& exit,
                             const std::string& self, int64_t hops, int64_t now) {
  RelayPlan plan;
  for (const auto& m : members) {
    if (m.peer_id == exit) plan.exit_addrs = m.addrs.value_or(std::vector<std::string>{});
  }
  // Empty when the exit is not listed or has no usable address; no public relay host then equals
  // it.
  const std::string exit_host = HostOf(plan.exit_addrs);

  std::vector<client::HopInfo> all, distinct;
  std::vector<std::string> taken;  // public hosts already in distinct
  for (const auto& m : members) {
    if (m.peer_id == exit || m.peer_id == self || !m.is_relay || !Fresh(m, now)) continue;
    auto id = p2p::PeerId::Decode(m.peer_id);
    if (!id) continue;
    client::HopInfo hop{*id, m.addrs.value_or(std::vector<std::string>{})};
    all.push_back(hop);
    std::string h = HostOf(hop.addrs);
    // An empty or loopback host can't tell two machines apart, so such relays skip the duplicate
    // test and enter distinct.
    if (PublicHost(h)) {
      if (h == exit_host || std::find(taken.begin(), taken.end(), h) != taken.end()) continue;
      taken.push_back(h);
    }
    distinct.push_back(std::move(hop));
  }

  const size_t need = hops > 1 ? static_cast<size_t>(hops - 1) : 0;
  // Different hosts are preferred, not required. With hops 3, two relays are needed: if two share
  // one host and a third sits on the exit's host, distinct holds one, so the pool is all three.
  std::vector<client::HopInfo>& pool = distinct.size() >= need ? distinct : all;
  if (pool.size() < need) {
    return Fail(log::Sprintf("multi-hop needs %zu relays, only %zu available", need, pool.size()));
  }
  {
    // Filled by ShuffleSource while the arguments are evaluated, this lock covers the whole
    // shuffle.
    std::unique_lock<std::mutex> lock;
    std::shuffle(pool.begin(), pool.end(), ShuffleSource(lock));
  }
  pool.resize(need);
  plan.relays = std::move(pool);
  return plan;
}

int BestIndex(const std::vector<std::optional<std::chrono::nanoseconds>>& latencies) {
  int best = -1;
  for (size_t i = 0; i < latencies.size(); ++i) {
    if (!latencies[i]) continue;
    // The strict comparison lets the earlier exit win a tie: none, 40, 25, 25 ms gives 2. Without
    // any latency the result stays -1.
    if (best < 0 || *latencies[i] < *latencies[best]) best = static_cast<int>(i);
  }
  return best;
}

std::vector<std::optional<std::chrono::nanoseconds>> Measurer::MeasureAll(const Context& ctx,
                                                                          Clock::duration deadline,
                                                                          const std::vector<p2p::PeerId>& exits,
                                                                          MeasureFn measure) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<std::chrono::nanoseconds>> lat;
    size_t next = 0, done = 0;
    bool answered = false;
  };
  // Shared ownership keeps the queue and results alive for workers that outlast this call.
  auto sh = std::make_shared<Shared>();
  sh->lat.resize(exits.size());
  const auto until = Clock::now() + deadline;
  auto [mctx, cancel] = Context::WithDeadline(ctx, until);

  auto inflight = inflight_;
  auto worker = [inflight, sh, exits, mctx = mctx, measure = std::move(measure)] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(sh->mu);
        if (sh->next >= exits.size() || sh->answered) break;
        i = sh->next++;
      }
      auto r = measure(mctx, exits[i]);
      std::lock_guard<std::mutex> lock(sh->mu);
      // A failed measurement leaves its entry empty but still counts as done, or the wait below
      // would last until the deadline.
      if (r && !sh->answered) sh->lat[i] = *r;
      ++sh->done;
      sh->cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(inflight->mu);
    if (--inflight->count == 0) inflight->cv.notify_all();
  };
  size_t n = std::min(exits.size(), kMaxParallelMeasurements);
  {
    // Counted before the threads start, so WaitIdle can't see zero while a worker is about to run.
    std::lock_guard<std::mutex> lock(inflight->mu);
    inflight->count += n;
  }
  for (size_t i = 0; i < n; ++i) std::thread(worker).detach();

  // Cancelling doesn't signal cv by itself; this wakes the wait early.
  auto id = mctx.OnCancel([sh] {
    std::lock_guard<std::mutex> lock(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(sh->mu);
  // With no exits, 0 equals 0 and the call returns at once.
  sh->cv.wait_until(lock, until, [&, &mctx = mctx] { return sh->done == exits.size() || mctx.Done(); });
  // From here on workers take no further exit and drop late results.
  sh->answered = true;
  auto out = sh->lat;
  lock.unlock();
  mctx.RemoveCallback(id);
  cancel();
  return out;
}

bool Measurer::WaitIdle(Clock::duration bound) {
  std::unique_lock<std::mutex> lock(inflight_->mu);
  return inflight_->cv.wait_for(lock, bound, [&] { return inflight_->count == 0; });
}

}  // namespace emberlane::agent
