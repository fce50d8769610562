// The coordinator's HTTP API, served through the shared HTTP server
// (common/http_server.h) on the shared io_context: one coroutine per
// connection on a strand of its own.
//
//   POST /v1/join       invite token + peer ID + public key [+ proof] -> JoinResponse
//                       a proof, when present, must hold for public_url and
//                       the invite (403 otherwise); a join that would replace
//                       a member's record needs one (403 without)
//   GET  /v1/directory  (member) -> DirectoryResponse of the member's network
//   POST /v1/announce   (member) AnnounceRequest -> {}
//   GET  /v1/events     (member) text/event-stream: "data: {"changed":T}" on
//                       every change of the network's directory, a
//                       ": keep-alive" comment while idle; it ends when the
//                       member is removed
//
// The operator's commands change the database from another process, and
// several servers may share one database; the server follows the changes
// the others make (Store::ChangesSince) and passes each on as if it had
// made it itself, and tells the others of its own (Store::Publish).
//
// Member routes need "Authorization: Bearer TOKEN" (401 otherwise). Errors
// are JSON objects {"error":"text"}: 400 malformed or invalid request, 403
// refused invite, 404 unknown path, 405 wrong method, 413 body too large,
// 429 too many joins from one address, 431 headers too large, 500 store
// failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>

#include "api/records.h"
#include "common/asio.h"
#include "common/error.h"
#include "common/http_server.h"
#include "common/tasks.h"
#include "coordinator/events.h"
#include "coordinator/rate_limit.h"
#include "coordinator/store_thread.h"

namespace emberlane::coordinator {

// A member counts as live for this long after its last announcement; an
// announcement that makes a member live again is a directory change.
inline constexpr int64_t kLiveWindowSeconds = 90;

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // HOST:PORT; an empty host is every interface
  // The URL members reach this coordinator at, the one join proofs are
  // made for. Empty: "http://", the listen host as given and the bound port.
  std::string public_url;
  size_t max_body = 64 * 1024;
  size_t max_header = 8 * 1024;
  std::chrono::milliseconds keepalive{15000};   // event stream comment interval while idle
  std::chrono::milliseconds io_timeout{30000};  // reading a request, writing a reply
  RateLimit join_limit;                          // per client address
  // Take the client address for the join limit from the last entry of
  // X-Forwarded-For (set when a reverse proxy on this machine forwards).
  bool behind_proxy = false;
  // Unix seconds; the server's clock for last-seen times and invite expiry.
  std::function<int64_t()> clock;
  // How often the server looks for changes that the operator's commands
  // or other servers on the database made (labels, removed members, joins,
  // announcements) to pass them on to the event streams; zero turns this
  // off.
  std::chrono::milliseconds watch_interval{250};
  // Called (from a runtime thread) for a peer that the operator removed and
  // that is now a member of no network at all: the relay drops it.
  std::function<void(const std::string& peer_id)> on_departed;
};

// Limits on what one announcement may carry.
inline constexpr size_t kMaxAddrs = 64;
inline constexpr size_t kMaxSubnets = 256;
inline constexpr size_t kMaxTextLength = 1024;  // one address, subnet or label

class Server {
 public:
  using RelayInfo = std::function<api::AddrInfo()>;

  // Binds the listen address and starts serving on ex.
  static Result<std::unique_ptr<Server>> Start(asio::any_io_executor ex, ServerOptions opts,
                                               std::shared_ptr<StoreThread> store, RelayInfo relay);
  ~Server();

  // The bound address (port 0 resolved).
  tcp::endpoint endpoint() const { return endpoint_; }
  const std::string& public_url() const { return opts_.public_url; }
  EventHub& events() { return events_; }
  // Stops accepting and ends every connection, event streams included.
  // Not from a runtime thread.
  void Close();

 private:
  Server(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<StoreThread> store, RelayInfo relay);

  awaitable<void> AcceptLoop();
  awaitable<void> WatchLoop();

  asio::any_io_executor ex_;
  ServerOptions opts_;
  std::shared_ptr<StoreThread> store_;
  RelayInfo relay_;
  EventHub events_;
  RateLimiter join_limiter_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  tcp::endpoint endpoint_;
  TaskGroup tasks_;
  bool closed_ = false;
  // Per network, the relay another server recorded for it (nullopt when it
  // is this server's own), read again after kRelayRecheck: the operator
  // may clear the record of a relay that is gone for good.
  struct NetworkRelay {
    std::optional<api::AddrInfo> other;
    std::chrono::steady_clock::time_point read_at;
  };
  static constexpr std::chrono::seconds kRelayRecheck{60};
  std::mutex relays_mu_;
  std::map<std::string, NetworkRelay> relays_;

  friend class Handlers;
};

}  // namespace emberlane::coordinator
