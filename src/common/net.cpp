/*
 * Turns a "host:port" text into a listening acceptor, and an endpoint back into such text.
 * ListenTCP settles the address first, then the port, and only then opens a socket, so a malformed
 * address costs no descriptor. RaiseFileLimit is independent of both.
 */
#include "common/net.h"

#include <sys/resource.h>

#include <cstdlib>

#include "common/hostport.h"

namespace emberlane {

Result<tcp::acceptor> ListenTCP(asio::any_io_executor ex, const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail("listen tcp " + addr + ": " + hp.error().message());
  auto [host, port_text] = *hp;
  tcp::endpoint ep;
  boost::system::error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v4(), 0);
  } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(ip, 0);
  } else {
    // The blocking resolve needs no running loop, so a private context serves and ex is left
    // alone.
    asio::io_context io;
    tcp::resolver r(io);
    auto res = r.resolve(host, "", ec);
    if (ec || res.empty()) return Fail("listen tcp " + addr + ": lookup " + host + ": no such host");
    ep = res.begin()->endpoint();
  }
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  // "80x" stops the parse at x and is refused; an empty text would pass the *end test, so it is
  // checked by itself.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Fail("listen tcp " + addr + ": unknown port");
  }
  ep.port(static_cast<uint16_t>(port));
  tcp::acceptor acc(ex);
  // Holds ec by reference, so it reports the step that has just failed.
  auto fail = [&](const char* op) { return Fail("listen tcp " + addr + ": " + op + ": " + ErrnoText(ec.value())); };
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acc;
}

std::string EndpointText(const tcp::endpoint& ep) { return JoinHostPort(ep.address().to_string(), ep.port()); }

void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace emberlane
