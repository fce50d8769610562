/*
 * Dials TCP targets on behalf of other peers and joins each connection to the stream that asked
 * for it. EnableExit registers a handler that passes each proxy stream through ProxyStream to
 * ServeProxy, which checks the peer, reads the target, has DialTarget resolve, check and dial it,
 * reports the outcome and then pipes. The flag and policy kept on the node under exit_mu_ only
 * describe the exit; a stream is judged by the policy its handler captured.
 */
#include "client/node/exit.h"

#include <charconv>

#include "client/node/dns.h"
#include "client/node/pipe.h"
#include "common/hostport.h"
#include "common/log.h"
#include "p2p/transport/tcp.h"
#include "proto/proxy.h"

namespace emberlane::client {

using Clock = std::chrono::steady_clock;

void SetStreamDeadline(net::Conn& c, std::optional<Clock::time_point> deadline) {
  if (auto* s = p2p::StreamUnder(c)) s->SetDeadline(deadline);
}

namespace {

// A named coroutine with by-value parameters keeps them in its own frame. A coroutine lambda would
// go on reading its captures from the lambda object, which may be gone after a suspension.
awaitable<void> ProxyStream(std::weak_ptr<Node> wn, std::shared_ptr<const exitpolicy::Policy> policy,
                            p2p::StreamPtr s) {
  auto n = wn.lock();
  if (!n) {
    s->Close();
    co_return;
  }
  p2p::PeerId peer = s->remote_peer();
  co_await ServeProxy(n, s, peer, policy);
}

}  // namespace

Result<void> EnableExit(const std::shared_ptr<Node>& n, std::shared_ptr<const exitpolicy::Policy> policy) {
  // An exit without a policy would dial anything a member names.
  if (!policy) return Fail("exit: no exit policy", ErrorKind::kInvalid);
  {
    // Flag and policy change under one lock, so ExitState cannot report an exit that is on without
    // its policy.
    std::lock_guard lock(n->exit_mu_);
    n->exit_on_ = true;
    n->exit_pol_ = policy;
  }
  // The node holds the host and the host holds this handler, so a strong pointer here would be a
  // cycle that keeps the node alive.
  std::weak_ptr<Node> wn = n;
  n->Host()->SetStreamHandler(kProxyProtocol, [wn, policy](p2p::StreamPtr s) -> awaitable<void> {
    return ProxyStream(wn, policy, std::move(s));
  });
  return {};
}

void DisableExit(const std::shared_ptr<Node>& n) {
  {
    std::lock_guard lock(n->exit_mu_);
    n->exit_on_ = false;
    // Drops only the node's reference; streams being served hold their own.
    n->exit_pol_.reset();
  }
  n->Host()->RemoveStreamHandler(kProxyProtocol);
}

// Not a default argument: g++ 12 destroys a coroutine's defaulted class
// argument twice.
awaitable<Result<std::shared_ptr<net::TcpConn>>> DialTarget(std::string target,
                                                            std::shared_ptr<const exitpolicy::Policy> policy) {
  return DialTarget(std::move(target), std::move(policy), ResolverConfig{});
}

awaitable<Result<std::shared_ptr<net::TcpConn>>> DialTarget(std::string target,
                                                            std::shared_ptr<const exitpolicy::Policy> policy,
                                                            ResolverConfig dns) {
  auto hp = SplitHostPort(target);
  if (!hp) co_return Fail(hp.error());
  const std::string& host = hp->first;
  const std::string& port_text = hp->second;
  if (proto::HasControlCharacter(host))
    co_return Fail("address " + log::Escape(target) + ": invalid character in host name", ErrorKind::kInvalid);
  int port = -1;
  {
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character it cannot use, so "80x" is caught by the end check.
    // "-1" parses and fails the range check, as does "70000"; "0" passes.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.empty() || port < 0 ||
        port > 65535) {
      co_return Fail("parsing port \"" + port_text + "\": invalid syntax", ErrorKind::kInvalid);
    }
  }
  // Checked before resolving, so a blocked port costs no lookup.
  if (policy && !policy->AllowPort(port)) co_return Fail("exit policy: port " + std::to_string(port) + " blocked");

