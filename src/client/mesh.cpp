#include "client/mesh.h"

#include "overlay/frame.h"

namespace emberlane::client {

using Clock = std::chrono::steady_clock;

namespace {
// Bytes handed to ReadView: the mesh's frames arrive in pieces of up to this.
constexpr size_t kReadScratch = 64 * 1024;
}  // namespace

std::shared_ptr<Mesh> Mesh::EnableMesh(std::shared_ptr<Node> node, std::shared_ptr<overlay::Router> router) {
  std::shared_ptr<Mesh> m(new Mesh(std::move(node), std::move(router)));
  m->dirty_.reserve(16);
  m->flushing_.reserve(16);
  std::weak_ptr<Mesh> wm = m;
  m->router_->SetBatchEnd([wm]() -> awaitable<void> {
    if (auto m = wm.lock()) co_await m->flush();
  });
  m->node_->Host()->SetStreamHandler(kOverlayProtocol, [wm](p2p::StreamPtr s) -> awaitable<void> {
    auto m = wm.lock();
    if (!m) {
      s->Close();
      co_return;
    }
    co_await m->serve(std::move(s));
  });
  return m;
}

Mesh::~Mesh() { tasks_.CancelAll(); }

Mesh::PeerPtr Mesh::PeerFor(const p2p::PeerId& peer) {
  std::lock_guard lock(mu_);
  auto& p = out_[peer];
  if (!p) {
    p = std::make_shared<Peer>();
    p->id = peer;
  }
  return p;
}

overlay::SendFunc Mesh::SenderFor(const p2p::PeerId& peer) {
  std::weak_ptr<Mesh> wm = weak_from_this();
  PeerPtr p = PeerFor(peer);
  return [wm, p](ByteSpan packet) -> Result<void> {
    auto m = wm.lock();
    if (!m) return Fail("mesh closed");
    return m->send(p, packet);
  };
}

void Mesh::AddPeer(const p2p::PeerId& peer, const overlay::Addr& vip) { router_->SetRoute(vip, SenderFor(peer)); }

void Mesh::AddPeerSubnets(const p2p::PeerId& peer, const std::vector<Prefix>& prefixes) {
  for (const auto& p : prefixes) router_->SetCIDRRoute(p, SenderFor(peer));
}

awaitable<Result<void>> Mesh::Run(Context ctx) { co_return co_await router_->Run(std::move(ctx)); }

// On the router's task, one packet at a time. The packet is the router's
// buffer: it is copied once, into the peer's frames.
Result<void> Mesh::send(const PeerPtr& p, ByteSpan packet) {
  {
    std::lock_guard lock(mu_);
    if (p->stream) {
      if (auto r = overlay::AppendFrame(p->pending, packet); !r) return r;
      if (!p->dirty) {
        p->dirty = true;
        dirty_.push_back(p);
      }
      return {};
    }
    if (p->opening) {
      if (p->queued >= kOpenQueuePackets) return Fail("mesh: queue full");
      if (auto r = overlay::AppendFrame(p->pending, packet); !r) return r;
      ++p->queued;
      return {};
    }
    if (Clock::now() < p->retry_at) return Fail("mesh: peer unreachable");
    if (auto r = overlay::AppendFrame(p->pending, packet); !r) return r;
    p->opening = true;
    p->queued = 1;
  }
  // Spawned outside the lock: the opener may start on this thread at once.
  tasks_.Spawn(node_->executor(), "mesh open", open(p));
  return {};
}

// After each read batch, on the router's task: one write per peer that got
// packets. The router waits for the writes, so a stream without send window
// holds up the next read (no queue grows behind a slow stream).
awaitable<void> Mesh::flush() {
  {
    std::lock_guard lock(mu_);
    flushing_.swap(dirty_);
  }
  for (auto& p : flushing_) {
    p2p::StreamPtr s;
    {
      std::lock_guard lock(mu_);
      p->dirty = false;
      if (!p->stream || p->pending.empty()) continue;
      s = p->stream;
      p->sending.swap(p->pending);
    }
    auto r = co_await s->Write(p->sending);
    p->sending.clear();
    if (!r) DropStream(p->id);
  }
  flushing_.clear();
}

awaitable<Result<p2p::StreamPtr>> Mesh::StreamFor(p2p::PeerId peer) {
  {
    std::lock_guard lock(mu_);
    if (auto it = out_.find(peer); it != out_.end() && it->second->stream) co_return it->second->stream;
  }
  p2p::NewStreamOptions opts;
  opts.allow_limited = true;
  co_return co_await node_->Host()->NewStream(std::move(peer), std::string(kOverlayProtocol), opts);
}

// Opens the peer's stream off the router's task, writes what queued up
// meanwhile, and only then hands the stream to the router: until then the
// opener is the stream's only writer.
awaitable<void> Mesh::open(PeerPtr p) {
  auto self = shared_from_this();
  auto s = co_await StreamFor(p->id);
  if (!s) {
    std::lock_guard lock(mu_);
    OpenFailed(*p);
    co_return;
  }
  Bytes buf;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (p->pending.empty()) {
        p->stream = *s;
        p->opening = false;
        p->queued = 0;
        co_return;
      }
      buf.swap(p->pending);
      p->queued = 0;
    }
    auto r = co_await (*s)->Write(buf);
    buf.clear();
    if (!r) {
      (*s)->Close();
      std::lock_guard lock(mu_);
      OpenFailed(*p);
      co_return;
    }
  }
}

void Mesh::OpenFailed(Peer& p) {
  p.opening = false;
  p.pending.clear();
  p.queued = 0;
  p.retry_at = Clock::now() + kOpenBackoff;
}

void Mesh::DropStream(const p2p::PeerId& peer) {
  p2p::StreamPtr s;
  {
    std::lock_guard lock(mu_);
    auto it = out_.find(peer);
    if (it == out_.end() || !it->second->stream) return;
    s = std::move(it->second->stream);
    it->second->pending.clear();
  }
  s->Close();
}

// One task per incoming stream. The packets of one arrival go to the device
// together, so that the device can join the TCP segments among them; they
// are read in place from the stream's buffer, not copied.
awaitable<void> Mesh::serve(p2p::StreamPtr s) {
  if (!node_->allow(s->remote_peer())) {
    s->Close();
    co_return;
  }
  Bytes scratch(kReadScratch);
  overlay::FrameReader frames;
  std::vector<ByteSpan> batch;
  batch.reserve(128);
  while (true) {
    auto v = co_await s->ReadView(scratch);
    if (!v) break;
    batch.clear();
    frames.Feed(*v, batch);
    if (!batch.empty()) (void)router_->InboundBatch(batch);
  }
  s->Close();
}

}  // namespace emberlane::client
