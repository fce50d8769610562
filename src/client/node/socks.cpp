#include "client/node/socks.h"

#include <mutex>
#include <optional>

#include "client/node/pipe.h"
#include "common/coro.h"
#include "common/deadline.h"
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

bool SocksServer::Close(std::chrono::milliseconds bound) { return tasks_.Close("socks server", bound); }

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
    auto strand = asio::make_strand(ex);
    auto [ec, sock] = co_await acceptor.async_accept(strand, use_nothrow);
    if (ec) co_return Fail("accept: " + ec.message());
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<net::TcpConn>(std::move(sock));
    tasks_.Spawn(strand, "socks client", handle(conn));
  }
}

namespace {

// Opens the proxy stream or the chain for one client; bounded by ctx.
awaitable<Result<net::ConnPtr>> OpenUpstream(Context ctx, std::shared_ptr<Node> n, SocksServer::Path path) {
  if (!path.relays.empty()) {
    co_return co_await DialChain(ctx, n, std::move(path.relays), std::move(path.exit), std::move(path.exit_addrs));
  }
  p2p::NewStreamOptions so;
  so.allow_limited = true;
  auto s = co_await n->Host()->NewStream(path.exit, std::string(kProxyProtocol), so);
  if (!s) co_return Fail(s.error());
  net::ConnPtr c = *s;
  co_return c;
}

// One attempt to reach the exit, shared by the client's task that waits for
// it and the task that makes it.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : done(ex) {}
  std::mutex mu;
  std::optional<Result<net::ConnPtr>> result;
  bool abandoned = false;  // the client stopped waiting; a late upstream is closed
  AsyncEvent done;
};

awaitable<void> AttemptUpstream(std::shared_ptr<Attempt> a, Context ctx, std::shared_ptr<Node> n,
                                SocksServer::Path path) {
  auto r = co_await OpenUpstream(std::move(ctx), std::move(n), std::move(path));
  std::lock_guard lock(a->mu);
  if (a->abandoned) {
    if (r) (*r)->Close();
    co_return;
  }
  a->result = std::move(r);
  a->done.Set();
}

// Answers the client with an error reply and ends its connection.
awaitable<void> Refuse(net::TcpConn& client, uint8_t rep) {
  (void)co_await proto::WriteSocks5Reply(client, rep);
  client.Close();
}

}  // namespace

awaitable<Result<net::ConnPtr>> SocksServer::ReachExit(Path path) {
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSocksDialTimeout);
  // The attempt runs as a task of its own so that the limit holds even where
  // opening does not watch the context (a stream to an exit that must be
  // dialled first): the client gets its answer in time either way.
  auto a = std::make_shared<Attempt>(ex);
  tasks_.Spawn(ex, "socks upstream", AttemptUpstream(a, ctx, node_, std::move(path)));
  // The limit ends the wait, not the attempt: what the attempt got by then
  // still counts.
  auto reached = [](std::shared_ptr<Attempt> a) -> awaitable<Result<void>> {
    co_await a->done.Wait();
    co_return Result<void>{};
  }(a);
  auto bounded = WithDeadline(Clock::now() + kSocksDialTimeout, Error("reach exit: timeout", ErrorKind::kTimeout),
                              std::move(reached), [a] { a->done.Set(); });
  (void)co_await std::move(bounded);
  cancel();
  std::lock_guard lock(a->mu);
  if (!a->result) {
    a->abandoned = true;
    co_return Fail("reach exit: timeout", ErrorKind::kTimeout);
  }
  co_return std::move(*a->result);
}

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
    auto handshake = proto::Socks5Handshake(*client, in);
    auto bounded = WithDeadline(Clock::now() + kSocksHandshakeTimeout,
                                Error("socks handshake: timeout", ErrorKind::kTimeout), std::move(handshake),
                                [client] { client->Close(); });
    auto t = co_await std::move(bounded);
    if (!t) {
      client->Close();
      co_return;
    }
    dest = std::move(*t);
  }

  // The reply waits for the exit's status, so that the application learns
  // whether its connection exists: an exit or chain that cannot be reached
  // is "host unreachable", an exit that could not open the destination a
  // "general failure". Whatever the client sends meanwhile stays buffered.
  auto u = co_await ReachExit(std::move(path));
  if (!u) {
    co_await Refuse(*client, proto::kSocks5HostUnreachable);
    co_return;
  }
  net::ConnPtr up = *u;
  bool connected = false;
  if (auto w = co_await proto::WriteConnect(*up, dest); w) {
    auto st = co_await proto::ReadStatus(*up);
    connected = st && *st;
  }
  if (!connected) {
    up->Close();
    co_await Refuse(*client, proto::kSocks5GeneralFailure);
    co_return;
  }
  if (auto r = co_await proto::WriteSocks5Reply(*client, proto::kSocks5Succeeded); !r) {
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
  m.ConsumerConn(true);
  // Bytes the client sent ahead of the reply go upstream first.
  Bytes early = in.TakeBuffered();
  net::ConnPtr c = client;
  auto [ep, counts] = co_await RunOn(on.value_or(ex), Pipe(c, up, std::move(early)));
  if (ep) counts = {};
  m.AddConsumer(counts.first, counts.second);
  m.ConsumerConn(false);
}

}  // namespace emberlane::client
