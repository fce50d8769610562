// Dialling WebSocket addresses: /ws, and over TLS /wss, /tls/ws and
// /tls/sni/NAME/ws, on /ip4, /ip6, /dns, /dns4 or /dns6 with /tcp/PORT
// (without it: 80 for /ws, 443 over TLS). The connection is a byte stream for
// the host's upgrade: binary messages carry it, every data message is read
// whatever its type, and a close frame with a normal code is the end of the
// stream.
//
// TLS verifies the server's chain against the system's trust store, found
// through OpenSSL's default paths (so SSL_CERT_FILE and SSL_CERT_DIR apply),
// and its name: the /sni name when there is one, else the DNS name, else
// the IP address. The name goes out as SNI; no ALPN is offered (so no h2).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "p2p/transport/transport.h"

namespace emberlane::p2p::transport {

// A WebSocket address taken apart.
struct WsTarget {
  uint32_t host_code = 0;  // ma::kIp4, kIp6, kDns, kDns4 or kDns6
  std::string host;        // the address or name
  uint16_t port = 0;
  bool tls = false;
  std::string server_name;  // TLS: the name to send and check; empty for an IP address
  std::string Describe() const;  // "wss://host:port" for messages
};

// kInvalid unless addr (without a trailing /p2p) is a WebSocket address.
Result<WsTarget> ParseWebSocketAddr(const Multiaddr& addr);

class WebSocketTransport final : public Transport {
 public:
  WebSocketTransport();
  ~WebSocketTransport() override;

  bool CanDial(const Multiaddr& addr) const override;
  awaitable<Result<Dialed>> Dial(DialRequest req) override;

 private:
  struct Tls;
  // The TLS client context, made on first use (loading the trust store).
  Result<std::shared_ptr<Tls>> TlsContext();

  std::mutex mu_;
  std::shared_ptr<Tls> tls_;
};

}  // namespace emberlane::p2p::transport
