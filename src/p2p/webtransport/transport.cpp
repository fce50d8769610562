/*
 * Turns a WebTransport multiaddr into an authenticated connection. CanDial and Dial share one
 * parser, which splits the address into a QUIC target and certificate hashes, so both accept the
 * same addresses. Dial resolves the host and tries its endpoints one at a time within the
 * request's deadline. A connection is handed over only once the key it reports yields the
 * requested peer ID.
 */
#include "p2p/webtransport/transport.h"

#include "p2p/webtransport/session.h"
#include "p2p/transport/resolve.h"

namespace emberlane::p2p::webtransport {

using Clock = std::chrono::steady_clock;

Result<WebTransportTarget> ParseWebTransportAddr(const Multiaddr& addr) {
  const auto& c = addr.components();
  auto bad = [&] { return Fail("not a webtransport address: " + addr.ToString(), ErrorKind::kInvalid); };
  // Five components is the minimum: host, udp, quic-v1, webtransport and one certhash.
  if (c.size() < 5 || c[3].code != ma::kWebtransport) return bad();
  const std::string text = addr.ToString();
  // The QUIC parser gets only what precedes /webtransport:
  // /ip4/HOST/udp/443/quic-v1/webtransport/certhash/X is cut to /ip4/HOST/udp/443/quic-v1.
  auto head = Multiaddr::Parse(text.substr(0, text.find("/webtransport")));
  if (!head) return bad();
  auto q = quic::ParseQuicAddr(*head);
  if (!q) return bad();
  WebTransportTarget t;
  t.quic = *q;
  for (size_t i = 4; i < c.size(); ++i) {
    if (c[i].code != ma::kCerthash) return bad();
    t.certhashes.push_back(c[i].raw);
  }
  return t;
}

bool WebTransportTransport::CanDial(const Multiaddr& addr) const { return ParseWebTransportAddr(addr).has_value(); }

namespace {

Multiaddr WebTransportAddr(const quic::udp::endpoint& ep) {
  auto a = Multiaddr::Parse(quic::QuicAddr(ep).ToString() + "/webtransport");
  return a ? *a : Multiaddr();
}

}  // namespace

awaitable<Result<transport::Dialed>> WebTransportTransport::Dial(transport::DialRequest req) {
  auto target = ParseWebTransportAddr(req.addr);
  if (!target) co_return Fail(target.error());
  const WebTransportTarget t = *target;
  const std::string what = "dial " + req.addr.ToString();
  auto ex = co_await asio::this_coro::executor;
  if (Clock::now() >= req.deadline) co_return Fail(Error(what + ": i/o timeout", ErrorKind::kTimeout));
  if (!req.identity) co_return Fail(what + ": no identity", ErrorKind::kInvalid);

  auto resolved =
      co_await transport::ResolveEndpoints<quic::udp>(t.quic.host_code, t.quic.host, t.quic.port, req.deadline, what);
  if (!resolved) co_return Fail(resolved.error());
  const std::vector<quic::udp::endpoint> eps = std::move(*resolved);

  // Reported if there are no endpoints or the deadline passes before the first attempt; afterwards
  // it holds the latest failure.
  Error last("no address", ErrorKind::kNotFound);
  for (size_t i = 0; i < eps.size(); ++i) {
    const auto now = Clock::now();
    if (now >= req.deadline) break;
    DialOptions o;
    o.quic.remote = eps[i];
    o.quic.peer = req.peer;
    o.quic.deadline = transport::AddressDeadline(now, req.deadline, i, eps.size());
    if (req.max_streams > 0) o.quic.max_streams = req.max_streams;
    if (req.budget) o.quic.budget = req.budget();
    const bool ip6 = t.quic.host_code == ma::kIp6;
    // Brackets keep an IPv6 literal's colons apart from the port's: ::1 and 443 give [::1]:443. A
    // DNS name stays as written, not replaced by the resolved address.
    o.authority = (ip6 ? "[" + t.quic.host + "]" : t.quic.host) + ":" + std::to_string(t.quic.port);
    o.certhashes = t.certhashes;
    o.identity = req.identity;
    auto r = co_await webtransport::Dial(ex, std::move(o));
    if (r) {
      auto id = PeerId::FromPublicKey(r->remote_key);
      // A wrong peer ends the whole dial without trying the remaining endpoints; the connection is
      // already up, so it is closed first.
      if (!id || *id != req.peer) {
        r->conn->Close();
        co_return Fail(Error(what + ": peer id mismatch", ErrorKind::kRefused));
      }
      transport::SecuredConn sc;
      sc.conn = r->conn;
      sc.remote_key = r->remote_key;
      sc.remote_peer = *id;
      sc.local = WebTransportAddr(r->local);
      sc.remote = WebTransportAddr(r->remote);
      co_return transport::Dialed(std::move(sc));
    }
    last = r.error();
    // Other errors move on to the next endpoint.
    if (last.is(ErrorKind::kCancelled)) break;
  }
  co_return Fail(last.Wrap(what));
}

}  // namespace emberlane::p2p::webtransport
