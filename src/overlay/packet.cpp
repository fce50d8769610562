/*
 * Reads and rewrites raw IPv4 and IPv6 packets: it finds destinations, computes Internet
 * checksums, cuts large offloaded segments and joins small TCP ones. On the way out of the kernel,
 * Segment has LayoutOf validate the packet and work out the cuts, then builds each piece with its
 * own lengths, sequence number and checksums. On the way in, Coalescer::Add joins a packet to an
 * open item or starts a new one, and Finish writes the joined headers. Reset must come before the
 * next batch, and the packets given to Add must outlive the use of the items.
 */
#include "overlay/packet.h"

#include <algorithm>
#include <cstring>

namespace emberlane::overlay {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The checksum field lies inside the summed header, so it must be zero while the sum is taken. ihl
// is the header length in bytes, options included.
void SetIPv4Checksum(uint8_t* ip, size_t ihl) {
  Put16(ip + 10, 0);
  Put16(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ByteSpan(ip, ihl)))));
}

Error Malformed() { return Error("overlay: malformed offload packet", ErrorKind::kInvalid); }

// Where the transport header of pkt starts and which protocol it is, for
// the packets an offload header may describe (IPv4 without fragments,
// IPv6 whose next header is the transport, or whose extension headers the
// kernel's csum_start skips).
struct L4 {
  bool v6 = false;
  size_t off = 0;
  uint8_t proto = 0;
};

// Yields nullopt for a packet too short for its IP header, an IPv4 header length below 20 bytes or
// past the end, and any other version. An offset equal to the packet size passes, so callers must
// still check that the transport header fits.
std::optional<L4> TransportOf(ByteSpan pkt, const VnetHdr& h) {
  if (pkt.empty()) return std::nullopt;
  const int ver = pkt[0] >> 4;
  L4 l4;
  if (ver == 4) {
    if (pkt.size() < 20) return std::nullopt;
    l4.off = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    l4.proto = pkt[9];
    if (l4.off < 20 || l4.off > pkt.size()) return std::nullopt;
  } else if (ver == 6) {
    if (pkt.size() < 40) return std::nullopt;
    l4.v6 = true;
    l4.off = 40;
    l4.proto = pkt[6];
  } else {
    return std::nullopt;
  }
  // csum_start may move the transport offset forward, past IPv6 extension headers, but a value
  // inside the fixed IP header is ignored.
  if ((h.flags & VnetHdr::kNeedsCsum) && h.csum_start >= l4.off) {
    if (l4.v6 && h.csum_start != l4.off) {
      // Extension headers: the protocol is the one the offload names.
      l4.proto = (h.gso_type & ~VnetHdr::kGsoEcn) == VnetHdr::kGsoUdpL4 || h.csum_offset == 6 ? kProtoUDP : kProtoTCP;
    }
    l4.off = h.csum_start;
  }
  if (l4.off > pkt.size()) return std::nullopt;
  return l4;
}

}  // namespace

// ---- addresses -------------------------------------------------------------

std::optional<Addr> DestIP(ByteSpan p) {
  if (p.empty()) return std::nullopt;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return std::nullopt;
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), p.data() + 16, 4);
      return Addr(boost::asio::ip::address_v4(b));
    }
    case 6: {
      if (p.size() < 40) return std::nullopt;
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), p.data() + 24, 16);
      return Addr(boost::asio::ip::address_v6(b));
    }
    default:
      return std::nullopt;
  }
}

// ---- checksums -------------------------------------------------------------

