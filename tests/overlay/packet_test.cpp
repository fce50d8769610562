/*
 * Checks the overlay's packet code: reading destinations, matching prefixes, cutting large offload
 * packets into small ones, and joining small TCP packets into large ones. Segment turns an offload
 * header and one big packet into separate packets with finished checksums, and SegmentCount tells
 * beforehand how many there will be. Coalescer goes the other way: Add takes packets in order,
 * Finish yields the items, and Reset readies it for another batch. The round-trip test feeds a
 * Coalescer item back to Segment and expects the original packets.
 */
#include "overlay/packet.h"

#include <gtest/gtest.h>

#include "overlay/testing_packets.h"

namespace emberlane::overlay {
namespace {

using testing::BuildPacket;
using testing::ChecksumsValid;
using testing::PacketSpec;

Addr A(const char* s) { return boost::asio::ip::make_address(s); }

// Reads the big-endian TCP sequence number, bytes 4 to 7 of the header that starts at offset l4.
uint32_t SeqOf(ByteSpan p, size_t l4) {
  return static_cast<uint32_t>(p[l4 + 4]) << 24 | p[l4 + 5] << 16 | p[l4 + 6] << 8 | p[l4 + 7];
}

// The top four bits of the first byte choose the layout: the destination is bytes 16 to 19 in IPv4
// and 24 to 39 in IPv6. A packet one byte short of its fixed header gives nullopt.
TEST(DestIPTest, VersionsAndLengths) {
  Bytes v4(20, 0), v6(40, 0);
  v4[0] = 0x45;
  v4[16] = 100, v4[17] = 64, v4[18] = 0, v4[19] = 7;
  v6[0] = 0x60;
  for (int i = 0; i < 16; ++i) v6[24 + i] = static_cast<uint8_t>(i + 1);
  // Long enough for IPv4 and different only in its version, so the refusal can come from nothing
  // else.
  Bytes v5 = v4;
  v5[0] = 0x50;
  EXPECT_EQ(DestIP(v4), A("100.64.0.7"));
  EXPECT_EQ(DestIP(ByteSpan(v4).first(19)), std::nullopt);
  EXPECT_EQ(DestIP(v6), A("102:304:506:708:90a:b0c:d0e:f10"));
  EXPECT_EQ(DestIP(ByteSpan(v6).first(39)), std::nullopt);
  EXPECT_EQ(DestIP(v5), std::nullopt);
  EXPECT_EQ(DestIP(ByteSpan()), std::nullopt);
}

TEST(PrefixTest, ParseAndContains) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.200.1.1", true},   {"10.1.2.3/8", "10.9.9.9", true},  // kept unmasked, still matches
      {"10.1.0.0/16", "10.2.0.1", false},   {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},          {"::/0", "10.0.0.1", false},
      {"::ffff:0:0/96", "10.0.0.1", false},  // a mapped prefix is IPv6
      {"fd00::/8", "fd12::1", true},        {"192.168.1.0/25", "192.168.1.128", false},
      {"192.168.1.1/32", "192.168.1.1", true},
      {"fe80::/10", "fe80::1%1", true},  // the zone plays no part
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.prefix);
    ASSERT_TRUE(p) << c.prefix;
    EXPECT_EQ(p->Contains(A(c.addr)), c.contains) << c.prefix << " " << c.addr;
  }
  EXPECT_EQ(Prefix::Parse("10.1.2.3/8")->ToString(), "10.1.2.3/8");
  // Refused are a missing or empty length, one above 32 or 128, a sign, a leading zero and a bad
  // address.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/08"}) {
    EXPECT_FALSE(Prefix::Parse(bad)) << bad;
  }
}

// A large segment as the kernel hands it over with TCP or UDP segmentation
// offload: one IP header for all of the payload.
struct SegCase {
  const char* name;
  bool v6;
  uint8_t proto;
  size_t payload;
  // Payload bytes per cut packet; the last one may carry fewer.
  uint16_t gso;
  // The TCP flags byte; the UDP cases leave it at zero.
  uint8_t flags;
};

