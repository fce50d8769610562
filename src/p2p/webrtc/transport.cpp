/*
 * Checks a WebRTC-direct address and dials it. ParseWebRtcDirectAddr turns the address into host,
 * port and SHA-256 digests; CanDial and Dial both go through it, so they accept the same
 * addresses. Dial resolves the host, tries the endpoints in turn under one overall deadline, then
 * derives the peer ID from the key the connection reports and packs the result into a SecuredConn.
 */
#include "p2p/webrtc/transport.h"

#include <charconv>

#include "p2p/crypto/multibase.h"
#include "p2p/crypto/multihash.h"
#include "p2p/transport/resolve.h"

namespace emberlane::p2p::webrtc {

using Clock = std::chrono::steady_clock;

Result<WebRtcTarget> ParseWebRtcDirectAddr(const Multiaddr& addr) {
  const auto& c = addr.components();
  auto bad = [&](std::string_view why) {
    return Fail("not a webrtc-direct address (" + std::string(why) + "): " + addr.ToString(), ErrorKind::kInvalid);
  };
  // Four is the shortest valid form: host, udp, webrtc-direct and one certhash. The fixed indexes
  // below rely on this.
  if (c.size() < 4) return bad("too short");
  const uint32_t h = c[0].code;
  if (h != ma::kIp4 && h != ma::kIp6 && h != ma::kDns && h != ma::kDns4 && h != ma::kDns6) return bad("no ip or name");
  if (c[1].code != ma::kUdp || c[2].code != ma::kWebrtcDirect) return bad("no udp/webrtc-direct");
  WebRtcTarget t;
  t.host_code = h;
  t.host = c[0].value;
  // Literal addresses are checked here; names pass as they are and get resolved in Dial.
  if (h == ma::kIp4 || h == ma::kIp6) {
    boost::system::error_code ec;
    asio::ip::make_address(c[0].value, ec);
    if (ec) return bad("bad ip");
  }
  // from_chars stops at the first character it can't use, so the end test refuses "80x"; 65536
  // doesn't fit uint16_t and comes back as an error.
  auto [end, perr] = std::from_chars(c[1].value.data(), c[1].value.data() + c[1].value.size(), t.port);
  if (perr != std::errc() || end != c[1].value.data() + c[1].value.size() || t.port == 0) return bad("bad port");
  for (size_t i = 3; i < c.size(); ++i) {
    if (c[i].code != ma::kCerthash) return bad("unexpected component");
    auto raw = multibase::Decode(c[i].value);
    if (!raw) return bad("bad certhash");
    auto mh = multihash::Decode(*raw);
    if (!mh) return bad("bad certhash");
    // Hashes of another kind or length are skipped, not refused; the address fails below if none
    // is left. The bare 32-byte digest is kept, without the multihash header.
    if (mh->code == 0x12 && mh->digest.size() == 32) t.cert_sha256.emplace_back(mh->digest.begin(), mh->digest.end());
  }
  if (t.cert_sha256.empty()) return bad("no sha2-256 certhash");
  return t;
}

bool WebRtcDirectTransport::CanDial(const Multiaddr& addr) const { return ParseWebRtcDirectAddr(addr).has_value(); }

awaitable<Result<transport::Dialed>> WebRtcDirectTransport::Dial(transport::DialRequest req) {
  auto target = ParseWebRtcDirectAddr(req.addr);
  if (!target) co_return Fail(target.error());
  const std::string what = "dial " + req.addr.ToString();
  auto ex = co_await asio::this_coro::executor;
  if (Clock::now() >= req.deadline) co_return Fail(Error(what + ": i/o timeout", ErrorKind::kTimeout));
  if (!req.identity) co_return Fail(what + ": no identity", ErrorKind::kInvalid);
  auto resolved =
      co_await transport::ResolveEndpoints<udp>(target->host_code, target->host, target->port, req.deadline, what);
  if (!resolved) co_return Fail(resolved.error());
  const std::vector<udp::endpoint> eps = std::move(*resolved);
  // Stands as the result when there is no endpoint or the deadline passes before the first
  // attempt.
  Result<DialResult> r = Fail(Error("no address", ErrorKind::kNotFound));
  for (size_t i = 0; i < eps.size(); ++i) {
    const auto now = Clock::now();
    if (now >= req.deadline) break;
    DialOptions o;
    o.remote = eps[i];
    o.peer = req.peer;
    o.cert_sha256 = target->cert_sha256;
    o.identity = req.identity;
    o.deadline = transport::AddressDeadline(now, req.deadline, i, eps.size());
    if (req.max_streams > 0) o.max_streams = req.max_streams;
    if (req.budget) o.budget = req.budget();
    r = co_await webrtc::Dial(ex, std::move(o));
    // Other failures move on to the next endpoint, but cancellation ends the whole dial.
    if (r || r.error().is(ErrorKind::kCancelled)) break;
  }
  if (!r) co_return Fail(r.error().Wrap(what));
  auto id = PeerId::FromPublicKey(r->remote_key);
  if (!id) {
    // The connection is already up here, so it is closed before the error goes back.
    r->conn->Close();
    co_return Fail(id.error().Wrap(what));
  }
  transport::SecuredConn sc;
  sc.conn = r->conn;
  sc.remote_key = r->remote_key;
  sc.remote_peer = *id;
  auto local_ip = r->local.address();
  auto l = Multiaddr::Parse(std::string(local_ip.is_v4() ? "/ip4/" : "/ip6/") + local_ip.to_string() + "/udp/" +
                            std::to_string(r->local.port()) + "/webrtc-direct");
  if (l) sc.local = *l;
  sc.remote = req.addr;
  co_return transport::Dialed(std::move(sc));
}

}  // namespace emberlane::p2p::webrtc
