// WebTransport sessions over HTTP/3, as libp2p dials them: a QUIC
// connection with ALPN "h3" whose server certificate is checked against the
// certificate hashes of the address (not against a CA), the HTTP/3 control
// stream with our SETTINGS, an extended CONNECT to
// /.well-known/libp2p-webtransport?type=noise, and then Noise XX as the
// initiator on the session's first stream, which authenticates the peer and
// binds the certificate hashes to it.
//
// Each libp2p stream is one WebTransport bidirectional stream: a QUIC
// bidirectional stream that starts with the WebTransport signal and the
// session ID. Closing the connection sends CLOSE_WEBTRANSPORT_SESSION on the
// CONNECT stream before the QUIC connection goes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/quic/conn.h"

namespace emberlane::p2p::webtransport {

inline constexpr std::string_view kPath = "/.well-known/libp2p-webtransport?type=noise";
// A certificate valid for longer than this is refused.
inline constexpr auto kMaxCertificateValidity = std::chrono::hours(14 * 24);

struct DialOptions {
  // remote, peer, deadline, max_streams, budget and the timers; the
  // TLS-related fields are set by Dial.
  quic::DialOptions quic;
  std::string authority;          // host:port, for :authority
  std::vector<Bytes> certhashes;  // the multihashes of the address, at least one
  const crypto::PrivateKey* identity = nullptr;
};

// Dials, sets up the session and authenticates the peer before
// opts.quic.deadline.
awaitable<Result<quic::DialResult>> Dial(asio::any_io_executor ex, DialOptions opts);

// Whether the server certificate der is one we may accept: its SHA-256 is
// one of the certhashes (multihashes; other hash functions are skipped), it
// is valid at now for at most kMaxCertificateValidity, and its key is not
// RSA.
Result<void> VerifyCertificate(ByteSpan der, const std::vector<Bytes>& certhashes,
                               std::chrono::system_clock::time_point now);

// The SHA-256 multihash of der.
Bytes CertificateHash(ByteSpan der);

}  // namespace emberlane::p2p::webtransport
