/*
 * Opens TCP sockets for both directions and wraps outgoing ones as byte streams.
 * TcpTransport::Dial turns the address into an endpoint, asks source_ for a local endpoint to
 * leave from, and hands both to the free Dial, which races the connect against a timer. If an
 * attempt from a chosen local endpoint fails, a second one runs without it under the same
 * deadline.
 */
#include "p2p/transport/tcp.h"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "p2p/net/conn.h"
#include "p2p/transport/endpoint.h"

namespace emberlane::p2p::transport {
namespace {

template <class Sock>
boost::system::error_code ReusePort(Sock& s) {
  int one = 1;
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    return {errno, boost::system::system_category()};
  }
  return {};
}

// Puts op in front of the system's message. Refused and cancelled get their own kinds so that
// callers can tell them apart.
Error FromCode(const char* op, const boost::system::error_code& ec) {
  ErrorKind kind = ErrorKind::kGeneric;
  if (ec == asio::error::connection_refused) kind = ErrorKind::kRefused;
  if (ec == asio::error::operation_aborted) kind = ErrorKind::kCancelled;
  return Error(std::string(op) + ": " + ec.message(), kind);
}

}  // namespace

// Errors are dropped, since a connection works without these options.
void TuneSocket(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
}

Result<tcp::acceptor> Listen(const asio::any_io_executor& ex, const tcp::endpoint& ep, int backlog) {
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Fail(FromCode("listen", ec));
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) ec = ReusePort(acc);
  // Keeps an IPv6 listener off IPv4 traffic, so an IPv4 listener can hold the same port.
  if (ep.address().is_v6()) acc.set_option(asio::ip::v6_only(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail(FromCode(("listen tcp " + ep.address().to_string() + ":" + std::to_string(ep.port())).c_str(), ec));
  acc.listen(backlog, ec);
  if (ec) return Fail(FromCode("listen", ec));
  return acc;
}

awaitable<Result<tcp::socket>> Dial(const tcp::endpoint& ep, std::chrono::milliseconds timeout,
                                    std::optional<tcp::endpoint> local) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return Fail(FromCode("dial", ec));
  // The socket was opened for ep's family, so local must be of that family too or bind fails.
  if (local) {
    sock.set_option(asio::socket_base::reuse_address(true), ec);
    ReusePort(sock);
    sock.bind(*local, ec);
    if (ec) co_return Fail(FromCode("dial: bind", ec));
  }
  asio::steady_timer timer(ex, timeout);
  std::string target = "dial tcp " + ep.address().to_string() + ":" + std::to_string(ep.port());
  // Whichever finishes first cancels the other: index 0 is the connect, 1 the timer. A failed
  // connect also ends the wait, because its error arrives as a value and not as an exception.
  auto result = co_await (sock.async_connect(ep, use_nothrow) || timer.async_wait(use_nothrow));
  if (result.index() == 1) co_return Fail(Error(target + ": i/o timeout", ErrorKind::kTimeout));
  auto [cec] = std::get<0>(result);
  if (cec) co_return Fail(FromCode(target.c_str(), cec));
  TuneSocket(sock);
  co_return std::move(sock);
}

bool TcpTransport::CanDial(const Multiaddr& addr) const { return addr.ToTcpEndpoint().has_value(); }

awaitable<Result<Dialed>> TcpTransport::Dial(DialRequest req) {
  auto ep = ToEndpoint(req.addr);
  if (!ep) co_return Fail(ep.error());
  // The cast truncates, so 0.4 ms left counts as 0 and is a timeout.
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - std::chrono::steady_clock::now());
  if (remaining <= std::chrono::milliseconds(0)) co_return Fail(Error("dial timeout", ErrorKind::kTimeout));
  std::optional<tcp::endpoint> local;
  if (source_) local = source_(*ep);
  auto sock = co_await transport::Dial(*ep, remaining, local);
  // Any failure leads here, not just a clash of ports. The time is measured again: with 5 s
  // allowed and 2 s spent, the retry gets 3 s.
  if (!sock && local) {
    remaining = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - std::chrono::steady_clock::now());
    sock = co_await transport::Dial(*ep, remaining, std::nullopt);
  }
  if (!sock) co_return Fail(sock.error());
  auto conn = std::make_shared<net::TcpConn>(std::move(*sock));
  ByteStream out{conn, FromEndpoint(conn->local_endpoint()), FromEndpoint(conn->remote_endpoint())};
  co_return Dialed(std::move(out));
}

}  // namespace emberlane::p2p::transport
