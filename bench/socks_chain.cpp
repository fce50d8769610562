// A SOCKS5 front end of a joined member that routes through relays to an
// exit, for measuring multi-hop paths ("emberlane up" routes straight to
// one exit). Runs with the member's own HOME:
//
//   socks_chain -socks 127.0.0.1:PORT -exit PEERID -relays PEERID[,PEERID...]
#include <sys/resource.h>

#include <cstdio>
#include <sstream>

#include "client/coord/coordinator.h"
#include "client/coord/identity.h"
#include "client/node/node.h"
#include "client/node/socks.h"
#include "client/coord/state.h"
#include "client/node/tunnel.h"
#include "common/context.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/runtime.h"

using namespace emberlane;

// Loads the member's saved state and identity, looks up the exit and relays in the coordinator's
// directory, and serves SOCKS5 over the path they form. The steps build on each other: the state
// gives access to the directory and the relays for the node, the directory gives the addresses of
// the hops, and the server gets its path before it accepts anyone. Each failed check ends in
// log::Fatal, and the code after it uses the result at once, so it relies on that call not
// returning.
int main(int argc, char** argv) {
  FlagSet fs("socks_chain");
  auto* socks = fs.String("socks", "127.0.0.1:1080", "local SOCKS5 listen address (IPv4)");
  auto* exit = fs.String("exit", "", "exit peer ID");
  auto* relays_text = fs.String("relays", "", "relay peer IDs in path order, comma-separated");
  fs.ParseOrExit(std::vector<std::string>(argv + 1, argv + argc));
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : ".";
  auto st = client::LoadState(home + "/.config/emberlane/state.json");
  if (!st) log::Fatal(st.error().message());
  auto id = client::LoadOrCreateIdentity(home + "/.config/emberlane/id.key");
  if (!id) log::Fatal(id.error().message());
  auto dir = client::HttpCoordinator(*st).Directory();
  if (!dir) log::Fatal(dir.error().message());
  // Looks in the directory fetched once above, so later address changes are not seen. A member
  // listed without addresses gives an empty list; an unlisted peer is fatal.
  auto addrs_of = [&](const std::string& peer) {
    for (const auto& m : dir->members.value_or(std::vector<api::MemberInfo>{})) {
      if (m.peer_id == peer) return m.addrs.value_or(std::vector<std::string>{});
    }
    log::Fatal("not in the directory: " + peer);
    return std::vector<std::string>{};
  };

  Runtime runtime;
  auto node = client::Node::NewNode(runtime.executor(), Context::Background(), *id, client::RelaysFromState(*st),
                                    {client::WithConnectionLoops(runtime.executors())});
  if (!node) log::Fatal(node.error().message());
  auto exit_id = p2p::PeerId::Decode(*exit);
  if (!exit_id) log::Fatal("bad exit peer id");
  std::vector<client::HopInfo> hops;
  std::stringstream ss(*relays_text);
  // Keeps the order of the flag: "A,B" makes A the first hop and B the second. An empty flag runs
  // the loop zero times and leaves no relays.
  for (std::string r; std::getline(ss, r, ',');) {
    auto rid = p2p::PeerId::Decode(r);
    if (!rid) log::Fatal("bad relay peer id " + r);
    hops.push_back(client::HopInfo{*rid, addrs_of(r)});
  }
  auto server = client::SocksServer::NewSocksServer(*node, *exit_id);
  server->SetPath(*exit_id, addrs_of(*exit), hops, true);
  auto colon = socks->rfind(':');
  tcp::acceptor acc(runtime.executor(), tcp::endpoint(asio::ip::make_address(socks->substr(0, colon)),
                                                      static_cast<uint16_t>(std::stoi(socks->substr(colon + 1)))));
  log::Printf("SOCKS5 proxy on %s through %zu relays", socks->c_str(), hops.size());
  // Holds the main thread for as long as the proxy serves. Any return means it has stopped, so
  // even an end without an error is reported as fatal.
  auto r = RunBlocking<void>(runtime.executor(), server->Serve(acc));
  log::Fatal(r ? std::string("accept loop ended") : r.error().message());
}
