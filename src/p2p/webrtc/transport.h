// Dialling WebRTC-direct addresses: /ip4, /ip6, /dns, /dns4 or /dns6, then
// /udp/PORT/webrtc-direct and one or more /certhash components (multibase
// multihashes of the certificates the server may present; SHA-256 ones are
// used). The connection comes back secured and multiplexed (see conn.h);
// the node only dials WebRTC-direct, it does not listen on it.
#pragma once

#include "p2p/transport/transport.h"
#include "p2p/webrtc/conn.h"

namespace emberlane::p2p::webrtc {

struct WebRtcTarget {
  uint32_t host_code = 0;  // ma::kIp4, kIp6, kDns, kDns4 or kDns6
  std::string host;
  uint16_t port = 0;
  std::vector<Bytes> cert_sha256;
};

// kInvalid unless addr (without a trailing /p2p) is a WebRTC-direct address
// with at least one SHA-256 certificate hash.
Result<WebRtcTarget> ParseWebRtcDirectAddr(const Multiaddr& addr);

class WebRtcDirectTransport final : public transport::Transport {
 public:
  bool CanDial(const Multiaddr& addr) const override;
  awaitable<Result<transport::Dialed>> Dial(transport::DialRequest req) override;
};

}  // namespace emberlane::p2p::webrtc
