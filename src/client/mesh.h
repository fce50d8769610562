// The mesh transport: carries the packets the router picks for a member to
// that member over a peer-to-peer stream, and writes the packets members
// send into the local TUN device.
//
// Streams run one way: a member sends on a stream it opened itself
// ("/emberlane/overlay/1.0.0", a sequence of frames) and reads only streams
// that peers opened to it. There is one outbound stream per peer.
//
// Sending never waits for a stream to open. The first packet for a peer
// starts opening its stream on a task of its own; until the stream is open
// the peer's packets wait in a small queue (beyond it they are dropped, as
// a router drops), and a failed open makes the peer's packets drop for a
// short back-off instead of dialling again for each one. So a member that
// is offline costs the others nothing. The frames of one read batch for the
// same peer go out in one write on its stream.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "client/node/node.h"
#include "common/context.h"
#include "common/tasks.h"
#include "overlay/router.h"

namespace emberlane::client {

inline constexpr const char* kOverlayProtocol = "/emberlane/overlay/1.0.0";

class Mesh : public std::enable_shared_from_this<Mesh> {
 public:
  // Packets a peer's queue holds while its stream opens.
  static constexpr size_t kOpenQueuePackets = 64;
  // How long a peer's packets are dropped after its stream failed to open.
  static constexpr std::chrono::seconds kOpenBackoff{2};

  // Registers the inbound handler on the node's host (replacing any other
  // for the protocol) and hooks the mesh into the router's batches.
  static std::shared_ptr<Mesh> EnableMesh(std::shared_ptr<Node> node, std::shared_ptr<overlay::Router> router);
  ~Mesh();

  // Routes the address (a member's virtual IP) to the peer.
  void AddPeer(const p2p::PeerId& peer, const overlay::Addr& vip);
  // Routes each prefix (a member's advertised subnets) to the peer.
  void AddPeerSubnets(const p2p::PeerId& peer, const std::vector<Prefix>& prefixes);
  // The router's read loop.
  awaitable<Result<void>> Run(Context ctx);

  // The peer's open outbound stream, or a newly opened one (allowed over a
  // relayed connection); the caller that opened it caches it.
  awaitable<Result<p2p::StreamPtr>> StreamFor(p2p::PeerId peer);
  // Resets and forgets the peer's outbound stream, if any; its next packet
  // opens a new one.
  void DropStream(const p2p::PeerId& peer);

 private:
  struct Peer {
    p2p::PeerId id;
    p2p::StreamPtr stream;  // set once open
    bool opening = false;
    Bytes pending;   // frames for the stream: this batch's, or those queued while opening
    size_t queued = 0;
    Bytes sending;   // the router's buffer in flight (swapped with pending)
    std::chrono::steady_clock::time_point retry_at{};
    bool dirty = false;  // in dirty_
  };
  using PeerPtr = std::shared_ptr<Peer>;

  Mesh(std::shared_ptr<Node> node, std::shared_ptr<overlay::Router> router)
      : node_(std::move(node)), router_(std::move(router)) {}

  PeerPtr PeerFor(const p2p::PeerId& peer);
  overlay::SendFunc SenderFor(const p2p::PeerId& peer);
  Result<void> send(const PeerPtr& p, ByteSpan packet);
  awaitable<void> flush();
  awaitable<void> open(PeerPtr p);
  void OpenFailed(Peer& p);
  awaitable<void> serve(p2p::StreamPtr s);

  std::shared_ptr<Node> node_;
  std::shared_ptr<overlay::Router> router_;
  std::mutex mu_;  // over out_ and the peers' stream state; never held across a suspension
  std::unordered_map<p2p::PeerId, PeerPtr> out_;
  std::vector<PeerPtr> dirty_;     // peers with frames for this batch
  std::vector<PeerPtr> flushing_;  // the router's copy of dirty_ while it writes
  TaskGroup tasks_;
};

}  // namespace emberlane::client
