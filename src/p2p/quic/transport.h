// Dialling QUIC version 1 addresses: /ip4, /ip6, /dns, /dns4 or /dns6, then
// /udp/PORT/quic-v1. The connection comes back secured and multiplexed (see
// conn.h); the node only dials QUIC, it does not listen on UDP.
#pragma once

#include <memory>
#include <mutex>

#include "p2p/quic/conn.h"
#include "p2p/transport/transport.h"

namespace emberlane::p2p::quic {

// A QUIC address taken apart.
struct QuicTarget {
  uint32_t host_code = 0;  // ma::kIp4, kIp6, kDns, kDns4 or kDns6
  std::string host;
  uint16_t port = 0;
};

// kInvalid unless addr (without a trailing /p2p) is a QUIC v1 address.
Result<QuicTarget> ParseQuicAddr(const Multiaddr& addr);

// The /ip4|ip6/ADDR/udp/PORT/quic-v1 address of ep.
Multiaddr QuicAddr(const udp::endpoint& ep);

class QuicTransport final : public transport::Transport {
 public:
  QuicTransport() = default;

  bool CanDial(const Multiaddr& addr) const override;
  awaitable<Result<transport::Dialed>> Dial(transport::DialRequest req) override;

 private:
  // Our certificate for identity, made on the first dial.
  Result<std::shared_ptr<const ClientCertificate>> CertificateFor(const crypto::PrivateKey& identity);

  std::mutex mu_;
  Bytes cert_owner_;  // the public key the certificate was made for
  std::shared_ptr<const ClientCertificate> cert_;
};

}  // namespace emberlane::p2p::quic
