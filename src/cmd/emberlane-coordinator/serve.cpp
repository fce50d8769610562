// emberlane-coordinator serve: the HTTP API and the network's relay until
// SIGINT or SIGTERM.
#include <cstdio>
#include <thread>

#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/net.h"
#include "common/runtime.h"
#include "common/signals.h"
#include "coordinator/netaddr.h"
#include "coordinator/relay.h"
#include "coordinator/rate_limit.h"
#include "coordinator/server.h"
#include "coordinator/pg_store.h"
#include "emberlane-coordinator/commands.h"

namespace emberlane::cmd {

void CmdServe(const Args& args) {
  FlagSet fs("serve");
  auto* listen = fs.String("listen", kDefaultListen, "HTTP listen address HOST:PORT");
  auto* db = fs.String("db", kDefaultDB, "database file, or a postgres:// URI");
  auto* relay_key = fs.String("relay-key", "", "the relay's key file (default: FILE.relay.key beside a database file, "
                                               "relay.key with a database URI)");
  auto* relay_host = fs.String("relay-host", "", "host name or address the relay advertises (default: the public URL's)");
  auto* relay_port = fs.Int("relay-port", kDefaultRelayPort, "TCP port of the network's relay (0: pick a free port)");
  auto* public_url = fs.String("public-url", "", "URL members reach this coordinator at (default: http:// and the listen address)");
  auto* behind_proxy =
      fs.Bool("behind-proxy", false, "a reverse proxy forwards requests: limit joins by X-Forwarded-For");
  const coordinator::RateLimit join_default;
  auto* join_burst = fs.Int("join-burst", static_cast<int64_t>(join_default.burst),
                            "joins one address may make at once");
  auto* join_interval = fs.Duration("join-interval", join_default.interval,
                                    "time after which an address may make one more join");
  fs.ParseOrExit(args);
  if (!fs.Args().empty()) CoordinatorUsageExit();
  if (*relay_port < 0 || *relay_port > 65535) log::Fatal("-relay-port must be between 0 and 65535");
  if (*join_burst < 1) log::Fatal("-join-burst must be at least 1");
  if (join_interval->count() <= 0) log::Fatal("-join-interval must be positive");

  // Before any other thread exists, so that every thread leaves the stop
  // signals to the one that takes them.
  StopSignals signals;
  // Every event stream holds a descriptor: allow as many as the hard limit.
  RaiseFileLimit();

  bool shared = coordinator::IsDatabaseURI(*db);
  auto opened = coordinator::OpenStore(*db);
  if (!opened) log::Fatal(opened.error().message());
  // One serve per database file: a second one would answer on other ports
  // and put its own URL into every later invite link. invite takes no such
  // lock, so it still runs beside serve. A database in memory is this
  // process's alone; a PostgreSQL database is made for several instances
  // behind one public URL.
  auto db_lock = *db == ":memory:" || shared ? Result<FileLock>(FileLock()) : TryLockExclusive(*db);
  if (!db_lock) {
    if (db_lock.error().is(ErrorKind::kRefused)) {
      log::Fatal("database " + *db + " is in use by another emberlane-coordinator serve");
    }
    log::Fatal(db_lock.error().message());
  }
  // Released only by the end of the process: closing a descriptor of the
  // database would drop SQLite's own locks on it in this process.
  db_lock->HoldUntilExit();
  auto store = std::make_shared<coordinator::StoreThread>(std::move(*opened));

  Runtime runtime;
  HeapTrimmer trimmer;
  std::string key_path = !relay_key->empty() ? *relay_key : shared ? std::string("relay.key") : *db + ".relay.key";
  std::string advertised = !relay_host->empty() ? *relay_host : coordinator::URLHost(*public_url);
  auto relay = coordinator::EmbeddedRelay::Start(runtime.executor(), key_path, static_cast<uint16_t>(*relay_port),
                                                 advertised, store, runtime.executors());
  if (!relay) log::Fatal(relay.error().message());
  coordinator::EmbeddedRelay* relay_ptr = relay->get();

  coordinator::ServerOptions opts;
  opts.listen = *listen;
  opts.public_url = *public_url;
  opts.behind_proxy = *behind_proxy;
  opts.join_limit.burst = static_cast<double>(*join_burst);
  opts.join_limit.interval = std::chrono::duration_cast<std::chrono::milliseconds>(*join_interval);
  opts.on_departed = [relay_ptr](const std::string& peer) { relay_ptr->Evict(peer); };
  auto server = coordinator::Server::Start(runtime.executor(), opts, store, [relay_ptr] { return relay_ptr->Info(); });
  if (!server) log::Fatal(server.error().message());

  // Without -public-url: the listen address as given, with a port of 0
  // replaced by the bound one.
  std::string url = (*server)->public_url();
  if (public_url->empty()) {
    std::string host = listen->substr(0, listen->rfind(':'));
    if (host.empty() || host == "0.0.0.0" || host == "[::]") {
      log::Printf("warning: members cannot reach %s; pass -public-url with the address they use", url.c_str());
    }
  }
  auto saved = RunBlocking(runtime.executor(), store->Run([url](coordinator::Store& s) {
    return s.SetSetting(coordinator::kPublicURLSetting, url);
  }));
  if (!saved) log::Fatal(saved.error().message());

  auto info = relay_ptr->Info();
  log::Printf("listening on %s, public URL %s", EndpointText((*server)->endpoint()).c_str(), url.c_str());
  log::Printf("network relay %s", info.peer_id.c_str());
  for (const auto& a : info.addrs.value_or(std::vector<std::string>{})) log::Printf("  relay address %s", a.c_str());

  signals.stopping().Wait();
  (*server)->Close();
  (*relay)->Close();
  runtime.Stop();
  log::Print("stopped");
}

}  // namespace emberlane::cmd
