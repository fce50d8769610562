// The TUN device layer's segmentation offload with a kernel the input plays:
// an offload header and a packet as a read returns them are cut (in batches
// the input sizes, into buffers of the device's packet size) and every
// segment must be a complete packet carrying its share of the payload with
// valid checksums. The segments, with more packets the input adds in
// between, then go through the coalescer as a write would; every item must
// be one packet given to it, or a joined segment that the same cutting
// turns back into the joined packets' payloads, and no packet may be lost
// or given twice.
#include <map>

#include "fuzz/fuzz.h"
#include "overlay/packet.h"

using namespace emberlane;
using namespace emberlane::overlay;

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The transport checksum of a cut segment verifies (the IPv4 header's too).
void CheckSums(ByteSpan p, size_t l4_off, uint8_t proto) {
  const bool v4 = (p[0] >> 4) == 4;
  if (v4) fuzz::Check(ChecksumFold(ChecksumAdd(p.subspan(0, static_cast<size_t>(p[0] & 0x0f) * 4))) == 0xffff);
  const size_t l4_len = p.size() - l4_off;
  fuzz::Check(ChecksumFold(PseudoHeaderSum(p, proto, l4_len) + ChecksumAdd(p.subspan(l4_off))) == 0xffff);
}

// Cuts pkt in batches whose sizes come from the input; nullopt when the
// layer refuses the packet.
std::optional<std::vector<Bytes>> Cut(const VnetHdr& h, ByteSpan pkt, size_t max_packet, fuzz::Input& in) {
  auto count = SegmentCount(h, pkt, max_packet);
  std::vector<Bytes> out;
  // Separate buffers of exactly max_packet bytes, so a write past one is
  // caught.
  std::vector<Bytes> bufs(8, Bytes(max_packet));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(bufs.size());
  size_t next = 0;
  for (;;) {
    const size_t batch = 1 + in.Byte() % 8;
    auto n = Segment(h, pkt, next, std::span(spans).first(batch), std::span(sizes).first(batch), max_packet);
    fuzz::Check(n.has_value() == count.has_value());
    if (!n) return std::nullopt;
    fuzz::Check(*n <= batch && next + *n <= *count);
    for (size_t i = 0; i < *n; ++i) {
      fuzz::Check(sizes[i] <= max_packet);
      out.emplace_back(bufs[i].begin(), bufs[i].begin() + sizes[i]);
    }
    next += *n;
    if (next == *count) break;
    fuzz::Check(*n == batch);  // a short batch only at the end
  }
  // Past the end nothing more is written.
  size_t spare_size = 0;
  Bytes spare(max_packet);
  std::span<uint8_t> spare_span(spare);
  auto none = Segment(h, pkt, next, std::span(&spare_span, 1), std::span(&spare_size, 1), max_packet);
  fuzz::Check(none.has_value() && *none == 0);
  return out;
}

// What cutting must give for a segmentation request: each segment is the
// headers and the next gso_size bytes of payload, with lengths and
// checksums set.
void CheckCut(const VnetHdr& h, ByteSpan pkt, const std::vector<Bytes>& segs) {
  const uint8_t type = h.gso_type & ~VnetHdr::kGsoEcn;
  if (type == VnetHdr::kGsoNone) {
    fuzz::Check(segs.size() == 1 && segs[0].size() == pkt.size());
    return;
  }
  const bool tcp = type != VnetHdr::kGsoUdpL4;
  const bool v6 = (pkt[0] >> 4) == 6;
  // The transport header starts where the IP header ends, or where the
  // checksum offload says when that lies further on.
  size_t l4 = v6 ? 40 : static_cast<size_t>(pkt[0] & 0x0f) * 4;
  if ((h.flags & VnetHdr::kNeedsCsum) && h.csum_start >= l4) l4 = h.csum_start;
  const size_t hlen = l4 + (tcp ? static_cast<size_t>(pkt[l4 + 12] >> 4) * 4 : 8);
  const size_t payload = pkt.size() - hlen;
  size_t off = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Bytes& s = segs[i];
    fuzz::Check(s.size() >= hlen);
    const size_t plen = s.size() - hlen;
    fuzz::Check(plen == std::min<size_t>(h.gso_size, payload - off));
    fuzz::Check(std::equal(s.begin() + hlen, s.end(), pkt.begin() + hlen + off));
    if (v6) {
      fuzz::Check(Get16(s.data() + 4) + size_t{40} == s.size());
    } else {
      fuzz::Check(Get16(s.data() + 2) == s.size());
    }
    if (tcp) fuzz::Check(Get32(s.data() + l4 + 4) == Get32(pkt.data() + l4 + 4) + static_cast<uint32_t>(off));
    CheckSums(s, l4, tcp ? 6 : 17);
    off += plen;
  }
  fuzz::Check(off == payload);
}

