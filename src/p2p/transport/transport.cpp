/*
 * Ranks an address by its protocols, testing the more specific ones before those they are layered
 * on.
 */
#include "p2p/transport/transport.h"

namespace emberlane::p2p::transport {

int DialRank(const Multiaddr& addr) {
  const bool ws = addr.HasProtocol(ma::kWs), wss = addr.HasProtocol(ma::kWss);
  if (addr.HasProtocol(ma::kWebrtcDirect)) return 5;
  if (addr.HasProtocol(ma::kWebtransport)) return 4;
  if (wss || (ws && addr.HasProtocol(ma::kTls))) return 3;
  if (ws) return 2;
  // A /quic-v1/webtransport address has already returned 4 above.
  if (addr.HasProtocol(ma::kQuicV1)) return 1;
  if (addr.HasProtocol(ma::kTcp)) return 0;
  return 6;
}

}  // namespace emberlane::p2p::transport