  // Resolve: an IP literal stands for itself, a name goes to the resolver
  // (IPv4 and IPv6 alike) under the limit.
  std::vector<asio::ip::address> ips;
  boost::system::error_code lit_ec;
  auto literal = asio::ip::make_address(host, lit_ec);
  if (!lit_ec) {
    ips.push_back(literal);
  } else {
    // The deadline covers the lookup alone. The dial below gets a fresh limit, so the two together
    // can take about twice kExitDialTimeout.
    auto r = co_await Resolve(host, std::move(dns), Clock::now() + kExitDialTimeout);
    if (!r) co_return Fail(r.error());
    ips = std::move(*r);
  }

  std::optional<asio::ip::address> chosen;
  for (auto ip : ips) {
    // The unmapped value is both what the policy judges and what is dialed. Dialing it rather than
    // the name leaves no second lookup that could answer differently.
    ip = exitpolicy::Unmap(ip);
    if (!policy || (policy->AllowIP(ip) && !(policy->block_own_addrs && exitpolicy::IsOwnAddress(ip)))) {
      // If the first address is blocked and the second allowed, the second is chosen; a third is
      // not tried even when the dial fails.
      chosen = ip;
      break;
    }
  }
  if (!chosen) co_return Fail("exit policy: all resolved IPs for " + host + " blocked");
  tcp::endpoint ep(*chosen, static_cast<uint16_t>(port));
  auto sock = co_await p2p::transport::Dial(ep, std::chrono::duration_cast<std::chrono::milliseconds>(kExitDialTimeout));
  if (!sock) co_return Fail(sock.error());
  co_return std::make_shared<net::TcpConn>(std::move(*sock));
}

awaitable<void> ServeProxy(std::shared_ptr<Node> n, net::ConnPtr conn, p2p::PeerId peer,
                           std::shared_ptr<const exitpolicy::Policy> policy) {
  std::string who = peer.ToString();
  // Membership is checked before anything is read from the peer.
  if (!n->allow(peer)) {
    log::Printf("exit: deny %s (not in allowed peer set)", who.c_str());
    conn->Close();
    co_return;
  }
  SetStreamDeadline(*conn, Clock::now() + kConnectRequestTimeout);
  auto target = co_await proto::ReadConnect(*conn);
  // The limit is for the request only; left in place it would cut off the dial's reply and the
  // piped traffic.
  SetStreamDeadline(*conn, std::nullopt);
  if (!target) {
    log::Printf("exit: read connect from %s: %s", who.c_str(), log::Escape(target.error().message()).c_str());
    conn->Close();
    co_return;
  }
  auto dest = co_await DialTarget(*target, policy);
  if (!dest) {
    // The peer is sent only a failure status, while the reason stays in this log. Target and
    // message can carry text the peer chose, hence the escaping.
    log::Printf("exit: dial %s for %s: %s", log::Escape(*target).c_str(), who.c_str(),
                log::Escape(dest.error().message()).c_str());
    (void)co_await proto::WriteStatus(*conn, false);
    co_await FinishConn(*conn);
    co_return;
  }
  net::ConnPtr d = *dest;
  // Success is reported only once the destination is connected, and before any piped byte, so the
  // peer can tell the status from the payload.
  if (auto w = co_await proto::WriteStatus(*conn, true); !w) {
    d->Close();
    conn->Close();
    co_return;
  }
  log::Printf("exit: proxying %s -> %s", who.c_str(), log::Escape(*target).c_str());
  auto meter = n->usage().Meter(who);
  meter->active.fetch_add(1);
  meter->total.fetch_add(1);
  n->metrics().ExitConn(true);
  // The active counts are raised for exactly the time Pipe runs. The node's byte totals are added
  // afterwards, so a long connection shows up in them only when it ends.
  auto [up, down] = co_await Pipe(conn, d, *meter);
  n->metrics().ExitConn(false);
  meter->active.fetch_sub(1);
  n->metrics().AddExit(up, down);
}

}  // namespace emberlane::client
