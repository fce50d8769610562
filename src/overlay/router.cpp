/*
 * Moves packets between a local device and the send functions of the mesh. Run reads batches from
 * the device, looks up each packet's destination through route and calls the function found;
 * Inbound and InboundBatch write the other way. The route tables are guarded by mu_, but
 * batch_end_ is not, so SetBatchEnd belongs before Run starts.
 */
#include "overlay/router.h"

#include <mutex>

namespace emberlane::overlay {

std::shared_ptr<Router> Router::NewRouter(std::shared_ptr<Device> dev) {
  std::shared_ptr<Router> r(new Router(std::move(dev)));
  auto m = r->dev_->MTU();
  // A failed query or an MTU below 1 falls back to the default, so the buffers in Run have a
  // usable size.
  r->mtu_ = m && *m >= 1 ? *m : kDefaultMTU;
  return r;
}

void Router::SetRoute(const Addr& addr, SendFunc f) {
  auto p = std::make_shared<const SendFunc>(std::move(f));
  std::unique_lock lock(mu_);
  routes_[addr] = std::move(p);
}

void Router::SetCIDRRoute(const Prefix& prefix, SendFunc f) {
  auto p = std::make_shared<const SendFunc>(std::move(f));
  std::unique_lock lock(mu_);
  cidrs_[prefix] = std::move(p);
}

void Router::SetBatchEnd(std::function<awaitable<void>()> f) { batch_end_ = std::move(f); }

std::shared_ptr<const SendFunc> Router::route(const Addr& addr) const {
  std::shared_lock lock(mu_);
  if (auto it = routes_.find(addr); it != routes_.end()) return it->second;
  const std::pair<const Prefix, std::shared_ptr<const SendFunc>>* best = nullptr;
  for (const auto& e : cidrs_) {
    if (!e.first.Contains(addr)) continue;
    if (!best || e.first.bits > best->first.bits) best = &e;
  }
  return best ? best->second : nullptr;
}

Result<void> Router::Inbound(ByteSpan packet) { return dev_->Write(std::span<const ByteSpan>(&packet, 1)); }

Result<void> Router::InboundBatch(std::span<const ByteSpan> packets) { return dev_->Write(packets); }

awaitable<Result<void>> Router::Run(Context ctx) {
  const size_t n = static_cast<size_t>(std::max(1, dev_->BatchSize()));
  const size_t size = static_cast<size_t>(mtu_) + kHeadroom;
  // One block for all buffers, reused for the life of the loop.
  Bytes block(n * size);
  std::vector<std::span<uint8_t>> bufs(n);
  for (size_t i = 0; i < n; ++i) bufs[i] = std::span<uint8_t>(block.data() + i * size, size);
  std::vector<size_t> sizes(n);
  while (!ctx.Done()) {
    auto k = co_await dev_->Read(bufs, sizes);
    if (!k) co_return Fail(k.error());
    for (size_t i = 0; i < *k && i < n; ++i) {
      ByteSpan pkt(bufs[i].data(), std::min(sizes[i], size));
      auto dst = DestIP(pkt);
      if (!dst) continue;
      auto send = route(*dst);
      if (!send) continue;
      (void)(*send)(pkt);
    }
    // Runs before the next Read reuses the buffers, so views of this batch still hold their
    // packets here.
    if (batch_end_) co_await batch_end_();
  }
  co_return Fail(ctx.Err());
}

}  // namespace emberlane::overlay
