// WebRTC-direct client connections for libp2p.
//
// One connection is one connected UDP socket carrying, demultiplexed by
// their first byte, STUN (ICE connectivity checks and keep-alives) and DTLS
// 1.2, with SCTP inside DTLS and data channels (RFC 8831/8832) inside SCTP.
// The server is an ICE-lite agent with one candidate: we are the
// controlling agent and nominate that one pair with our first check. The
// ufrag and password are one random string with the "libp2p+webrtc+v1/"
// prefix, which the server reads back from our checks.
//
// DTLS runs through OpenSSL over an in-memory BIO pair that we feed from
// the socket; its retransmission timer is an Asio timer. We are the DTLS
// client with a fresh self-signed ECDSA P-256 certificate per connection;
// the server's certificate must match one of the SHA-256 hashes in its
// address. SCTP is usrsctp in its AF_CONN mode (see sctp.h for where its
// threads end and our strand begins).
//
// Authentication is a Noise XX handshake on the negotiated data channel 0,
// the server being the initiator, with the prologue
// "libp2p-webrtc-noise:" + our certificate's multihash + the server's. Each
// libp2p stream is then one data channel carrying framed messages (see
// framing.h): FIN is CloseWrite, RESET a reset, STOP_SENDING ends the
// peer's writing, FIN_ACK acknowledges a FIN.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/net/muxed.h"
#include "p2p/yamux/budget.h"

namespace emberlane::p2p::webrtc {

using udp = asio::ip::udp;

inline constexpr std::string_view kUfragPrefix = "libp2p+webrtc+v1/";

struct DialOptions {
  udp::endpoint remote;
  PeerId peer;  // the peer expected at remote
  // SHA-256 digests of certificates the server may present (from /certhash).
  std::vector<Bytes> cert_sha256;
  const crypto::PrivateKey* identity = nullptr;  // used during the dial only
  std::chrono::steady_clock::time_point deadline;
  size_t max_streams = 256;
  // Received stream data nobody has read yet is charged here (may be null).
  std::shared_ptr<yamux::MemoryBudget> budget;
  // A connection that hears nothing for this long is dead; our keep-alive
  // checks, which the server answers, go out far more often.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds keepalive = std::chrono::milliseconds(2500);
};

struct DialResult {
  net::MuxedConnPtr conn;
  crypto::PublicKey remote_key;
  udp::endpoint local, remote;
};

// Connects to opts.remote and authenticates the server before
// opts.deadline, on ex (the connection's strand, or an executor a strand is
// made on). The caller's cancellation stops the dial.
awaitable<Result<DialResult>> Dial(asio::any_io_executor ex, DialOptions opts);

// The Noise prologue for a connection: the prefix, then the multihashes of
// the dialler's and the server's certificates.
Bytes NoisePrologue(ByteSpan dialler_multihash, ByteSpan server_multihash);

// Live connection objects, for tests that look for leaks.
size_t LiveConnections();

}  // namespace emberlane::p2p::webrtc
