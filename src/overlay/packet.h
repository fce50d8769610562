// IP packets as the mesh sees them: destination addresses and prefixes, and
// the two halves of the kernel's segmentation offload that the TUN device
// layer takes over: cutting a large TCP or UDP segment from the kernel into
// MTU-sized packets (Segment), and joining consecutive TCP segments of one
// flow back into one large segment before it goes to the kernel (Coalescer).
//
// Everything here is sans-I/O: plain functions over byte spans.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/encoding.h"
#include "common/error.h"
#include "common/prefix.h"

namespace emberlane::overlay {

using Addr = boost::asio::ip::address;

// The destination address of a bare IPv4 or IPv6 packet, or nullopt when the
// packet is too short or of another version.
std::optional<Addr> DestIP(ByteSpan packet);

// The Internet checksum's running sum over data (not folded, not
// complemented), added to sum.
uint64_t ChecksumAdd(ByteSpan data, uint64_t sum = 0);
// Folds a running sum into 16 bits (not complemented).
uint16_t ChecksumFold(uint64_t sum);
// The IPv4/IPv6 pseudo-header sum for a transport header of the given
// protocol and length, from the addresses of the IP packet ip.
uint64_t PseudoHeaderSum(ByteSpan ip, uint8_t proto, size_t l4_len);

// The per-packet header of a TUN device opened with IFF_VNET_HDR
// (struct virtio_net_hdr, host byte order).
struct VnetHdr {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VnetHdr Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
};

// How many packets Segment makes of pkt, or an error for a packet it cannot
// cut (malformed header, a segment larger than max_packet).
Result<size_t> SegmentCount(const VnetHdr& h, ByteSpan pkt, size_t max_packet);

// Cuts pkt (as read from the device after header h) into bare packets with
// complete IP and transport checksums: segments first .. first+out.size()-1
// go into out, their lengths into sizes; returns how many were written
// (fewer when the segments run out). Each buffer of out must hold
// max_packet bytes. A packet that needs no cutting is one segment; a
// checksum the kernel left for the device to finish is finished here.
Result<size_t> Segment(const VnetHdr& h, ByteSpan pkt, size_t first, std::span<const std::span<uint8_t>> out,
                       std::span<size_t> sizes, size_t max_packet);

// Joins consecutive TCP segments of one flow (same addresses, ports, ack,
// window and options, sequence numbers following on, only ACK and a final
// PSH among the flags, equal segment sizes but for a shorter last one) into
// one large segment for a TUN device that accepts TCP segmentation offload.
// Packets that cannot be joined pass unchanged, in order. The payload is not
// copied: an item is a rewritten header plus views of the packets' payloads,
// which stay valid only as long as the packets given to Add.
class Coalescer {
 public:
  static constexpr size_t kMaxItems = 64;
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxHeader = 40 + 60;  // IPv6 + the largest TCP header

  struct Item {
    VnetHdr vnet;
    std::array<uint8_t, kMaxHeader> head{};  // rewritten headers (joined items only)
    size_t head_len = 0;
    std::vector<ByteSpan> parts;  // the whole first packet, or head's payload pieces
    // Flow state while the item can still grow.
    bool open = false;
    bool v6 = false;
    uint32_t next_seq = 0;
    size_t l4_off = 0, thl = 0;
    size_t payload = 0;  // total payload bytes
    size_t segments = 0;
  };

  Coalescer();
  // Starts a new batch; the items of the last one are forgotten.
  void Reset();
  // Adds one bare packet (held by view). Returns false when the batch is
  // full: flush the items, Reset and add the packet again.
  bool Add(ByteSpan pkt);
  // The items in order; joined items get their final headers here.
  std::span<Item> Finish();

 private:
  bool TryJoin(ByteSpan pkt);
  std::vector<Item> items_;
  size_t used_ = 0;
};

}  // namespace emberlane::overlay
