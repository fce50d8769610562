// The tunnel protocol ("/emberlane/tunnel/1.0.0"): a chain of member relays
// to an exit with a separate Noise layer per hop. The consumer opens one
// stream to the first relay and runs a fresh Noise handshake with every hop
// in turn, each inside the encrypted layer of the hop before it; inside
// each layer a tunnel header says whether to forward (0x01 and the next
// hop) or to act as the exit (0x02, then the connect request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/node/node.h"
#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/net/conn.h"

namespace emberlane::client {

inline constexpr uint8_t kTunnelRelay = 0x01;
inline constexpr uint8_t kTunnelExit = 0x02;
inline constexpr size_t kMaxRelayHeader = 8192;
// The limit on each nested handshake and on a relay's dial of its next hop.
inline constexpr std::chrono::seconds kHopTimeout{20};

// One relay of a chain.
struct HopInfo {
  p2p::PeerId id;
  std::vector<std::string> addrs;  // multiaddress texts; may be empty
};

// What a relay header carries: the next hop.
struct RelayHeader {
  std::string peer;                // "p"
  std::vector<std::string> addrs;  // "a"; null and [] read alike
};

struct TunnelHeader {
  uint8_t kind = 0;
  RelayHeader relay;  // kind 0x01 only
};

// The encoded relay header: 0x01, 2 bytes of JSON length, the JSON. The
// length is not checked here; the next hop refuses more than 8192 bytes.
Bytes EncodeRelayHeader(const std::string& next_peer, const std::vector<std::string>& addrs);
Result<RelayHeader> DecodeRelayHeaderJson(std::string_view json);

awaitable<Result<void>> WriteRelayHeader(net::Conn& w, const std::string& next_peer,
                                         const std::vector<std::string>& addrs);
awaitable<Result<void>> WriteExitHeader(net::Conn& w);
// Reads one tunnel header: "tunnel header too large: %d", "bad tunnel
// header %#x", a JSON error or the reader's error.
awaitable<Result<TunnelHeader>> ReadTunnelHeader(net::Conn& r);

// Builds a chain through relays to the exit and returns the innermost
// encrypted connection, on which the caller writes the connect request
// next. Each hop's handshake is bounded by 20 seconds and by deadline.
// Closing the result closes every layer and the stream.
awaitable<Result<net::ConnPtr>> DialChain(Context ctx, std::shared_ptr<Node> n, std::vector<HopInfo> relays,
                                          p2p::PeerId exit, std::vector<std::string> exit_addrs);

// The handler of one incoming tunnel stream (registered by NewNode).
awaitable<void> ServeTunnel(std::shared_ptr<Node> n, p2p::StreamPtr s);

}  // namespace emberlane::client