class SegmentTest : public ::testing::TestWithParam<SegCase> {};

TEST_P(SegmentTest, CutsIntoValidPackets) {
  const SegCase& c = GetParam();
  PacketSpec s;
  s.v6 = c.v6;
  s.proto = c.proto;
  s.payload = c.payload;
  s.flags = c.flags;
  s.fill = 3;
  if (c.v6) s.src = "fd00::1", s.dst = "fd00::2";
  Bytes big = BuildPacket(s);
  // The TCP packets carry a 32-byte header, 20 fixed bytes and 12 of options, so the payload
  // starts at 52 in IPv4 and 72 in IPv6.
  const size_t ipl = c.v6 ? 40 : 20, l4h = c.proto == 6 ? 32 : 8, hlen = ipl + l4h;
  VnetHdr h;
  h.flags = VnetHdr::kNeedsCsum;
  h.gso_type = c.proto == 17 ? VnetHdr::kGsoUdpL4 : c.v6 ? VnetHdr::kGsoTcp6 : VnetHdr::kGsoTcp4;
  h.gso_size = c.gso;
  h.hdr_len = static_cast<uint16_t>(hlen);
  h.csum_start = static_cast<uint16_t>(ipl);
  // Where the checksum field lies within the TCP or UDP header, counted from csum_start.
  h.csum_offset = c.proto == 6 ? 16 : 6;
  // Flipping bits spoils the built checksum, so ChecksumsValid below can pass only if Segment
  // computes it afresh.
  big[ipl + h.csum_offset] ^= 0x5a;  // the kernel leaves only a partial sum here

  const size_t max = 1280 + 128;
  // Rounds up: 2999 bytes by 1000 gives 3998 / 1000 = 3 packets, the last with 999.
  const size_t want = (c.payload + c.gso - 1) / c.gso;
  ASSERT_EQ(SegmentCount(h, big, max).value(), want);
  // Cut in two calls, as a read batch that runs out of buffers does.
  std::vector<Bytes> store(want, Bytes(max));
  std::vector<std::span<uint8_t>> out(store.begin(), store.end());
  std::vector<size_t> sizes(want);
  // Three packets are cut as 2 and then 1. With one or two packets the first call takes them all,
  // and the second, given empty spans, must return 0.
  const size_t first_call = want / 2 + 1;
  ASSERT_EQ(Segment(h, big, 0, std::span(out).first(first_call), std::span(sizes).first(first_call), max).value(),
            first_call);
  // The third argument is the index of the first segment to cut. Sequence numbers, IP IDs and the
  // last-packet flags must follow from it, not from the position in this call's buffers.
  ASSERT_EQ(Segment(h, big, first_call, std::span(out).subspan(first_call), std::span(sizes).subspan(first_call), max)
                .value(),
            want - first_call);

  size_t off = 0;
  for (size_t i = 0; i < want; ++i) {
    SCOPED_TRACE(i);
    ByteSpan p(store[i].data(), sizes[i]);
    const size_t plen = std::min<size_t>(c.gso, c.payload - off);
    ASSERT_EQ(p.size(), hlen + plen);
    EXPECT_TRUE(ChecksumsValid(p));
    EXPECT_TRUE(std::equal(p.begin() + hlen, p.end(), big.begin() + hlen + off));
    if (!c.v6) {
      EXPECT_EQ(p[4] << 8 | p[5], 7 + i);
    }  // IP ID counts up
    if (c.proto == 6) {
      // The sequence number moves on by the payload bytes already cut, not by the packet count.
      EXPECT_EQ(SeqOf(p, ipl), 1000 + off);
      const bool last = i + 1 == want;
      // 0x09 is FIN (0x01) with PSH (0x08). Flags 0x19 leave 0x10 on the earlier packets, since a
      // FIN there would end the stream before its remaining data.
      EXPECT_EQ(p[ipl + 13] & 0x09, last ? (c.flags & 0x09) : 0) << "FIN/PSH only on the last";
    } else {
      // The UDP length covers its own 8 bytes: 2500 by 1000 gives 1008, 1008 and 508.
      EXPECT_EQ(p[ipl + 4] << 8 | p[ipl + 5], 8 + plen);
    }
    off += plen;
  }
}

