// The member's standing with its coordinator, shared by the daemon's engine
// and `up`: the directory refresh that keeps the node's allowed peers and
// its usage report's member list current, and the heartbeat that keeps the
// member's announcement fresh (an exit unseen for kFreshWindow is passed
// over by the others).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/records.h"
#include "client/coord/coordinator.h"
#include "client/node/node.h"
#include "common/context.h"
#include "common/error.h"

namespace emberlane::agent {

// Reads the directory and makes its members the node's allowed peers and
// the usage report's member list; returns the members. A failed fetch
// changes nothing.
Result<std::vector<api::MemberInfo>> RefreshDirectory(const Context& ctx, client::Coordinator& coord,
                                                      client::Node& node);

// What the member announces of itself now: the node's addresses and its
// roles.
client::AnnounceRequest Announcement(const client::Node& node, bool exit, bool relay,
                                     std::vector<std::string> subnets = {});

// One announcement under ctx and at most bound.
Result<void> AnnounceOnce(const Context& ctx, std::chrono::milliseconds bound, client::Coordinator& coord,
                          const client::AnnounceRequest& req);

// One beat of a heartbeat: whom to tell what.
struct Beat {
  std::shared_ptr<client::Coordinator> coord;
  client::AnnounceRequest req;
};

struct HeartbeatTimings {
  std::chrono::milliseconds interval{std::chrono::seconds(30)};
  // The bound of one announcement.
  std::chrono::milliseconds request{std::chrono::seconds(20)};
};

// Announces what next() returns every interval until ctx ends; a beat for
// which it returns nothing is skipped. A failed announcement is logged and
// the next beat tries again.
void RunHeartbeat(const Context& ctx, const HeartbeatTimings& timings,
                  const std::function<std::optional<Beat>()>& next);

}  // namespace emberlane::agent
