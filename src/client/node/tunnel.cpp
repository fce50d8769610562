/*
 * Builds and serves chains of nested encrypted tunnels over a single outgoing stream. On the
 * consumer's side DialChain handshakes with each hop inside the layer of the hop before, and
 * writes a header into each new layer before it starts the next. On a hop ServeTunnel answers the
 * handshake, reads that header, then either forwards the bytes to the next hop or hands the
 * connection to the proxy. Both sides depend on the same order: handshake, header, then payload.
 */
#include "client/node/tunnel.h"

#include <algorithm>

#include "api/json.h"
#include "client/node/exit.h"
#include "client/node/pipe.h"
#include "p2p/noise/secure_conn.h"

namespace emberlane::client {

using Clock = std::chrono::steady_clock;

// ---- header -------------------------------------------------------------------------

Bytes EncodeRelayHeader(const std::string& next_peer, const std::vector<std::string>& addrs) {
  std::optional<std::vector<std::string>> list;
  if (!addrs.empty()) list = addrs;
  std::string json = api::json::ObjectWriter().String("p", next_peer).Strings("a", list).Finish();
  Bytes out;
  out.reserve(3 + json.size());
  out.push_back(kTunnelRelay);
  // The length goes high byte first: 300 bytes of JSON give 0x01 0x2c, which ReadTunnelHeader
  // joins as (1 << 8) | 44.
  out.push_back(static_cast<uint8_t>((json.size() >> 8) & 0xff));
  out.push_back(static_cast<uint8_t>(json.size() & 0xff));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

Result<RelayHeader> DecodeRelayHeaderJson(std::string_view json) {
  auto obj = api::json::Object::Parse(json, true);
  if (!obj) return Fail(obj.error());
  RelayHeader h;
  if (auto r = obj->String("p", h.peer); !r) return Fail(r.error());
  std::optional<std::vector<std::string>> addrs;
  if (auto r = obj->Strings("a", addrs); !r) return Fail(r.error());
  h.addrs = addrs.value_or(std::vector<std::string>{});
  return h;
}

awaitable<Result<void>> WriteRelayHeader(net::Conn& w, const std::string& next_peer,
                                         const std::vector<std::string>& addrs) {
  Bytes b = EncodeRelayHeader(next_peer, addrs);
  co_return co_await w.Write(b);
}

awaitable<Result<void>> WriteExitHeader(net::Conn& w) {
  static const uint8_t kExit[1] = {kTunnelExit};
  co_return co_await w.Write(ByteSpan(kExit, 1));
}

awaitable<Result<TunnelHeader>> ReadTunnelHeader(net::Conn& r) {
  TunnelHeader h;
  uint8_t kind[1];
  if (auto e = co_await net::ReadFull(r, std::span<uint8_t>(kind, 1)); !e) co_return Fail(e.error());
  h.kind = kind[0];
  // An exit header is a single byte, so reading stops here and the connect request behind it stays
  // in the connection for ServeProxy.
  if (h.kind == kTunnelExit) co_return h;
  if (h.kind != kTunnelRelay) {
    char text[48];
    std::snprintf(text, sizeof text, "bad tunnel header %#x", static_cast<unsigned>(h.kind));
    co_return Fail(text, ErrorKind::kInvalid);
  }
  uint8_t len[2];
  if (auto e = co_await net::ReadFull(r, std::span<uint8_t>(len, 2)); !e) co_return Fail(e.error());
  size_t n = (size_t{len[0]} << 8) | len[1];
  // Two bytes can announce up to 65535, so the limit is applied before the buffer is allocated:
  // 0x20 0x00 is 8192 and passes, 0x20 0x01 is 8193 and is refused.
  if (n > kMaxRelayHeader) co_return Fail("tunnel header too large: " + std::to_string(n), ErrorKind::kInvalid);
  std::string json(n, '\0');
  if (n > 0) {
    auto e = co_await net::ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(json.data()), n));
    if (!e) co_return Fail(e.error());
  }
  auto rh = DecodeRelayHeaderJson(json);
  if (!rh) co_return Fail(rh.error());
  h.relay = std::move(*rh);
  co_return h;
}

// ---- nested Noise --------------------------------------------------------------------

namespace {

// The consumer's side of a nested handshake: a fresh one-time identity, so
// no hop learns the consumer's key, and the hop must prove the expected ID.
awaitable<Result<net::ConnPtr>> NestedSecureOutbound(net::ConnPtr inner, p2p::PeerId expected) {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519();
  if (!key) co_return Fail(key.error());
  std::optional<p2p::PeerId> want = expected;
  auto s = co_await p2p::noise::SecureOutbound(std::move(inner), *key, want);
  if (!s) co_return Fail(s.error());
  net::ConnPtr c = s->conn;
  co_return c;
}

awaitable<Result<net::ConnPtr>> NestedSecureInbound(net::ConnPtr inner, p2p::crypto::PrivateKey key) {
  auto s = co_await p2p::noise::SecureInbound(std::move(inner), key);
  if (!s) co_return Fail(s.error());
  net::ConnPtr c = s->conn;
  co_return c;
}

// Forwards a relayed tunnel to its next hop. Returns when the pipe ends or
// at the first refusal; the caller closes the previous hop's side.
awaitable<void> Forward(std::shared_ptr<Node> n, net::ConnPtr prev, RelayHeader h) {
  auto next = p2p::PeerId::Decode(h.peer);
  if (!next || !n->allow(*next)) co_return;
  auto [addrs, found] = n->NextAddrs(*next, h.addrs);
  if (!found) co_return;
  auto pi = AddrInfoFromApi(h.peer, addrs);
  if (!pi) co_return;
  // One limit of 20 seconds around the dial and the stream's opening.
  auto deadline = Clock::now() + kHopTimeout;
  p2p::ConnectOptions co;
  co.timeout = kHopTimeout;
  auto c = co_await n->Host()->Connect(*pi, co);
  if (!c) co_return;
  p2p::NewStreamOptions so;
  so.allow_limited = true;
  auto s = co_await n->Host()->NewStream(*next, std::string(kTunnelProtocol), so);
  if (!s) co_return;
  // The time is compared once both steps are done: a 12 second connect and a 9 second stream
  // opening make 21, so the new stream is closed unused.
  if (Clock::now() > deadline) {
    (*s)->Close();
    co_return;
  }
  net::ConnPtr out = *s;
  // prev is this hop's decrypted layer, out the bare stream to the next hop. What passes between
  // them is the consumer's handshake and traffic with later hops, still encrypted for those.
  co_await Pipe(prev, out);
}

}  // namespace