uint64_t ChecksumAdd(ByteSpan data, uint64_t sum) {
  // A last odd byte counts as the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402.
  // A sum can therefore be carried into a further call only after a piece of even length.
  const uint8_t* p = data.data();
  size_t n = data.size();
  // 32-bit big-endian words into a 64-bit accumulator: no carry is lost
  // before a fold for any packet size this code sees.
  while (n >= 4) {
    sum += Get32(p);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += Get16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += static_cast<uint64_t>(p[0]) << 8;
  return sum;
}

// One pass may carry again, hence the loop: 0x2fffe becomes 0xfffe + 2 = 0x10000, and then 1.
uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// Sums both addresses in one run, as they lie side by side: 8 bytes from offset 12 in IPv4, 32
// bytes from offset 8 in IPv6. ip must hold at least that much, since nothing is checked here.
// Protocol and length are added as plain numbers; a length above 65535 still comes out right,
// because folding adds its carry back.
uint64_t PseudoHeaderSum(ByteSpan ip, uint8_t proto, size_t l4_len) {
  uint64_t s = 0;
  if ((ip[0] >> 4) == 4) {
    s = ChecksumAdd(ip.subspan(12, 8));
  } else {
    s = ChecksumAdd(ip.subspan(8, 32));
  }
  return s + proto + l4_len;
}

// ---- offload header --------------------------------------------------------

VnetHdr VnetHdr::Decode(const uint8_t* p) {
  VnetHdr h;
  h.flags = p[0];
  h.gso_type = p[1];
  // The 16-bit fields are in host byte order and p may be unaligned, so they are copied rather
  // than read through a pointer or Get16. p must hold kSize bytes.
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void VnetHdr::Encode(uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  std::memcpy(p + 2, &hdr_len, 2);
  std::memcpy(p + 4, &gso_size, 2);
  std::memcpy(p + 6, &csum_start, 2);
  std::memcpy(p + 8, &csum_offset, 2);
}

// ---- segmentation ----------------------------------------------------------

namespace {

// How a packet will be cut. For kGsoNone only count is meaningful and the other fields stay zero.
struct GsoLayout {
  L4 l4;
  size_t hlen = 0;     // IP and transport headers
  size_t payload = 0;  // bytes after hlen
  size_t seg = 0;      // payload bytes per segment
  size_t count = 1;
};

// The one place where an offload packet is validated; Segment relies on it for every later access
// to the headers. The header length is taken from the packet itself, not from h.hdr_len. The ECN
// bit is masked off first, as it may accompany a TCP type.
Result<GsoLayout> LayoutOf(const VnetHdr& h, ByteSpan pkt, size_t max_packet) {
  GsoLayout g;
  const uint8_t type = h.gso_type & ~VnetHdr::kGsoEcn;
  if (type == VnetHdr::kGsoNone) {
    if (pkt.size() > max_packet) return Fail(Malformed());
    return g;
  }
  auto l4 = TransportOf(pkt, h);
  if (!l4) return Fail(Malformed());
  g.l4 = *l4;
  if (type == VnetHdr::kGsoTcp4 || type == VnetHdr::kGsoTcp6) {
    // The second test refuses a type that disagrees with the IP version, such as kGsoTcp4 on an
    // IPv6 packet.
    if (g.l4.proto != kProtoTCP || (type == VnetHdr::kGsoTcp4) == g.l4.v6) return Fail(Malformed());
    if (g.l4.off + 20 > pkt.size()) return Fail(Malformed());
    // The high four bits count 32-bit words: 5 means 20 bytes, the smallest valid TCP header.
    const size_t thl = static_cast<size_t>(pkt[g.l4.off + 12] >> 4) * 4;
    if (thl < 20) return Fail(Malformed());
    g.hlen = g.l4.off + thl;
  } else if (type == VnetHdr::kGsoUdpL4) {
    if (g.l4.proto != kProtoUDP) return Fail(Malformed());
    g.hlen = g.l4.off + 8;
  } else {
    return Fail(Malformed());
  }
  if (g.hlen > pkt.size() || h.gso_size == 0) return Fail(Malformed());
  g.payload = pkt.size() - g.hlen;
  g.seg = h.gso_size;
  // Rounds up: 3000 payload bytes at 1400 per segment give (3000 + 1399) / 1400 = 3 segments, of
  // 1400, 1400 and 200 bytes. A packet of headers alone still makes one segment.
  g.count = g.payload == 0 ? 1 : (g.payload + g.seg - 1) / g.seg;
  // The first segment is the longest, so checking its size covers the rest and keeps Segment
  // within the output buffers.
  if (g.hlen + std::min(g.seg, g.payload) > max_packet) return Fail(Malformed());
  return g;
}

// Finishes a checksum the kernel left partial: the field holds the
// pseudo-header sum, the rest is summed from csum_start on.
void FinishChecksum(const VnetHdr& h, std::span<uint8_t> pkt) {
  if (!(h.flags & VnetHdr::kNeedsCsum)) return;
  const size_t start = h.csum_start, field = start + h.csum_offset;
  if (start >= pkt.size() || field + 2 > pkt.size()) return;
  // The pseudo-header sum already in the field is counted in along with the data, so the field is
  // not cleared first.
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(pkt.subspan(start))));
  Put16(pkt.data() + field, c);
}

}  // namespace

