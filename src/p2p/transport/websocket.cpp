/*
 * Parses WebSocket addresses and dials them, giving the host a byte stream over ws or wss. Dial
 * resolves the host, then runs one sequence for both kinds of connection: TCP connect, TLS
 * handshake where needed, WebSocket handshake. The request's deadline bounds all of it; when it
 * passes, the connection is closed, which makes the pending step fail. The TLS context is created
 * once under a mutex and shared by later dials.
 */
#include "p2p/transport/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <type_traits>
#include <vector>

#include "common/deadline.h"
#include "p2p/net/conn.h"
#include "p2p/transport/endpoint.h"
#include "p2p/transport/resolve.h"
#include "p2p/transport/tcp.h"
#include "p2p/transport/websocket_conn.h"

namespace emberlane::p2p::transport {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;

// The header only declares this type, which keeps Asio's SSL context out of it.
struct WebSocketTransport::Tls {
  ssl::context ctx{ssl::context::tls_client};
};

namespace {

bool IsHostCode(uint32_t code) {
  return code == ma::kIp4 || code == ma::kIp6 || code == ma::kDns || code == ma::kDns4 || code == ma::kDns6;
}

bool IsIp(uint32_t code) { return code == ma::kIp4 || code == ma::kIp6; }

// The address and port for messages: IPv6 addresses in brackets.
std::string HostPort(const WsTarget& t) {
  // Without brackets the port would run into the address: ::1 with port 80 becomes [::1]:80.
  std::string h = t.host_code == ma::kIp6 ? "[" + t.host + "]" : t.host;
  return h + ":" + std::to_string(t.port);
}

// The Host header: the server's name where the address gives one (what a
// front serving several names goes by), else the address.
std::string HostHeader(const WsTarget& t) {
  if (t.server_name.empty()) return HostPort(t);
  return t.server_name + ":" + std::to_string(t.port);
}

// The WebSocket layers of an address: what follows the host and the port.
Multiaddr Layers(const Multiaddr& a) {
  // For example, /dns4/a.example/tcp/443/tls/ws gives /tls/ws. Dial appends this to the IP and
  // port it actually reached.
  std::string text;
  for (const auto& c : a.components()) {
    if (IsHostCode(c.code) || c.code == ma::kTcp) continue;
    text += "/" + std::string(c.name);
    if (!c.value.empty()) text += "/" + c.value;
  }
  auto m = Multiaddr::Parse(text);
  return m ? *m : Multiaddr();
}

// The reason the certificate was rejected, or empty if verification recorded no error; the caller
// then reports the handshake's own error.
std::string VerifyFailure(SSL* ssl) {
  long v = SSL_get_verify_result(ssl);
  if (v == X509_V_OK) return "";
  return X509_verify_cert_error_string(v);
}

}  // namespace

std::string WsTarget::Describe() const { return std::string(tls ? "wss://" : "ws://") + HostPort(*this); }

// Accepts a host, an optional /tcp port and one of four endings: /ws, /wss, /tls/ws or
// /tls/sni/NAME/ws. Anything left over makes the address invalid, so CanDial can rely on this
// function alone.
Result<WsTarget> ParseWebSocketAddr(const Multiaddr& addr) {
  const Multiaddr a = addr.WithoutPeerId();
  const auto& c = a.components();
  auto bad = [&] { return Fail("not a websocket address: " + a.ToString(), ErrorKind::kInvalid); };
  // At least two components are needed, which also makes c[1] below valid to read.
  if (c.size() < 2 || !IsHostCode(c[0].code)) return bad();
  WsTarget t;
  t.host_code = c[0].code;
  t.host = c[0].value;
  size_t i = 1;
  std::optional<uint16_t> port;
  if (c[i].code == ma::kTcp) {
    uint16_t p = 0;
    auto [end, ec] = std::from_chars(c[i].value.data(), c[i].value.data() + c[i].value.size(), p);
    // from_chars stops at the first non-digit, so the end is checked as well: "80x" is rejected,
    // and 70000 fails as out of range for 16 bits.
    if (ec != std::errc() || end != c[i].value.data() + c[i].value.size()) return bad();
    port = p;
    ++i;
  }
  // This is 0 when nothing follows the port; each branch tests it before indexing, so such an
  // address ends in bad().
  const size_t rest = c.size() - i;
  if (rest == 1 && c[i].code == ma::kWs) {
    t.tls = false;
  } else if (rest == 1 && c[i].code == ma::kWss) {
    t.tls = true;
  } else if (rest == 2 && c[i].code == ma::kTls && c[i + 1].code == ma::kWs) {
    t.tls = true;
  } else if (rest == 3 && c[i].code == ma::kTls && c[i + 1].code == ma::kSni && c[i + 2].code == ma::kWs) {
    t.tls = true;
    t.server_name = c[i + 1].value;
  } else {
    return bad();
  }
  t.port = port.value_or(t.tls ? 443 : 80);
  // For an IP host the name stays empty, which tells Dial to check the certificate against the
  // address instead.
  if (t.tls && t.server_name.empty() && !IsIp(t.host_code)) t.server_name = t.host;
  return t;
}

WebSocketTransport::WebSocketTransport() = default;
WebSocketTransport::~WebSocketTransport() = default;

bool WebSocketTransport::CanDial(const Multiaddr& addr) const { return ParseWebSocketAddr(addr).has_value(); }

Result<std::shared_ptr<WebSocketTransport::Tls>> WebSocketTransport::TlsContext() {
  std::lock_guard<std::mutex> lock(mu_);
  if (tls_) return tls_;
  auto t = std::make_shared<Tls>();
  boost::system::error_code ec;
  t->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
  // The system's trust store, where OpenSSL looks by default (SSL_CERT_FILE
  // and SSL_CERT_DIR override it).
  t->ctx.set_default_verify_paths(ec);
  if (ec) return Fail("tls: cannot load the system's trust store: " + ec.message());
  t->ctx.set_verify_mode(ssl::verify_peer, ec);
  // Stored only after the trust store has loaded, so a failure is not remembered and the next dial
  // tries again.
  tls_ = t;
  return t;
}

awaitable<Result<Dialed>> WebSocketTransport::Dial(DialRequest req) {
  auto target = ParseWebSocketAddr(req.addr);
  if (!target) co_return Fail(target.error());
  const WsTarget t = *target;
  const std::string what = "dial " + t.Describe();
  auto ex = co_await asio::this_coro::executor;
  if (Clock::now() >= req.deadline) co_return Fail(Error(what + ": i/o timeout", ErrorKind::kTimeout));

  auto resolved = co_await ResolveEndpoints<tcp>(t.host_code, t.host, t.port, req.deadline, what);
  if (!resolved) co_return Fail(resolved.error());
  const std::vector<tcp::endpoint> eps = std::move(*resolved);

  // Connect, secure, upgrade to WebSocket: all before the deadline, which
  // closes the connection under whatever step is running.
  auto steps = [&](auto conn) -> awaitable<Result<Dialed>> {
    // Failures after this point go through here, so the connection is closed along with the error.
    auto fail = [&](Error e) -> Result<Dialed> {
      conn->Close();
      return Fail(std::move(e));
    };
    auto& sock = beast::get_lowest_layer(conn->ws());
    boost::system::error_code ec = asio::error::host_not_found;
    for (const auto& ep : eps) {
      // async_connect opens a closed socket by itself, so without this check the loop would go on
      // to the next endpoint after the deadline had closed the connection.
      if (conn->closed()) break;
      boost::system::error_code ignored;
      // A failed attempt leaves the socket open for that endpoint's family; closing it lets the
      // next connect open it afresh, say for IPv4 after IPv6.
      if (sock.is_open()) sock.close(ignored);
      std::tie(ec) = co_await sock.async_connect(ep, use_nothrow);
      if (!ec) break;
    }
    if (ec || conn->closed()) {
      // ec is from the last endpoint tried, so kRefused means that one refused, not that all did.
      ErrorKind kind = ec == asio::error::connection_refused ? ErrorKind::kRefused : ErrorKind::kGeneric;
      co_return fail(Error(what + ": " + ec.message(), kind));
    }
    TuneSocket(sock);
    boost::system::error_code lec, rec;
    auto lep = sock.local_endpoint(lec), rep = sock.remote_endpoint(rec);
    // Only the TLS variant has an SSL layer, so this block is not compiled for a plain socket.
    if constexpr (!std::is_same_v<std::decay_t<decltype(conn->ws().next_layer())>, tcp::socket>) {
      auto& tls = conn->ws().next_layer();
      SSL* s = tls.native_handle();
      if (!t.server_name.empty()) {
        // SNI and the name the certificate must carry.
        if (SSL_set_tlsext_host_name(s, t.server_name.c_str()) != 1 || SSL_set1_host(s, t.server_name.c_str()) != 1) {
          co_return fail(Error(what + ": tls: bad server name " + t.server_name, ErrorKind::kInvalid));
        }
      } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), t.host.c_str()) != 1) {
        co_return fail(Error(what + ": tls: bad address " + t.host, ErrorKind::kInvalid));
      }
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_nothrow);
      if (hec) {
        // A verification reason tells more than the general handshake error, so it is preferred
        // when there is one.
        std::string why = VerifyFailure(s);
        co_return fail(Error(what + ": tls handshake: " + (why.empty() ? hec.message() : "certificate verify failed: " + why),
                             ErrorKind::kRefused));
      }
    }
    auto [wec] = co_await conn->ws().async_handshake(HostHeader(t), "/", use_nothrow);
    if (wec) co_return fail(Error(what + ": websocket handshake: " + wec.message(), ErrorKind::kGeneric));
    // The deadline can pass just as the handshake succeeds; a connection already marked closed
    // must not be handed out.
    if (conn->closed()) co_return fail(Error(what + ": i/o timeout", ErrorKind::kTimeout));
    conn->Opened();
    // The connection's addresses: the IP and port reached, then the same
    // WebSocket layers as the address dialled.
    const Multiaddr layers = Layers(req.addr.WithoutPeerId());
    ByteStream out{conn, FromEndpoint(lep).Encapsulate(layers), FromEndpoint(rep).Encapsulate(layers)};
    co_return Dialed(std::move(out));
  };
  // Close sets the closed flag at once but posts the socket's shutdown to its executor, so steps
  // checks the flag between operations as well as their errors.
  auto run = [&](auto conn) -> awaitable<Result<Dialed>> {
    auto dial = steps(conn);
    auto bounded = WithDeadline(req.deadline, Error(what + ": i/o timeout", ErrorKind::kTimeout), std::move(dial),
                                [conn] { conn->Close(); });
    co_return co_await std::move(bounded);
  };

  if (!t.tls) {
    auto conn = std::make_shared<ws::WsConn<tcp::socket>>(nullptr, ex);
    auto dialed = run(conn);
    co_return co_await std::move(dialed);
  }
  auto tls = TlsContext();
  if (!tls) co_return Fail(tls.error().Wrap(what));
  // The connection shares ownership of the context, so it stays alive even if the transport is
  // destroyed first.
  auto conn = std::make_shared<ws::WsConn<ssl::stream<tcp::socket>>>(*tls, ex, (*tls)->ctx);
  auto dialed = run(conn);
  co_return co_await std::move(dialed);
}

}  // namespace emberlane::p2p::transport