// Adds every packet as a write does (a full batch is flushed and the packet
// added again) and checks every item against the packets it came from.
void Coalesce(const std::vector<Bytes>& pkts) {
  // A packet is known by where its bytes end: an item holds the whole of a
  // lone packet, and of a joined one the payload up to its end.
  std::map<const uint8_t*, size_t> by_end;
  for (size_t i = 0; i < pkts.size(); ++i) by_end[pkts[i].data() + pkts[i].size()] = i;
  std::vector<int> seen(pkts.size(), 0);

  Coalescer co;
  auto flush = [&] {
    for (auto& it : co.Finish()) {
      fuzz::Check(it.segments >= 1 && it.segments <= Coalescer::kMaxSegments && it.parts.size() == it.segments);
      std::vector<size_t> from;
      for (auto part : it.parts) {
        auto at = by_end.find(part.data() + part.size());
        fuzz::Check(at != by_end.end());
        from.push_back(at->second);
        ++seen[at->second];
      }
      if (it.segments == 1) {
        const Bytes& p = pkts[from[0]];
        fuzz::Check(it.parts[0].data() == p.data() && it.parts[0].size() == p.size());
        continue;
      }
      // Within one flow the packets keep their order.
      fuzz::Check(std::is_sorted(from.begin(), from.end()));
      Bytes joined(it.head.begin(), it.head.begin() + it.head_len);
      for (auto part : it.parts) joined.insert(joined.end(), part.begin(), part.end());
      fuzz::Check(joined.size() <= 65535 + (it.v6 ? 40 : 0));
      fuzz::Check(it.vnet.hdr_len == it.head_len && it.vnet.gso_size > 0);
      const size_t max = it.head_len + it.vnet.gso_size;
      auto count = SegmentCount(it.vnet, joined, max);
      fuzz::Check(count.has_value() && *count == it.segments);
      std::vector<Bytes> bufs(*count, Bytes(max));
      std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
      std::vector<size_t> sizes(*count);
      auto n = Segment(it.vnet, joined, 0, spans, sizes, max);
      fuzz::Check(n.has_value() && *n == *count);
      for (size_t k = 0; k < *n; ++k) {
        ByteSpan seg(bufs[k].data(), sizes[k]);
        fuzz::Check(seg.size() == it.head_len + it.parts[k].size());
        fuzz::Check(std::equal(seg.begin() + it.head_len, seg.end(), it.parts[k].begin()));
        // The cut segment has the headers of the packet it came from, but
        // for the fields a cut rewrites.
        const Bytes& orig = pkts[from[k]];
        fuzz::Check(Get32(seg.data() + it.l4_off + 4) == Get32(orig.data() + it.l4_off + 4));
        fuzz::Check(std::equal(orig.begin() + it.l4_off, orig.begin() + it.l4_off + 4, seg.begin() + it.l4_off));
      }
    }
  };
  for (const auto& p : pkts) {
    if (!co.Add(p)) {
      flush();
      co.Reset();
      fuzz::Check(co.Add(p));
    }
  }
  flush();
  for (int s : seen) fuzz::Check(s == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t raw[VnetHdr::kSize] = {};
  auto hb = in.Take(VnetHdr::kSize);
  std::copy(hb.begin(), hb.end(), raw);
  const VnetHdr h = VnetHdr::Decode(raw);
  // Packet sizes from a small IPv6 packet up to a jumbo MTU.
  const size_t max_packet = 60 + ((size_t{in.Byte()} << 8 | in.Byte()) % 9000);
  const size_t len = size_t{in.Byte()} << 8 | in.Byte();
  // The kernel hands over segments of up to 64 KiB: the packet's bytes
  // repeat up to the size asked for, so a short input reaches them.
  const size_t grow = size_t{in.Byte()} << 8 | in.Byte();
  auto taken = in.Take(len);
  Bytes pkt(taken.begin(), taken.end());
  for (size_t i = 0; !taken.empty() && pkt.size() < grow; ++i) pkt.push_back(taken[i % taken.size()]);

  std::vector<Bytes> pkts;
  if (auto segs = Cut(h, pkt, max_packet, in)) {
    CheckCut(h, pkt, *segs);
    for (auto& s : *segs) {
      if (!s.empty()) pkts.push_back(std::move(s));  // the device writes no empty packet
    }
  }
  // The rest is more packets for the coalescer, each at a place the input
  // picks: a length, a place, the bytes.
  while (!in.empty()) {
    const size_t n = in.Byte() * 4;
    const size_t at = pkts.empty() ? 0 : in.Byte() % (pkts.size() + 1);
    auto p = in.Take(n);
    if (p.empty()) continue;
    pkts.insert(pkts.begin() + static_cast<ptrdiff_t>(at), Bytes(p.begin(), p.end()));
  }
  Coalesce(pkts);
  return 0;
}