Result<size_t> SegmentCount(const VnetHdr& h, ByteSpan pkt, size_t max_packet) {
  auto g = LayoutOf(h, pkt, max_packet);
  if (!g) return Fail(g.error());
  return g->count;
}

// sizes must have room for as many entries as out. Only a packet that needs no cutting may share
// its buffer with out[0]; when cutting, the buffers must not overlap pkt, because headers and
// payload are read from it again for each segment.
Result<size_t> Segment(const VnetHdr& h, ByteSpan pkt, size_t first, std::span<const std::span<uint8_t>> out,
                       std::span<size_t> sizes, size_t max_packet) {
  auto lay = LayoutOf(h, pkt, max_packet);
  if (!lay) return Fail(lay.error());
  const GsoLayout& g = *lay;
  const uint8_t type = h.gso_type & ~VnetHdr::kGsoEcn;
  if (type == VnetHdr::kGsoNone) {
    if (first > 0 || out.empty()) return 0;
    // An empty packet may come without any buffer, and memcpy takes none.
    if (!pkt.empty() && out[0].data() != pkt.data()) std::memcpy(out[0].data(), pkt.data(), pkt.size());
    FinishChecksum(h, out[0].subspan(0, pkt.size()));
    sizes[0] = pkt.size();
    return 1;
  }
  const bool tcp = type != VnetHdr::kGsoUdpL4;
  const bool v4 = !g.l4.v6;
  const uint16_t id0 = v4 ? Get16(pkt.data() + 4) : 0;
  const uint32_t seq0 = tcp ? Get32(pkt.data() + g.l4.off + 4) : 0;
  const uint8_t flags0 = tcp ? pkt[g.l4.off + 13] : 0;
  size_t n = 0;
  // first lets a caller with few buffers carry on: for 5 segments and 2 buffers, calls with first
  // 0, 2 and 4 write 2, 2 and 1.
  for (size_t i = first; i < g.count && n < out.size(); ++i, ++n) {
    const size_t off = i * g.seg;
    const size_t plen = g.payload == 0 ? 0 : std::min(g.seg, g.payload - off);
    uint8_t* o = out[n].data();
    // Each segment starts as a copy of the original headers, so only the fields that differ need
    // patching below.
    std::memcpy(o, pkt.data(), g.hlen);
    std::memcpy(o + g.hlen, pkt.data() + g.hlen + off, plen);
    const size_t total = g.hlen + plen;
    if (v4) {
      Put16(o + 2, static_cast<uint16_t>(total));
      // Each segment gets its own ID, counting up from the original and wrapping at 16 bits. The
      // header checksum must follow, since it covers both length and ID.
      Put16(o + 4, static_cast<uint16_t>(id0 + i));
      SetIPv4Checksum(o, static_cast<size_t>(o[0] & 0x0f) * 4);
    } else {
      Put16(o + 4, static_cast<uint16_t>(total - 40));
    }
    uint8_t* l4 = o + g.l4.off;
    const size_t l4_len = total - g.l4.off;
    size_t csum_field;
    if (tcp) {
      // With seq0 = 1000 and 1400 bytes per segment, the third segment gets 1000 + 2800 = 3800.
      // Unsigned arithmetic wraps as TCP sequence numbers do.
      Put32(l4 + 4, seq0 + static_cast<uint32_t>(off));
      uint8_t f = flags0;
      // FIN and PSH belong to the end of the data, so only the last segment keeps them; CWR is a
      // one-time signal, so only the first does.
      if (i + 1 < g.count) f &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
      if (i > 0) f &= static_cast<uint8_t>(~kTcpCwr);
      l4[13] = f;
      csum_field = 16;
    } else {
      Put16(l4 + 4, static_cast<uint16_t>(l4_len));
      csum_field = 6;
    }
    // The copied field holds a value for the large packet and must not enter the new sum.
    Put16(l4 + csum_field, 0);
    uint64_t s = PseudoHeaderSum(ByteSpan(o, total), tcp ? kProtoTCP : kProtoUDP, l4_len);
    s = ChecksumAdd(ByteSpan(l4, l4_len), s);
    uint16_t c = static_cast<uint16_t>(~ChecksumFold(s));
    if (!tcp && c == 0) c = 0xffff;  // zero means "no checksum" for UDP
    Put16(l4 + csum_field, c);
    sizes[n] = total;
  }
  return n;
}

// ---- coalescing ------------------------------------------------------------

