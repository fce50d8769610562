// The local SOCKS5 front end: applications connect to a listener on the
// member's machine, and each TCP connection is carried to the chosen exit,
// on a proxy stream straight to it or through relays with DialChain. The
// owner switches the path at any time; each new connection uses the path in
// force when it arrives.
//
// The client's reply tells what happened: success (00) once the exit has
// answered "connected"; host unreachable (04) when the exit or the chain
// cannot be reached within kSocksDialTimeout; general failure (01) when the
// exit answers "failed" (a refused, closed, unresolvable or forbidden
// destination) or ends the stream without an answer, and for a host name
// with a NUL or another control character, which is refused here as the
// exit would refuse it, without reaching the exit; command not supported
// (07) and address type not supported (08) for requests it does not serve.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/node/node.h"
#include "client/node/tunnel.h"
#include "common/asio.h"
#include "common/error.h"
#include "common/tasks.h"

namespace emberlane::client {

// The limit on reaching the exit for one client connection (connect, open
// the stream and, with relays, every nested handshake).
inline constexpr std::chrono::seconds kSocksDialTimeout{25};
// How long a client may take over its handshake; a silent one is cut off.
inline constexpr std::chrono::seconds kSocksHandshakeTimeout{30};

class SocksServer : public std::enable_shared_from_this<SocksServer> {
 public:
  struct Path {
    p2p::PeerId exit;
    std::vector<std::string> exit_addrs;
    std::vector<HopInfo> relays;
    bool on = false;
  };

  // A server for n aimed straight at exit, switched on.
  static std::shared_ptr<SocksServer> NewSocksServer(std::shared_ptr<Node> n, p2p::PeerId exit);
  ~SocksServer();

  // A direct path to exit (no relays, no exit addresses).
  void Set(p2p::PeerId exit, bool on);
  // A multi-hop path.
  void SetPath(p2p::PeerId exit, std::vector<std::string> exit_addrs, std::vector<HopInfo> relays, bool on);
  Path target() const;

  // Accepts until accepting fails and returns that error; each connection
  // is served on a task of its own. Close the acceptor to stop it.
  awaitable<Result<void>> Serve(tcp::acceptor& acceptor);
  // Ends every client's connection and waits up to bound for their tasks;
  // true when none is left. Close the acceptor first: a connection accepted
  // afterwards is refused at once. Not from an event-loop thread, where it
  // only cancels.
  bool Close(std::chrono::milliseconds bound);
  // Client connections being served.
  size_t clients() const { return tasks_.size(); }
  // Serves one client connection.
  awaitable<void> handle(std::shared_ptr<net::TcpConn> client);

 private:
  explicit SocksServer(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  // Opens the proxy stream or the chain within kSocksDialTimeout.
  awaitable<Result<net::ConnPtr>> ReachExit(Path path);

  std::shared_ptr<Node> node_;
  mutable std::shared_mutex mu_;
  Path path_;
  TaskGroup tasks_;
};

}  // namespace emberlane::client
