/*
 * Dials libp2p peers over QUIC: a multiaddr is taken apart, its host resolved to UDP endpoints,
 * and these are tried one after another until a handshake succeeds, the deadline passes or the
 * dial is cancelled. CanDial and Dial share the same parser, so they agree on which addresses
 * qualify. The client certificate is cached in the transport under a mutex and shared by later
 * dials with the same identity.
 */
#include "p2p/quic/transport.h"

#include <charconv>

#include "p2p/tls/certificate.h"
#include "p2p/transport/resolve.h"

namespace emberlane::p2p::quic {

using Clock = std::chrono::steady_clock;

Result<QuicTarget> ParseQuicAddr(const Multiaddr& addr) {
  const auto& c = addr.components();
  auto bad = [&] { return Fail("not a quic-v1 address: " + addr.ToString(), ErrorKind::kInvalid); };
  if (c.size() != 3) return bad();
  const uint32_t h = c[0].code;
  if (h != ma::kIp4 && h != ma::kIp6 && h != ma::kDns && h != ma::kDns4 && h != ma::kDns6) return bad();
  if (c[1].code != ma::kUdp || c[2].code != ma::kQuicV1) return bad();
  QuicTarget t;
  t.host_code = h;
  t.host = c[0].value;
  // from_chars accepts no sign or leading space and reports values above 65535 as errors, while
  // the end check refuses trailing characters: "4001" passes, "4001x", "70000" and "0" do not.
  auto [end, ec] = std::from_chars(c[1].value.data(), c[1].value.data() + c[1].value.size(), t.port);
  if (ec != std::errc() || end != c[1].value.data() + c[1].value.size() || t.port == 0) return bad();
  return t;
}

Multiaddr QuicAddr(const udp::endpoint& ep) {
  auto ip = ep.address();
  // An IPv4 peer behind an IPv6 socket shows up as ::ffff:a.b.c.d; unwrapping it makes it print as
  // /ip4.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  const std::string text =
      (ip.is_v4() ? "/ip4/" : "/ip6/") + ip.to_string() + "/udp/" + std::to_string(ep.port()) + "/quic-v1";
  auto a = Multiaddr::Parse(text);
  return a ? *a : Multiaddr();
}

bool QuicTransport::CanDial(const Multiaddr& addr) const { return ParseQuicAddr(addr).has_value(); }

Result<std::shared_ptr<const ClientCertificate>> QuicTransport::CertificateFor(const crypto::PrivateKey& identity) {
  std::lock_guard<std::mutex> lock(mu_);
  const Bytes owner = identity.GetPublic().Marshal();
  // There is one cache slot, so another identity replaces the certificate, while connections
  // holding the old one keep it alive through their shared_ptr. The lock stays held during
  // generation, so concurrent first dials wait and share one result.
  if (cert_ && cert_owner_ == owner) return cert_;
  auto c = tls::GenerateCertificate(identity);
  if (!c) return Fail(c.error().Wrap("quic: certificate"));
  auto cert = std::make_shared<ClientCertificate>();
  cert->cert_der = std::move(c->cert_der);
  cert->key_der = std::move(c->key_der);
  cert_ = cert;
  cert_owner_ = owner;
  return cert_;
}

awaitable<Result<transport::Dialed>> QuicTransport::Dial(transport::DialRequest req) {
  auto target = ParseQuicAddr(req.addr);
  if (!target) co_return Fail(target.error());
  const QuicTarget t = *target;
  const std::string what = "dial " + req.addr.ToString();
  auto ex = co_await asio::this_coro::executor;
  if (Clock::now() >= req.deadline) co_return Fail(Error(what + ": i/o timeout", ErrorKind::kTimeout));
  if (!req.identity) co_return Fail(what + ": no identity", ErrorKind::kInvalid);
  auto cert = CertificateFor(*req.identity);
  if (!cert) co_return Fail(cert.error().Wrap(what));

  auto resolved = co_await transport::ResolveEndpoints<udp>(t.host_code, t.host, t.port, req.deadline, what);
  if (!resolved) co_return Fail(resolved.error());
  const std::vector<udp::endpoint> eps = std::move(*resolved);

  // Reported when there are no endpoints or time runs out before the first attempt; otherwise the
  // latest attempt's error replaces it.
  Error last("no address", ErrorKind::kNotFound);
  for (size_t i = 0; i < eps.size(); ++i) {
    const auto now = Clock::now();
    if (now >= req.deadline) break;
    DialOptions o;
    o.remote = eps[i];
    o.peer = req.peer;
    o.deadline = transport::AddressDeadline(now, req.deadline, i, eps.size());
    o.certificate = *cert;
    // Zero keeps the default from DialOptions.
    if (req.max_streams > 0) o.max_streams = req.max_streams;
    if (req.budget) o.budget = req.budget();
    auto r = co_await quic::Dial(ex, std::move(o));
    if (r) {
      transport::SecuredConn sc;
      sc.conn = r->conn;
      sc.remote_key = r->remote_key;
      auto id = PeerId::FromPublicKey(r->remote_key);
      if (!id) {
        // The connection is already live here, so it is closed before the error is returned.
        r->conn->Close();
        co_return Fail(id.error().Wrap(what));
      }
      sc.remote_peer = *id;
      sc.local = QuicAddr(r->local);
      sc.remote = QuicAddr(r->remote);
      co_return transport::Dialed(std::move(sc));
    }
    last = r.error();
    // Cancellation comes from the caller, so the remaining endpoints are not tried; other errors
    // move on to the next one.
    if (last.is(ErrorKind::kCancelled)) break;
  }
  co_return Fail(last.Wrap(what));
}

}  // namespace emberlane::p2p::quic