namespace {

// The facts of a TCP packet that decide whether it may join another.
struct TcpView {
  bool ok = false;
  bool v6 = false;
  size_t l4 = 0, thl = 0, hlen = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

// ok stays false for whatever must pass through alone. Fields filled in before a refusal are not
// to be used.
TcpView ParseTcp(ByteSpan p) {
  TcpView t;
  // 40 bytes are the smallest IPv4 and TCP headers together, which covers the fixed-offset reads
  // below; IPv6 needs 60.
  if (p.size() < 40) return t;
  const int ver = p[0] >> 4;
  if (ver == 4) {
    // IPv4 options are refused, so joined IPv4 headers are 20 bytes long, as Finish assumes.
    if ((p[0] & 0x0f) != 5 || p[9] != kProtoTCP) return t;
    // The stated length must match exactly, or trailing bytes would be joined into the stream as
    // payload.
    if (Get16(p.data() + 2) != p.size()) return t;
    if ((Get16(p.data() + 6) & 0x3fff) != 0) return t;  // a fragment, or more to come
    t.l4 = 20;
  } else if (ver == 6) {
    if (p.size() < 60 || p[6] != kProtoTCP) return t;
    if (static_cast<size_t>(Get16(p.data() + 4)) + 40 != p.size()) return t;
    t.v6 = true;
    t.l4 = 40;
  } else {
    return t;
  }
  t.thl = static_cast<size_t>(p[t.l4 + 12] >> 4) * 4;
  if (t.thl < 20 || t.l4 + t.thl > p.size()) return t;
  t.hlen = t.l4 + t.thl;
  t.payload = p.size() - t.hlen;
  t.seq = Get32(p.data() + t.l4 + 4);
  t.flags = p[t.l4 + 13];
  // Only plain data segments join: ACK, and PSH on the last one.
  if (t.payload == 0 || (t.flags & ~(kTcpAck | kTcpPsh)) != 0 || !(t.flags & kTcpAck)) return t;
  if (Get16(p.data() + t.l4 + 18) != 0) return t;  // an urgent pointer
  t.ok = true;
  return t;
}

// Same flow and the same header fields a joined segment keeps from its first
// packet: IP fields but lengths, ID and checksum; ports, ack, window and
// options.
bool SameFlow(ByteSpan a, const TcpView& ta, ByteSpan b, const TcpView& tb) {
  // Equal header lengths come first, because the options are compared over ta's length alone.
  if (ta.v6 != tb.v6 || ta.thl != tb.thl) return false;
  if (!ta.v6) {
    if (a[1] != b[1] || a[8] != b[8] || (a[6] & 0xe0) != (b[6] & 0xe0)) return false;  // TOS, TTL, DF
    if (std::memcmp(a.data() + 12, b.data() + 12, 8) != 0) return false;
  } else {
    if (std::memcmp(a.data(), b.data(), 4) != 0 || a[7] != b[7]) return false;  // class, flow, hop limit
    if (std::memcmp(a.data() + 8, b.data() + 8, 32) != 0) return false;
  }
  const uint8_t* x = a.data() + ta.l4;
  const uint8_t* y = b.data() + tb.l4;
  if (std::memcmp(x, y, 4) != 0) return false;                                // ports
  if (std::memcmp(x + 8, y + 8, 4) != 0) return false;                        // ack
  if (std::memcmp(x + 14, y + 14, 2) != 0) return false;                      // window
  if (std::memcmp(x + 20, y + 20, ta.thl - 20) != 0) return false;            // options
  return true;
}

}  // namespace

// Items and their part lists are allocated once and reused by each batch.
Coalescer::Coalescer() : items_(kMaxItems) {
  for (auto& it : items_) it.parts.reserve(kMaxSegments);
}

void Coalescer::Reset() { used_ = 0; }

// Returns false both when no open item matches and when the matching one cannot take pkt; Add then
// starts a new item.
bool Coalescer::TryJoin(ByteSpan pkt) {
  const TcpView t = ParseTcp(pkt);
  if (!t.ok) return false;
  // Newest first, so pkt meets the latest item of its flow before older ones.
  for (size_t i = used_; i-- > 0;) {
    Item& it = items_[i];
    if (!it.open) continue;
    // Once joined, parts[0] is bare payload and the headers are in head; before that, parts[0] is
    // the whole packet. tf gets only the fields that SameFlow reads.
    ByteSpan first = it.segments > 1 ? ByteSpan(it.head.data(), it.head_len) : it.parts[0];
    TcpView tf;
    tf.v6 = it.v6;
    tf.l4 = it.l4_off;
    tf.thl = it.thl;
    if (!SameFlow(first, tf, pkt, t)) continue;
    // The first packet's payload sets the segment size for the whole item, since the kernel will
    // cut at one gso_size.
    const size_t seg = it.segments > 1 ? it.vnet.gso_size : it.payload;
    // The IPv6 length field leaves out the 40-byte IP header, so such a packet may total 65575
    // bytes against 65535 for IPv4.
    const bool fits = t.seq == it.next_seq && t.payload <= seg && it.segments < kMaxSegments &&
                      it.l4_off + it.thl + it.payload + t.payload <= (it.v6 ? 65535 + 40 : 65535);
    if (!fits) {
      it.open = false;  // later segments of this flow must not overtake pkt
      return false;
    }
    if (it.segments == 1) {
      // Turn the single packet into a joined item: its headers move to head.
      ByteSpan p0 = it.parts[0];
      // The headers are copied because Finish rewrites them, while the caller's packets are only
      // viewed.
      std::memcpy(it.head.data(), p0.data(), it.l4_off + it.thl);
      it.head_len = it.l4_off + it.thl;
      it.vnet.gso_size = static_cast<uint16_t>(it.payload);
      it.parts[0] = p0.subspan(it.head_len);
    }
    it.parts.push_back(pkt.subspan(t.hlen));
    it.payload += t.payload;
    it.next_seq = t.seq + static_cast<uint32_t>(t.payload);
    ++it.segments;
    if (t.flags & kTcpPsh) it.head[it.l4_off + 13] |= kTcpPsh;
    // A shorter segment can only be the last: after 1400, 1400 and 600 bytes, one more would shift
    // the cuts. PSH ends the item too.
    if ((t.flags & kTcpPsh) || t.payload < seg) it.open = false;
    return true;
  }
  return false;
}

bool Coalescer::Add(ByteSpan pkt) {
  if (TryJoin(pkt)) return true;
  if (used_ == items_.size()) return false;
  Item& it = items_[used_++];
  // Flow fields from an earlier batch may remain when pkt is not joinable. They do no harm, as
  // they are read only for open or joined items.
  it.vnet = VnetHdr{};
  it.head_len = 0;
  it.parts.clear();
  it.parts.push_back(pkt);
  it.segments = 1;
  const TcpView t = ParseTcp(pkt);
  it.open = t.ok && !(t.flags & kTcpPsh);
  if (t.ok) {
    it.v6 = t.v6;
    it.l4_off = t.l4;
    it.thl = t.thl;
    it.payload = t.payload;
    it.next_seq = t.seq + static_cast<uint32_t>(t.payload);
  }
  return true;
}

// Closes the items, so nothing can join after the headers are written. The span points into
// items_, and adding packets after a Reset overwrites it.
std::span<Coalescer::Item> Coalescer::Finish() {
  for (size_t i = 0; i < used_; ++i) {
    Item& it = items_[i];
    it.open = false;
    // A lone packet goes out whole, with its own headers and an all-zero offload header.
    if (it.segments < 2) continue;
    uint8_t* h = it.head.data();
    const size_t total = it.head_len + it.payload;
    if (!it.v6) {
      Put16(h + 2, static_cast<uint16_t>(total));
      SetIPv4Checksum(h, 20);
    } else {
      Put16(h + 4, static_cast<uint16_t>(total - 40));
    }
    // The kernel finishes the TCP checksum: the field holds the
    // pseudo-header sum, as for any packet whose checksum is offloaded.
    const size_t l4_len = total - it.l4_off;
    Put16(h + it.l4_off + 16, ChecksumFold(PseudoHeaderSum(ByteSpan(h, it.head_len), kProtoTCP, l4_len)));
    it.vnet.flags = VnetHdr::kNeedsCsum;
    it.vnet.gso_type = it.v6 ? VnetHdr::kGsoTcp6 : VnetHdr::kGsoTcp4;
    it.vnet.hdr_len = static_cast<uint16_t>(it.head_len);
    it.vnet.csum_start = static_cast<uint16_t>(it.l4_off);
    it.vnet.csum_offset = 16;
  }
  return std::span<Item>(items_.data(), used_);
}

}  // namespace emberlane::overlay
