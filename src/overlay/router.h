// The packet router: reads the packets the local system sends into the TUN
// device, picks a send function for each by its destination (an exact
// route per member address, else the longest matching advertised prefix),
// and writes the packets members send back into the device. It knows
// nothing of peers or streams; the mesh installs the routes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "common/asio.h"
#include "common/context.h"
#include "common/encoding.h"
#include "common/error.h"
#include "overlay/packet.h"
#include "overlay/tun.h"

namespace emberlane::overlay {

// Takes one packet to one destination. The packet is lent for the call
// only: a send function that keeps it copies it. The router ignores the
// result.
using SendFunc = std::function<Result<void>(ByteSpan packet)>;

class Router {
 public:
  static constexpr int kDefaultMTU = 1280;
  // Read buffers hold this much more than the MTU.
  static constexpr size_t kHeadroom = 128;

  // Takes the device's MTU, or 1280 when it reports none or less than 1.
  static std::shared_ptr<Router> NewRouter(std::shared_ptr<Device> dev);

  // Replaces any earlier route for the same key.
  void SetRoute(const Addr& addr, SendFunc f);
  void SetCIDRRoute(const Prefix& prefix, SendFunc f);

  // Called once after the packets of each read batch have gone to their
  // send functions, on the router's task, before the next read: a send
  // function that gathers the packets of a batch sends them here.
  void SetBatchEnd(std::function<awaitable<void>()> f);

  // Writes one packet (or the packets of one arrival, together) into the
  // device; the device's error, if any. Safe from many tasks at once.
  Result<void> Inbound(ByteSpan packet);
  Result<void> InboundBatch(std::span<const ByteSpan> packets);

  // The read loop: returns the device's read error, or the context's error
  // once it is cancelled (looked at between reads).
  awaitable<Result<void>> Run(Context ctx);

  int mtu() const { return mtu_; }

  // Route selection: the exact route, else the longest prefix containing
  // addr; null when none.
  std::shared_ptr<const SendFunc> route(const Addr& addr) const;

 private:
  explicit Router(std::shared_ptr<Device> dev) : dev_(std::move(dev)) {}

  std::shared_ptr<Device> dev_;
  int mtu_ = kDefaultMTU;
  mutable std::shared_mutex mu_;
  std::map<Addr, std::shared_ptr<const SendFunc>> routes_;
  std::map<Prefix, std::shared_ptr<const SendFunc>> cidrs_;
  std::function<awaitable<void>()> batch_end_;
};

}  // namespace emberlane::overlay
