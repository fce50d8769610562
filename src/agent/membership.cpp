/*
 * Keeps a node and its coordinator in agreement in both directions: the directory flows into the
 * node's allowed peers and usage report, and the node's addresses and roles flow out as
 * announcements. RunHeartbeat blocks its thread and asks its callback anew for each beat, so a
 * changed coordinator or role takes effect at the next one.
 */
#include "agent/membership.h"

#include "common/log.h"

namespace emberlane::agent {

Result<std::vector<api::MemberInfo>> RefreshDirectory(const Context& ctx, client::Coordinator& coord,
                                                      client::Node& node) {
  EMB_TRY(dir, coord.Directory(ctx));
  auto members = client::MembersOf(dir);
  node.SetAllowedPeers(client::MemberPeerIds(members));
  node.usage().SetDirectory(members);
  return members;
}

client::AnnounceRequest Announcement(const client::Node& node, bool exit, bool relay,
                                     std::vector<std::string> subnets) {
  client::AnnounceRequest req;
  req.addrs = client::HostAddrStrings(node);
  req.exit = exit;
  req.relay = relay;
  req.subnets = std::move(subnets);
  return req;
}

Result<void> AnnounceOnce(const Context& ctx, std::chrono::milliseconds bound, client::Coordinator& coord,
                          const client::AnnounceRequest& req) {
  auto [rctx, cancel] = Context::WithTimeout(ctx, bound);
  auto r = coord.Announce(rctx, req);
  cancel();
  return r;
}

void RunHeartbeat(const Context& ctx, const HeartbeatTimings& timings,
                  const std::function<std::optional<Beat>()>& next) {
  // The wait comes first, so the first announcement goes out one full interval after the start.
  while (!ctx.WaitFor(timings.interval)) {
    auto beat = next();
    if (!beat || !beat->coord) continue;
    // An error once ctx has ended is not logged, since stopping can itself cause it.
    if (auto r = AnnounceOnce(ctx, timings.request, *beat->coord, beat->req); !r && !ctx.Done()) {
      log::Printf("heartbeat: %s", r.error().message().c_str());
    }
  }
}

}  // namespace emberlane::agent
