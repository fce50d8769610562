// QUIC version 1 client connections for libp2p.
//
// One connection is one connected UDP socket and one QUIC connection (ngtcp2
// with its GnuTLS crypto helper), driven on the connection's strand by two
// coroutines: the read loop, which feeds every datagram to QUIC and then
// writes what QUIC has to send, and the timer loop, which runs QUIC's
// timers (loss detection, acknowledgement delay, keep-alive, idle time-out)
// on one Asio timer set to QUIC's next expiry. Packets carry at most 1252
// bytes of UDP payload, so they fit a 1280-byte path MTU, and go to the
// kernel in batches (sendmmsg).
//
// Security is libp2p's TLS 1.3 handshake: ALPN "libp2p", no SNI, our libp2p
// certificate as client certificate, and the server's certificate verified
// and its peer ID checked against the one dialled before the handshake may
// complete. Each libp2p stream is one bidirectional QUIC stream: FIN is
// CloseWrite, RESET_STREAM and STOP_SENDING are a reset.
//
// Nothing outside this directory sees ngtcp2 or GnuTLS: the rest of the node
// gets a net::MuxedConn.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/net/muxed.h"
#include "p2p/yamux/budget.h"

namespace emberlane::p2p::quic {

using udp = asio::ip::udp;

// Payload bytes of one UDP datagram: a 1280-byte IPv6 packet less its
// 40-byte header and the 8-byte UDP header (IPv4 leaves 20 bytes spare).
inline constexpr size_t kMaxUdpPayload = 1252;

// Our TLS certificate and key (DER), for the client side of the handshake.
struct ClientCertificate {
  Bytes cert_der;
  Bytes key_der;  // PKCS#8
};

struct DialOptions {
  udp::endpoint remote;
  PeerId peer;  // the peer expected at remote
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<const ClientCertificate> certificate;
  // Streams the peer may open at a time, and streams of ours open at a time.
  size_t max_streams = 256;
  // Received stream data nobody has read yet is charged here (may be null).
  std::shared_ptr<yamux::MemoryBudget> budget;
  // A PING goes out after this much silence, so that neither side's idle
  // time-out ends a connection that is merely quiet.
  std::chrono::nanoseconds keepalive = std::chrono::seconds(15);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // The ALPN protocol we offer; the server must pick it.
  std::string alpn = "libp2p";
  // How the server's certificate chain (DER, leaf first) is checked. Unset:
  // it must be a libp2p certificate of `peer`. Set: this decides alone, and
  // DialResult::remote_key stays empty (the caller authenticates the peer
  // some other way). `certificate` may then be null: we present none.
  std::function<Result<void>(const std::vector<Bytes>& chain)> verify_chain;
  // Unidirectional streams the peer may open at a time (0: none). They reach
  // the inbound handler like bidirectional ones; writing to them fails.
  size_t max_uni_streams = 0;
  // The largest DATAGRAM frame we take (0: none; the transport parameter is
  // not sent). Received datagrams are dropped.
  uint64_t max_datagram_frame_size = 0;
  // Receives inbound streams from the handshake on, rather than from Start
  // (for callers that talk on the connection before handing it over;
  // SetInboundHandler replaces it).
  net::MuxedConn::InboundHandler inbound;
};

struct DialResult {
  net::MuxedConnPtr conn;
  crypto::PublicKey remote_key;
  udp::endpoint local, remote;
};

// Connects to opts.remote and completes the handshake before opts.deadline,
// on ex (the connection's strand, or an executor a strand is made on). The
// caller's cancellation stops the dial.
awaitable<Result<DialResult>> Dial(asio::any_io_executor ex, DialOptions opts);

// Opens a unidirectional stream on a connection that Dial returned: reads
// from it end at once, CloseWrite sends FIN.
awaitable<Result<net::MuxedStreamPtr>> OpenUniStream(net::MuxedConnPtr conn);

// The QUIC stream ID of a stream of a connection that Dial returned (-1 for
// any other stream).
int64_t StreamId(const net::MuxedStream& stream);

// Counters of live QUIC objects, for tests that look for leaks.
size_t LiveConnections();

}  // namespace emberlane::p2p::quic
