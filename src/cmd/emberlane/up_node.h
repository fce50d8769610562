// The node that `emberlane up` runs, apart from its command line: the
// roles, the membership's coordinator and the timings come in, so that the
// same run can be given a coordinator in memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/coord/coordinator.h"
#include "client/coord/identity.h"
#include "client/node/node.h"
#include "common/context.h"

namespace emberlane::cmd {

struct UpTimings {
  std::chrono::milliseconds relay_reserve{std::chrono::seconds(20)};
  // The directory is read again this often, besides on every event.
  std::chrono::milliseconds refresh{std::chrono::seconds(300)};
  // An exit or relay announces itself again this often.
  std::chrono::milliseconds heartbeat{std::chrono::seconds(30)};
  // A coordinator request that nothing else bounds: the directory, an
  // announcement, the status page's fetch.
  std::chrono::milliseconds request{std::chrono::seconds(20)};
};

struct UpOptions {
  std::string folder;                // the configuration folder (usage file, exit consent)
  std::string socks;                 // the SOCKS5 listen address, with an exit
  std::string exit;                  // the exit's peer ID, or none
  bool provide = false;              // share this member's internet connection
  int64_t member_rate = 0;           // with provide: the cap per member, bytes per second (0: none)
  bool relay = false;                // forward multi-hop traffic
  bool mesh = false;                 // the layer-3 mesh
  std::vector<std::string> subnets;  // LAN prefixes announced as a subnet router
  std::string ui;                    // the status page's listen address, or none
  int port = 0;                      // the fixed libp2p listen port (0: ephemeral)
  UpTimings timings;
  // Called once everything is started, before up connects to its exit or
  // waits; node lives until RunUp returns.
  std::function<void(client::Node& node)> on_running;
};

// Runs the member's node with the roles of opts until ctx ends (or, with
// an exit, until its SOCKS5 proxy stops), then ends every thread and task it
// started and closes the node before it returns. Errors that leave nothing
// to run (no node, an exit that cannot be reached, a SOCKS5 address that
// cannot be taken) are fatal.
void RunUp(const Context& ctx, const UpOptions& opts, const client::Identity& id,
           const std::vector<p2p::PeerInfo>& relays, const std::shared_ptr<client::Coordinator>& coord);

}  // namespace emberlane::cmd
