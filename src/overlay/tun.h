// The TUN device as the router sees it: create by name with an MTU, its
// MTU, its batch size, a batched read into the caller's buffers, and a
// write of packets. Every packet crossing this seam is one bare IPv4 or
// IPv6 packet.
//
// The kernel device opens the interface with IFF_VNET_HDR and asks for TCP
// segmentation offload (and UDP segmentation where the kernel has it), so
// that the kernel hands over large segments and takes large segments back
// instead of one system call per MTU-sized packet. The offload header and
// the cutting and joining of segments stay inside this layer: one read
// brings a segment of up to 64 KiB that Read cuts into MTU-sized packets,
// and Write joins consecutive TCP segments of one flow before they go to
// the kernel. Where the kernel refuses offload, the device falls back to
// plain reads and writes of one packet each.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "overlay/packet.h"

namespace emberlane::overlay {

inline constexpr const char* kInterfaceName = "emberlane0";

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<int> MTU() const = 0;
  // How many packets one Read may return (at least 1).
  virtual int BatchSize() const = 0;
  // Reads at least one packet into bufs (each packet from the first byte of
  // its buffer), the lengths into sizes; returns how many. One reader at a
  // time.
  virtual awaitable<Result<size_t>> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) = 0;
  // Writes the packets in order; every packet is tried, the first error is
  // returned. Safe from several threads at once.
  virtual Result<void> Write(std::span<const ByteSpan> packets) = 0;
};

struct TunOptions {
  std::string name = kInterfaceName;
  // Ask for segmentation offload; without it, or when the kernel refuses
  // it, every read and write carries one packet.
  bool offload = true;
};

// Creates the layer-3 TUN interface (no packet-information prefix) and sets
// its MTU; assigns no address, brings nothing up. The interface lasts as
// long as the device. Errors read "create kernel tun: " and the cause.
Result<std::shared_ptr<Device>> NewKernelDevice(asio::any_io_executor ex, int mtu, const TunOptions& opts = {});

// Whether a kernel device uses offload (for tests and the benchmark's
// report); false for any other device.
bool OffloadActive(const Device& d);

}  // namespace emberlane::overlay