// tcp4_max is the largest IPv4 packet: 65483 bytes of payload and 52 of headers make 65535.
// tcp4_one has less payload than one segment, so a single packet comes out.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentTest,
    ::testing::Values(SegCase{"tcp4_even", false, 6, 3000, 1000, 0x18}, SegCase{"tcp4_odd", false, 6, 2999, 1000, 0x19},
                      SegCase{"tcp4_one", false, 6, 1, 1228, 0x18}, SegCase{"tcp4_max", false, 6, 65483, 1228, 0x10},
                      SegCase{"tcp6_odd", true, 6, 4001, 1208, 0x18}, SegCase{"udp4", false, 17, 2500, 1000, 0},
                      SegCase{"udp6_odd", true, 17, 1777, 1200, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SegmentTest, RefusesWhatItCannotCut) {
  PacketSpec s;
  s.payload = 3000;
  Bytes big = BuildPacket(s);
  VnetHdr h;
  h.flags = VnetHdr::kNeedsCsum;
  h.gso_type = VnetHdr::kGsoTcp4;
  h.csum_start = 20;
  h.csum_offset = 16;
  h.gso_size = 1500;
  // 1500 bytes of payload with 52 of headers would need 1552, more than the 1408 available.
  EXPECT_FALSE(SegmentCount(h, big, 1408)) << "a segment larger than the buffers";
  h.gso_size = 0;
  EXPECT_FALSE(SegmentCount(h, big, 1408));
  h.gso_size = 1000;
  h.gso_type = VnetHdr::kGsoTcp6;
  EXPECT_FALSE(SegmentCount(h, big, 1408)) << "TCPv6 offload on an IPv4 packet";
  EXPECT_FALSE(SegmentCount(h, ByteSpan(big).first(30), 1408));
  VnetHdr none;
  EXPECT_FALSE(SegmentCount(none, big, 1408)) << "an uncut packet larger than the buffers";
}

TEST(SegmentTest, AnEmptyPacketIsOneEmptySegment) {
  // An empty span has no buffer behind it; nothing may be copied from it.
  Bytes out(1408);
  std::span<uint8_t> o(out);
  // Starts at a value that cannot be the answer, which shows that Segment stores the zero itself.
  size_t size = 99;
  ASSERT_EQ(Segment(VnetHdr{}, ByteSpan(), 0, std::span(&o, 1), std::span(&size, 1), 1408).value(), 1u);
  EXPECT_EQ(size, 0u);
}

TEST(SegmentTest, FinishesAPartialChecksum) {
  PacketSpec s;
  s.proto = 17;
  s.payload = 333;
  Bytes p = BuildPacket(s);
  // The kernel leaves the pseudo-header sum in the field for the device.
  const uint16_t partial = ChecksumFold(PseudoHeaderSum(p, 17, p.size() - 20));
  p[26] = static_cast<uint8_t>(partial >> 8);
  p[27] = static_cast<uint8_t>(partial);
  VnetHdr h;
  h.flags = VnetHdr::kNeedsCsum;
  h.csum_start = 20;
  h.csum_offset = 6;
  Bytes out(1408);
  std::span<uint8_t> o(out);
  size_t size = 0;
  ASSERT_EQ(Segment(h, p, 0, std::span(&o, 1), std::span(&size, 1), 1408).value(), 1u);
  EXPECT_EQ(size, p.size());
  EXPECT_TRUE(ChecksumsValid(ByteSpan(out.data(), size)));
}

// ---- coalescing --------------------------------------------------------------

// The bytes one item writes after its offload header.
Bytes Flatten(const Coalescer::Item& it) {
  Bytes b(it.head.begin(), it.head.begin() + it.head_len);
  for (auto p : it.parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Builds consecutive packets of one flow. Each seq starts where the previous payload ended and
// each id is one higher, which lets a Coalescer join them; fill wraps at 256.
std::vector<Bytes> SegmentsOf(const PacketSpec& base, std::initializer_list<size_t> sizes) {
  std::vector<Bytes> out;
  PacketSpec s = base;
  for (size_t n : sizes) {
    s.payload = n;
    out.push_back(BuildPacket(s));
    s.seq += static_cast<uint32_t>(n);
    s.fill = static_cast<uint8_t>(s.fill + n);
    ++s.id;
  }
  return out;
}

TEST(CoalescerTest, JoinsAFlowAndCutsBackToTheSamePackets) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    PacketSpec s;
    s.v6 = v6;
    if (v6) s.src = "fd00::1", s.dst = "fd00::2";
    auto segs = SegmentsOf(s, {1228, 1228, 1228, 517});
    // The flags are byte 13 of the TCP header: 20 + 13 = 33 in IPv4 and 40 + 13 = 53 in IPv6.
    segs.back()[v6 ? 53 : 33] |= 0x08;  // PSH on the last
    Coalescer co;
    for (auto& p : segs) ASSERT_TRUE(co.Add(p));
    auto items = co.Finish();
    ASSERT_EQ(items.size(), 1u);
    const auto& it = items[0];
    EXPECT_EQ(it.vnet.gso_type, v6 ? VnetHdr::kGsoTcp6 : VnetHdr::kGsoTcp4);
    // The full segment size, not the 517 bytes of the last one, because this is the size Segment
    // cuts by.
    EXPECT_EQ(it.vnet.gso_size, 1228);
    EXPECT_EQ(it.vnet.flags, VnetHdr::kNeedsCsum);
    const size_t ipl = v6 ? 40 : 20;
    EXPECT_EQ(it.vnet.csum_start, ipl);
    EXPECT_EQ(it.vnet.hdr_len, ipl + 32);
    Bytes joined = Flatten(it);
    // One set of headers for all the payload: 4253 bytes in IPv4 and 4273 in IPv6.
    ASSERT_EQ(joined.size(), ipl + 32 + 3 * 1228 + 517);
    EXPECT_EQ(joined[ipl + 13] & 0x08, 0x08) << "the last segment's PSH is kept";
    if (!v6) {
      // Summed with its own checksum field, a correct IPv4 header folds to 0xffff. Joining changes
      // the total length, so the old checksum would no longer fit.
      EXPECT_EQ(ChecksumFold(ChecksumAdd(ByteSpan(joined).first(20))), 0xffff);
    }

    // The offload header and the joined bytes cut back into the packets
    // that went in, with valid checksums.
    std::vector<Bytes> store(4, Bytes(1408));
    std::vector<std::span<uint8_t>> out(store.begin(), store.end());
    std::vector<size_t> sizes(4);
    ASSERT_EQ(Segment(it.vnet, joined, 0, out, sizes, 1408).value(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      Bytes got(store[i].begin(), store[i].begin() + sizes[i]);
      EXPECT_TRUE(ChecksumsValid(got));
      // Same bytes but the checksum (recomputed) and, before the last, PSH.
      Bytes want = segs[i];
      ASSERT_EQ(got.size(), want.size());
      for (size_t b : {ipl + 16, ipl + 17}) got[b] = want[b] = 0;
      EXPECT_EQ(got, want) << i;
    }
  }
}

TEST(CoalescerTest, KeepsApartWhatMustNotJoin) {
  PacketSpec a, b;
  // A different source port makes this another flow.
  b.sport = 40001;
  auto fa = SegmentsOf(a, {1000, 1000, 1000});
  auto fb = SegmentsOf(b, {1000, 1000});
  PacketSpec syn = a;
  syn.flags = 0x02;
  PacketSpec udp = a;
  udp.proto = 17;
  udp.payload = 1000;
  Bytes psh_mid = fa[1];
  psh_mid[33] |= 0x08;
  auto short_then_full = SegmentsOf(a, {1000, 400, 1000});
  PacketSpec other_ack = a;
  // Continues right after fa[0], 1000 + 1000, so that the changed ack is what keeps the two apart.
  other_ack.seq = 2000;
  Bytes ack_changed = BuildPacket([other_ack] { auto s = other_ack; s.payload = 1000; return s; }());
  // The low byte of the acknowledgement number, which fills bytes 28 to 31.
  ack_changed[31] = 2;

  struct Case {
    const char* name;
    std::vector<Bytes> in;
    std::vector<size_t> segments;  // per item, in order
  } cases[] = {
      {"interleaved flows", {fa[0], fb[0], fa[1], fb[1], fa[2]}, {3, 2}},
      {"sequence gap", {fa[0], fa[2], fa[1]}, {1, 1, 1}},
      {"PSH ends the item", {fa[0], psh_mid, fa[2]}, {2, 1}},
      {"a shorter segment ends the item", short_then_full, {2, 1}},
      {"SYN and UDP pass alone", {BuildPacket(syn), fa[0], BuildPacket(udp), fa[1]}, {1, 2, 1}},
      {"another ack", {fa[0], ack_changed}, {1, 1}},
      {"empty packet passes", {Bytes{}, fa[0], fa[1]}, {1, 2}},
  };
  Coalescer co;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One Coalescer serves all the cases, so state left from the previous one would show up here.
    co.Reset();
    for (const auto& p : c.in) ASSERT_TRUE(co.Add(p));
    auto items = co.Finish();
    std::vector<size_t> got;
    for (const auto& it : items) got.push_back(it.segments);
    EXPECT_EQ(got, c.segments);
    // Unjoined items are the packets themselves, unchanged.
    for (const auto& it : items) {
      if (it.segments == 1) {
      EXPECT_EQ(it.vnet.gso_type, VnetHdr::kGsoNone);
    }
    }
  }
}

// All 70 packets would make 70052 bytes with one set of headers, more than the 65535 an IPv4
// length can state. At most 65 fit in an item, and the total shows that the split loses none.
TEST(CoalescerTest, StaysWithinTheLargestSegment) {
  PacketSpec s;
  std::vector<size_t> sizes(70, 1000);
  std::vector<Bytes> segs;
  for (size_t i = 0; i < sizes.size(); ++i) {
    s.payload = 1000;
    segs.push_back(BuildPacket(s));
    s.seq += 1000;
  }
  Coalescer co;
  for (auto& p : segs) ASSERT_TRUE(co.Add(p));
  size_t total = 0;
  for (const auto& it : co.Finish()) {
    EXPECT_LE(Flatten(it).size(), 65535u);
    total += it.segments;
  }
  EXPECT_EQ(total, 70u);
}

TEST(CoalescerTest, ReportsAFullBatch) {
  Coalescer co;
  PacketSpec s;
  s.proto = 17;
  s.payload = 10;
  Bytes p = BuildPacket(s);
  // UDP packets are not joined, so each takes an item of its own even though they are identical.
  // Once kMaxItems are held, Add returns false until Reset makes room.
  for (size_t i = 0; i < Coalescer::kMaxItems; ++i) ASSERT_TRUE(co.Add(p));
  EXPECT_FALSE(co.Add(p));
  co.Reset();
  EXPECT_TRUE(co.Add(p));
}

}  // namespace
}  // namespace emberlane::overlay
