// emberlane up: a member's node in the foreground, with the roles named on
// the command line, until SIGINT or SIGTERM stops it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/membership.h"
#include "agent/sharing.h"
#include "client/coord/coordinator.h"
#include "client/coord/identity.h"
#include "client/coord/state.h"
#include "client/node/node.h"
#include "client/node/socks.h"
#include "client/statuspage.h"
#include "common/context.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/net.h"
#include "common/runtime.h"
#include "common/signals.h"
#include "common/tasks.h"
#include "emberlane/addrbook.h"
#include "emberlane/commands.h"
#include "emberlane/mesh.h"

namespace emberlane::cmd {

using namespace std::chrono_literals;

namespace {

constexpr auto kRelayReserveTimeout = 20s;
constexpr auto kRefreshInterval = 300s;
constexpr auto kHeartbeatInterval = 30s;
// A coordinator request that nothing else bounds: the directory, an
// announcement, the status page's fetch.
constexpr auto kRequestTimeout = 20s;

// Reads the directory and replaces the address book, the allowed-peer set
// and the usage report's member list; returns the members. A failed fetch
// changes nothing.
std::optional<std::vector<api::MemberInfo>> RefreshDirectory(const Context& ctx, client::Coordinator& coord,
                                                             client::Node& node, AddrBook& book) {
  auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
  auto members = agent::RefreshDirectory(rctx, coord, node);
  cancel();
  if (!members) return std::nullopt;
  book.update(*members);
  return std::move(*members);
}

// One line when the directory does not list the chosen exit as one. The
// node starts all the same: the exit may announce itself later.
void CheckExit(const std::vector<api::MemberInfo>& members, const std::string& exit) {
  for (const auto& m : members) {
    if (m.PeerID != exit) continue;
    if (!m.IsExit) {
      log::Printf("warning: member %s does not offer exit service; connections through it fail until it does",
                  exit.c_str());
    }
    return;
  }
  log::Printf("warning: exit %s is not in the member directory of this network", exit.c_str());
}

void ServeStatusPage(Runtime& runtime, const Context& ctx, const std::shared_ptr<client::Coordinator>& coord,
                     tcp::acceptor& a, std::string exit, client::UsageFetcher usage) {
  asio::thread_pool blocking(2);
  auto fetch = [coord, ctx] {
    auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestTimeout);
    auto dir = coord->Directory(rctx);
    cancel();
    return dir;
  };
  auto page = std::make_shared<const client::StatusPage>(fetch, coord->Membership().VirtualIP, std::move(exit),
                                                         std::move(usage));
  (void)RunBlocking<void>(runtime.executor(), client::ServeStatusPage(a, page, blocking.get_executor()));
  blocking.join();
}

// The SOCKS5 proxy asks for no password: anyone who reaches the listener
// can use the exit in this member's name.
bool LoopbackOnly(const tcp::acceptor& a) {
  boost::system::error_code ec;
  auto ep = a.local_endpoint(ec);
  if (ec) return false;
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip.is_loopback();
}

// The threads up starts. Each of them watches the context that stopping
// cancels, and all are joined before up ends, so none outlives the state,
// the node or the runtime it uses.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { JoinAll(); }
  template <class F>
  void Start(F&& fn) {
    threads_.emplace_back(std::forward<F>(fn));
  }
  void JoinAll() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// Closes a on its own event loop once ctx ends, which ends the accept loop
// that serves it.
void CloseWhenDone(const Context& ctx, const std::shared_ptr<tcp::acceptor>& a) {
  ctx.OnCancel([a] {
    asio::post(a->get_executor(), [a] {
      boost::system::error_code ignored;
      a->close(ignored);
    });
  });
}

}  // namespace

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
  auto relays = client::RelaysFromState(st);
  auto coord = std::make_shared<client::HttpCoordinator>(st);

  Runtime runtime;
  HeapTrimmer trimmer;
  // Cancelled by SIGINT or SIGTERM: everything up started watches it.
  auto root = Context::WithCancel(signals.stopping());
  const Context bg = root.first;
  const Context::CancelFunc stop = root.second;
  Workers workers;
  TaskGroup tasks;
  std::vector<client::NodeOption> opts;
  opts.push_back(client::WithConnectionLoops(runtime.executors()));
  if (*port > 0) opts.push_back(client::WithListenPort(static_cast<int>(*port)));
  // The node ends by Close at the end, not with the context.
  auto created = client::Node::NewNode(runtime.executor(), Context::Background(), *id, relays, opts);
  if (!created) log::Fatal(created.error().message());
  std::shared_ptr<client::Node> node = *created;

  if (!relays.empty()) {
    auto [ctx, cancel] = Context::WithTimeout(bg, kRelayReserveTimeout);
    if (auto r = client::ReserveRelay(ctx, *node, relays[0]); !r) {
      log::Printf("relay reservation: %s", r.error().message().c_str());
    }
    cancel();
  }

  if (*provide) {
    if (!FileExists(JoinPath(folder, "exit-consent.json"))) {
      std::printf("%s\n", kConsentNotice);
      std::fflush(stdout);
      std::_Exit(1);
    }
    node->usage().SetFile(JoinPath(folder, client::kUsageFile));
    agent::StartSharing(node, *rate);
    if (*rate > 0) {
      log::Printf("providing exit service (default exit policy, at most %s per member)",
                  FormatRate(*rate).c_str());
    } else {
      log::Print("providing exit service (default exit policy)");
    }
  }
  if (*relay) {
    node->SetRelay(true);
    log::Print("relaying multi-hop traffic for members (no internet egress)");
  }

  // What this member announces, at start and then with every heartbeat:
  // its addresses of the moment and the roles of the command line.
  auto announcement = [node, is_exit = *provide, is_relay = *relay, subnets = SplitSubnets(*subnet)] {
    return agent::Announcement(*node, is_exit, is_relay, subnets);
  };
  if (auto r = agent::AnnounceOnce(bg, kRequestTimeout, *coord, announcement()); !r) {
    log::Printf("announce: %s", r.error().message().c_str());
  }

  auto book = std::make_shared<AddrBook>();
  if (*relay) node->SetHopResolver([book](const p2p::PeerId& p) { return book->lookup(p); });
  auto refresh = [coord, node, book, bg] { (void)RefreshDirectory(bg, *coord, *node, *book); };
  auto first_dir = RefreshDirectory(bg, *coord, *node, *book);

  workers.Start([coord, bg, refresh] { coord->SubscribeEvents(bg, refresh); });
  workers.Start([bg, refresh] {
    while (!bg.WaitFor(kRefreshInterval)) refresh();
  });
  if (*provide || *relay) {
    workers.Start([bg, coord, announcement] {
      agent::RunHeartbeat(bg, agent::HeartbeatTimings{kHeartbeatInterval, kRequestTimeout},
                          [&]() -> std::optional<agent::Beat> { return agent::Beat{coord, announcement()}; });
    });
  }
  if (!ui->empty()) {
    // Listen before announcing the page: the port may be taken, perhaps by
    // another member's page, which must not pass for this one.
    auto acc = ListenTCP(runtime.executor(), *ui);
    if (!acc) {
      log::Printf("web UI: %s", acc.error().message().c_str());
    } else {
      log::Printf("web UI on http://%s", ui->c_str());
      auto a = std::make_shared<tcp::acceptor>(std::move(*acc));
      CloseWhenDone(bg, a);
      client::UsageFetcher usage;
      if (*provide) {
        usage = [node]() -> std::optional<api::Usage> {
          return node->usage().Report(static_cast<int64_t>(std::time(nullptr)));
        };
      }
      workers.Start([&runtime, coord, a, bg, ex = *exit, usage] { ServeStatusPage(runtime, bg, coord, *a, ex, usage); });
    }
  }
  std::shared_ptr<client::Mesh> the_mesh;
  if (*mesh) the_mesh = StartMesh(runtime, tasks, bg, node, *id, *coord);

  if (!exit->empty()) {
    auto exit_id = p2p::PeerId::Decode(*exit);
    if (!exit_id) log::Fatal("bad exit peer id:" + exit_id.error().message());
    if (first_dir) CheckExit(*first_dir, exit_id->ToString());
    auto r = client::ConnectToMember(bg, *node, *coord, *exit_id);
    if (!r && !bg.Done()) log::Fatalf("connect to exit: %s", r.error().message().c_str());
    if (r) {
      auto acc = ListenTCP(runtime.executor(), *socks);
      if (!acc) log::Fatal(acc.error().message());
      if (!LoopbackOnly(*acc)) {
        log::Printf(
            "warning: the SOCKS5 proxy on %s has no authentication: anyone who can reach it can use your exit",
            socks->c_str());
      }
      log::Printf("SOCKS5 proxy on %s routing through %s", socks->c_str(), exit_id->ToString().c_str());
      auto server = client::SocksServer::NewSocksServer(node, *exit_id);
      auto a = std::make_shared<tcp::acceptor>(std::move(*acc));
      CloseWhenDone(bg, a);
      auto served = RunBlocking<void>(runtime.executor(), server->Serve(*a));
      if (!bg.Done()) log::Fatal(served ? std::string("accept loop ended") : served.error().message());
      server->Close(kStopBound);
    }
  } else {
    log::Print("running. Ctrl-C to stop.");
    bg.Wait();
  }

  // Stopping: every thread and task up started ends with the context and is
  // joined before the node and the event loops they use go away.
  log::Print("stopping");
  stop();
  workers.JoinAll();
  tasks.Close("stopping", kStopBound);
  the_mesh.reset();
  node->Close();
  runtime.Stop();
  log::Print("stopped");
}

}  // namespace emberlane::cmd
