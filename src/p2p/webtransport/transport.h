// Dialling WebTransport addresses: /ip4, /ip6, /dns, /dns4 or /dns6, then
// /udp/PORT/quic-v1/webtransport and one or more /certhash. Without a
// certificate hash there is nothing to check the server's certificate
// against (we trust no CA for this), so such addresses are not ours.
#pragma once

#include "p2p/quic/transport.h"
#include "p2p/transport/transport.h"

namespace emberlane::p2p::webtransport {

struct WebTransportTarget {
  quic::QuicTarget quic;
  std::vector<Bytes> certhashes;  // multihashes, in address order
};

// kInvalid unless addr (without a trailing /p2p) is a WebTransport address
// with at least one certificate hash.
Result<WebTransportTarget> ParseWebTransportAddr(const Multiaddr& addr);

class WebTransportTransport final : public transport::Transport {
 public:
  bool CanDial(const Multiaddr& addr) const override;
  awaitable<Result<transport::Dialed>> Dial(transport::DialRequest req) override;
};

}  // namespace emberlane::p2p::webtransport
