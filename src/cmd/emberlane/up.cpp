// emberlane up: a member's node in the foreground, with the roles named on
// the command line, until SIGINT or SIGTERM stops it.
#include <cstdio>
#include <cstdlib>

#include "client/coord/coordinator.h"
#include "client/coord/identity.h"
#include "client/coord/state.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/net.h"
#include "common/rate.h"
#include "common/signals.h"
#include "emberlane/addrbook.h"
#include "emberlane/commands.h"
#include "emberlane/up_node.h"

namespace emberlane::cmd {

void CmdUp(const std::string& folder, const std::string& key_path, const std::string& state_path,
           const Args& args) {
  FlagSet fs("up");
  auto* socks = fs.String("socks", "127.0.0.1:1080", "local SOCKS5 listen address");
  auto* exit = fs.String("exit", "", "exit peer ID to route through");
  auto* provide = fs.Bool("provide", false, "act as an exit for other members");
  auto* mesh = fs.Bool("mesh", false, "enable layer-3 mesh (needs root for the TUN device)");
  auto* subnet = fs.String("subnet", "", "advertise LAN CIDRs as a subnet router (comma-separated; needs -mesh)");
  auto* ui = fs.String("ui", "", "serve a local status web UI on this address (e.g. 127.0.0.1:8765)");
  auto* port = fs.Int("port", 0,
                      "fixed libp2p listen port (0 = ephemeral); set on public exits so peers can dial directly and "
                      "bypass the relay");
  auto* relay = fs.Bool("relay", false,
                        "act as a multi-hop relay: forward encrypted traffic between members (never egresses to the "
                        "internet under your IP)");
  auto* member_rate = fs.String("member-rate", "",
                                "with -provide: the most each member may use of this exit, each way (e.g. 20MB/s)");
  fs.ParseOrExit(args);
  RaiseFileLimit();
  // Before any thread starts, so that every thread leaves the stop signals
  // to the one that takes them.
  StopSignals signals;
  auto rate = ParseRate(*member_rate);
  if (!rate) log::Fatal(rate.error().message());

  auto loaded = client::LoadState(state_path);
  if (!loaded) log::Fatal("not joined yet:" + loaded.error().message());
  const client::State st = std::move(*loaded);
  // Held until the process ends: a second node on this folder would be the
  // same peer and take this one's connections away.
  auto folder_lock = client::LockConfigFolder(folder);
  if (!folder_lock) log::Fatal(folder_lock.error().message());
  auto id = client::LoadOrCreateIdentity(key_path);
  if (!id) log::Fatal(id.error().message());
  if (*provide && !FileExists(JoinPath(folder, "exit-consent.json"))) {
    std::printf("%s\n", kConsentNotice);
    std::fflush(stdout);
    std::_Exit(1);
  }

  UpOptions opts;
  opts.folder = folder;
  opts.socks = *socks;
  opts.exit = *exit;
  opts.provide = *provide;
  opts.member_rate = *rate;
  opts.relay = *relay;
  opts.mesh = *mesh;
  opts.subnets = SplitSubnets(*subnet);
  opts.ui = *ui;
  opts.port = static_cast<int>(*port);
  // Cancelled by SIGINT or SIGTERM.
  RunUp(signals.stopping(), opts, *id, client::RelaysFromState(st), std::make_shared<client::HttpCoordinator>(st));
}

}  // namespace emberlane::cmd
