#include "emberlane/up_node.h"

#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/membership.h"
#include "agent/sharing.h"
#include "client/node/socks.h"
#include "client/statuspage.h"
#include "common/files.h"
#include "common/log.h"
#include "common/net.h"
#include "common/rate.h"
#include "common/runtime.h"
#include "common/signals.h"
#include "common/tasks.h"
#include "emberlane/addrbook.h"
#include "emberlane/mesh.h"

namespace emberlane::cmd {

namespace {

// Reads the directory and replaces the address book, the allowed-peer set
// and the usage report's member list; returns the members. A failed fetch
// changes nothing.
std::optional<std::vector<api::MemberInfo>> RefreshDirectory(const Context& ctx, std::chrono::milliseconds bound,
                                                             client::Coordinator& coord, client::Node& node,
                                                             AddrBook& book) {
  auto [rctx, cancel] = Context::WithTimeout(ctx, bound);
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
    if (m.peer_id != exit) continue;
    if (!m.is_exit) {
      log::Printf("warning: member %s does not offer exit service; connections through it fail until it does",
                  exit.c_str());
    }
    return;
  }
  log::Printf("warning: exit %s is not in the member directory of this network", exit.c_str());
}

void ServeStatusPage(Runtime& runtime, const Context& ctx, std::chrono::milliseconds bound,
                     const std::shared_ptr<client::Coordinator>& coord, tcp::acceptor& a, std::string exit,
                     client::UsageFetcher usage) {
  asio::thread_pool blocking(2);
  auto fetch = [coord, ctx, bound] {
    auto [rctx, cancel] = Context::WithTimeout(ctx, bound);
    auto dir = coord->Directory(rctx);
    cancel();
    return dir;
  };
  auto page = std::make_shared<const client::StatusPage>(fetch, coord->Membership().virtual_ip, std::move(exit),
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

void RunUp(const Context& ctx, const UpOptions& opts, const client::Identity& id,
           const std::vector<p2p::PeerInfo>& relays, const std::shared_ptr<client::Coordinator>& coord) {
  const UpTimings& timings = opts.timings;
  Runtime runtime;
  HeapTrimmer trimmer;
  // Everything up started watches this context: it ends with ctx, or when
  // up stops by itself.
  auto root = Context::WithCancel(ctx);
  const Context bg = root.first;
  const Context::CancelFunc stop = root.second;
  Workers workers;
  TaskGroup tasks;
  std::vector<client::NodeOption> node_opts;
  node_opts.push_back(client::WithConnectionLoops(runtime.executors()));
  if (opts.port > 0) node_opts.push_back(client::WithListenPort(opts.port));
  // The node ends by Close at the end, not with the context.
  auto created = client::Node::NewNode(runtime.executor(), Context::Background(), id, relays, node_opts);
  if (!created) log::Fatal(created.error().message());
  std::shared_ptr<client::Node> node = *created;

  if (!relays.empty()) {
    auto [rctx, cancel] = Context::WithTimeout(bg, timings.relay_reserve);
    if (auto r = client::ReserveRelay(rctx, *node, relays[0]); !r) {
      log::Printf("relay reservation: %s", r.error().message().c_str());
    }
    cancel();
  }

  if (opts.provide) {
    node->usage().SetFile(JoinPath(opts.folder, client::kUsageFile));
    agent::StartSharing(node, opts.member_rate);
    if (opts.member_rate > 0) {
      log::Printf("providing exit service (default exit policy, at most %s per member)",
                  FormatRate(opts.member_rate).c_str());
    } else {
      log::Print("providing exit service (default exit policy)");
    }
  }
  if (opts.relay) {
    node->SetRelay(true);
    log::Print("relaying multi-hop traffic for members (no internet egress)");
  }

  // What this member announces, at start and then with every heartbeat:
  // its addresses of the moment and the roles of the command line.
  auto announcement = [node, is_exit = opts.provide, is_relay = opts.relay, subnets = opts.subnets] {
    return agent::Announcement(*node, is_exit, is_relay, subnets);
  };
  if (auto r = agent::AnnounceOnce(bg, timings.request, *coord, announcement()); !r) {
    log::Printf("announce: %s", r.error().message().c_str());
  }

  auto book = std::make_shared<AddrBook>();
  if (opts.relay) node->SetHopResolver([book](const p2p::PeerId& p) { return book->lookup(p); });
  auto refresh = [coord, node, book, bg, bound = timings.request] {
    (void)RefreshDirectory(bg, bound, *coord, *node, *book);
  };
  auto first_dir = RefreshDirectory(bg, timings.request, *coord, *node, *book);

  workers.Start([coord, bg, refresh] { coord->SubscribeEvents(bg, refresh); });
  workers.Start([bg, refresh, interval = timings.refresh] {
    while (!bg.WaitFor(interval)) refresh();
  });
  if (opts.provide || opts.relay) {
    workers.Start([bg, coord, announcement, timings] {
      agent::RunHeartbeat(bg, agent::HeartbeatTimings{timings.heartbeat, timings.request},
                          [&]() -> std::optional<agent::Beat> { return agent::Beat{coord, announcement()}; });
    });
  }
  if (!opts.ui.empty()) {
    // Listen before announcing the page: the port may be taken, perhaps by
    // another member's page, which must not pass for this one.
    auto acc = ListenTCP(runtime.executor(), opts.ui);
    if (!acc) {
      log::Printf("web UI: %s", acc.error().message().c_str());
    } else {
      log::Printf("web UI on http://%s", opts.ui.c_str());
      auto a = std::make_shared<tcp::acceptor>(std::move(*acc));
      CloseWhenDone(bg, a);
      client::UsageFetcher usage;
      if (opts.provide) {
        usage = [node]() -> std::optional<api::Usage> {
          return node->usage().Report(static_cast<int64_t>(std::time(nullptr)));
        };
      }
      workers.Start([&runtime, coord, a, bg, bound = timings.request, ex = opts.exit, usage] {
        ServeStatusPage(runtime, bg, bound, coord, *a, ex, usage);
      });
    }
  }
  std::shared_ptr<client::Mesh> the_mesh;
  if (opts.mesh) the_mesh = StartMesh(runtime, tasks, bg, node, id, *coord);
  if (opts.on_running) opts.on_running(*node);

  if (!opts.exit.empty()) {
    auto exit_id = p2p::PeerId::Decode(opts.exit);
    if (!exit_id) log::Fatal("bad exit peer id:" + exit_id.error().message());
    if (first_dir) CheckExit(*first_dir, exit_id->ToString());
    auto r = client::ConnectToMember(bg, *node, *coord, *exit_id);
    if (!r && !bg.Done()) log::Fatalf("connect to exit: %s", r.error().message().c_str());
    if (r) {
      auto acc = ListenTCP(runtime.executor(), opts.socks);
      if (!acc) log::Fatal(acc.error().message());
      if (!LoopbackOnly(*acc)) {
        log::Printf(
            "warning: the SOCKS5 proxy on %s has no authentication: anyone who can reach it can use your exit",
            opts.socks.c_str());
      }
      log::Printf("SOCKS5 proxy on %s routing through %s", opts.socks.c_str(), exit_id->ToString().c_str());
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
