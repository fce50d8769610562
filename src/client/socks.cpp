/*
 * Accepts SOCKS5 clients and carries each one's bytes to an exit node. Serve spawns handle for
 * each accepted socket; handle copies the current path, learns the destination from the client,
 * opens a stream to the exit or through a relay chain, sends the destination, waits for a good
 * status and then pipes both ways. The path is shared between its setters and the connections, so
 * it is guarded by mu_ and copied out: a change reaches only clients handled later. A step that
 * fails before the piping closes whatever is open by then.
 */
#include "client/socks.h"

#include "client/pipe.h"
#include "common/runtime.h"
#include "p2p/host/host.h"
#include "proto/proxy.h"
#include "proto/socks5.h"

namespace emberlane::client {

using Clock = std::chrono::steady_clock;

std::shared_ptr<SocksServer> SocksServer::NewSocksServer(std::shared_ptr<Node> n, p2p::PeerId exit) {
  std::shared_ptr<SocksServer> s(new SocksServer(std::move(n)));
  s->path_.exit = std::move(exit);
  s->path_.on = true;
  return s;
}

SocksServer::~SocksServer() { tasks_.CancelAll(); }

// Empties the relays and exit addresses along with setting the exit, so openUpstream takes the
// direct stream and not a chain left from SetPath.
void SocksServer::Set(p2p::PeerId exit, bool on) {
  std::unique_lock lock(mu_);
  path_ = Path{std::move(exit), {}, {}, on};
}

void SocksServer::SetPath(p2p::PeerId exit, std::vector<std::string> exit_addrs, std::vector<HopInfo> relays,
                          bool on) {
  std::unique_lock lock(mu_);
  path_ = Path{std::move(exit), std::move(exit_addrs), std::move(relays), on};
}

SocksServer::Path SocksServer::target() const {
  std::shared_lock lock(mu_);
  return path_;
}

awaitable<Result<void>> SocksServer::Serve(tcp::acceptor& acceptor) {
  auto self = shared_from_this();
  auto ex = acceptor.get_executor();
  for (;;) {
    // The socket is created on the strand that handle is spawned on, so one connection's work is
    // serialized while different connections can run in parallel.
    auto strand = asio::make_strand(ex);
    auto [ec, sock] = co_await acceptor.async_accept(strand, use_nothrow);
    if (ec) co_return Fail("accept: " + ec.message());
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<net::TcpConn>(std::move(sock));
    tasks_.Spawn(strand, handle(conn));
  }
}

namespace {

// Opens the proxy stream or the chain for one client; bounded by ctx.
awaitable<Result<net::ConnPtr>> openUpstream(Context ctx, std::shared_ptr<Node> n, SocksServer::Path path) {
  // A path with relays goes through DialChain; without them exitAddrs is unused and the host opens
  // a stream from the peer ID alone.
  if (!path.relays.empty()) {
    co_return co_await DialChain(ctx, n, std::move(path.relays), std::move(path.exit), std::move(path.exitAddrs));
  }
  p2p::NewStreamOptions so;
  so.allow_limited = true;
  auto s = co_await n->Host()->NewStream(path.exit, std::string(kProxyProtocol), so);
  if (!s) co_return Fail(s.error());
  net::ConnPtr c = *s;
  co_return c;
}

}  // namespace

awaitable<void> SocksServer::handle(std::shared_ptr<net::TcpConn> client) {
  auto self = shared_from_this();
  Path path = target();
  if (!path.on) {
    client->Close();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;

  proto::ReadBuffer in;
  std::string dest;
  {
    // When the time runs out, closing the client makes the pending handshake read fail, so a
    // silent client cannot hold this coroutine. The block keeps this limit from running on into
    // the dial.
    p2p::Watchdog silent(ex, Clock::now() + kSocksHandshakeTimeout, [client] { client->Close(); });
    auto t = co_await proto::Socks5Handshake(*client, in);
    if (!t) {
      client->Close();
      co_return;
    }
    dest = std::move(*t);
  }

  net::ConnPtr up;
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSocksDialTimeout);
    p2p::Watchdog limit(ex, Clock::now() + kSocksDialTimeout, [client] { client->Close(); });
    auto u = co_await openUpstream(ctx, node_, std::move(path));
    cancel();
    if (!u) {
      client->Close();
      co_return;
    }
    up = *u;
    // The dial can succeed after the watchdog has already closed the client; the new upstream then
    // has nobody to serve and must be closed here.
    if (limit.fired()) {
      up->Close();
      co_return;
    }
  }

  auto w = co_await proto::WriteConnect(*up, dest);
  if (!w) {
    up->Close();
    client->Close();
    co_return;
  }
  auto st = co_await proto::ReadStatus(*up);
  // Either the status could not be read or the far side refused. No SOCKS reply is written here,
  // so the client just sees its connection close.
  if (!st || !*st) {
    up->Close();
    client->Close();
    co_return;
  }

  // The copies run where the tunnel's stream lives, and the client's
  // socket moves to that event loop too, so moving data in and out takes no
  // detour through another thread.
  auto on = p2p::DataExecutor(*up);
  if (on && !client->MoveTo(*on)) {
    up->Close();
    client->Close();
    co_return;
  }

  Metrics& m = node_->metrics();
  m.consumerConn(true);
  // Bytes the client sent ahead of the reply go upstream first.
  Bytes early = in.TakeBuffered();
  net::ConnPtr c = client;
  auto [ep, counts] = co_await RunOn(on.value_or(ex), pipe(c, up, std::move(early)));
  // If the copy ended with an exception, zero counts are added, and the connection is still
  // counted off below.
  if (ep) counts = {};
  m.addConsumer(counts.first, counts.second);
  m.consumerConn(false);
}

}  // namespace emberlane::client