// ---- the hop's side ------------------------------------------------------------------

awaitable<void> ServeTunnel(std::shared_ptr<Node> n, p2p::StreamPtr s) {
  p2p::PeerId peer = s->remote_peer();
  // The order matters: a peer that is not allowed takes no slot, and a failed acquire leaves
  // before Slot exists, so each release matches one acquire.
  if (!n->allow(peer) || !n->TryAcquireTunnel()) {
    s->Close();
    co_return;
  }
  // Gives the slot back on every way out from here on. The raw pointer stays valid because the
  // coroutine holds n for as long as slot lives.
  struct Slot {
    Node* n;
    ~Slot() { n->ReleaseTunnel(); }
  } slot{n.get()};

  s->SetDeadline(Clock::now() + kHopTimeout);
  auto enc = co_await NestedSecureInbound(s, n->Host()->Key());
  if (!enc) {
    s->Close();
    co_return;
  }
  // The header has no limit of its own; a silent previous hop is bounded by
  // the handshake's deadline, kept until the header is in.
  auto h = co_await ReadTunnelHeader(**enc);
  // Lifted before any payload flows, or a long transfer would be cut at the handshake's limit.
  s->SetDeadline(std::nullopt);
  if (!h) {
    s->Close();
    co_return;
  }
  if (h->kind == kTunnelRelay) {
    if (n->RelayOn()) {
      co_await Forward(n, *enc, std::move(h->relay));
    }
  } else if (h->kind == kTunnelExit) {
    auto [on, pol] = n->ExitState();
    if (on) {
      // peer is whoever opened the stream, which in a chain is the previous relay and not the
      // consumer.
      co_await ServeProxy(n, *enc, peer, pol);
      co_return;  // serveProxy ends the connection itself
    }
  }
  InterruptConn(**enc);
}

// ---- the consumer's side -------------------------------------------------------------

awaitable<Result<net::ConnPtr>> DialChain(Context ctx, std::shared_ptr<Node> n, std::vector<HopInfo> relays,
                                          p2p::PeerId exit, std::vector<std::string> exit_addrs) {
  if (relays.empty()) co_return Fail("DialChain needs at least one relay");
  auto first = AddrInfoFromApi(relays[0].id.ToString(), relays[0].addrs);
  if (!first) co_return Fail(first.error());
  auto c = co_await n->Connect(ctx, *first);
  if (!c) co_return Fail(c.error().Wrap("connect first hop"));
  p2p::NewStreamOptions so;
  so.allow_limited = true;
  auto st = co_await n->Host()->NewStream(relays[0].id, std::string(kTunnelProtocol), so);
  if (!st) co_return Fail(st.error().Wrap("open tunnel"));
  p2p::StreamPtr stream = *st;

  std::vector<HopInfo> hops = relays;
  hops.push_back(HopInfo{exit, exit_addrs});
  net::ConnPtr cur = stream;
  auto ctx_deadline = ctx.Deadline();
  // For relays A and B and exit X: handshake with A on the bare stream and name B, handshake with
  // B inside A's layer and name X, then handshake with X inside B's layer and send the exit
  // header. A hop forwards nothing until it has read its header, so the next handshake has to wait
  // for it.
  for (size_t i = 0; i < hops.size(); ++i) {
    auto deadline = Clock::now() + kHopTimeout;
    if (ctx_deadline) deadline = std::min(deadline, *ctx_deadline);
    // Every layer reads and writes through this one stream, so a deadline set here bounds the
    // handshake at any depth.
    stream->SetDeadline(deadline);
    auto enc = co_await NestedSecureOutbound(cur, hops[i].id);
    if (!enc) {
      stream->Close();
      co_return Fail(enc.error().Wrap("noise to hop " + std::to_string(i)));
    }
    Result<void> w;
    if (i + 1 < hops.size()) {
      w = co_await WriteRelayHeader(**enc, hops[i + 1].id.ToString(), hops[i + 1].addrs);
    } else {
      w = co_await WriteExitHeader(**enc);
    }
    if (!w) {
      stream->Close();
      co_return Fail(w.error());
    }
    cur = *enc;
  }
  // Without this the finished tunnel would expire at the last hop's deadline.
  stream->SetDeadline(std::nullopt);
  co_return cur;
}

}  // namespace emberlane::client
