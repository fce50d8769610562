// Small builders of IPv4/IPv6 TCP and UDP packets with valid checksums, and
// a checksum verifier, for the overlay's tests.
#pragma once

#include <cstdint>
#include <string>

#include "common/encoding.h"
#include "overlay/packet.h"

namespace emberlane::overlay::testing {

struct PacketSpec {
  bool v6 = false;
  uint8_t proto = 6;  // 6 TCP, 17 UDP
  size_t payload = 0;
  uint32_t seq = 1000;
  uint8_t flags = 0x10;  // ACK
  size_t options = 12;   // TCP option bytes (a timestamp option's size)
  uint16_t sport = 40000, dport = 5201;
  uint16_t id = 7;
  std::string src = "100.64.0.1", dst = "100.64.0.2";
  uint8_t fill = 0;  // payload byte i is fill + i
};

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Fields not set here stay zero. Both addresses must belong to the family that v6 selects, or the
// conversion throws. For TCP, options must be a multiple of 4 and at most 40, because the header
// length is stored as a four-bit count of 32-bit words.
inline Bytes BuildPacket(const PacketSpec& s) {
  const size_t ipl = s.v6 ? 40 : 20;
  const size_t l4h = s.proto == 6 ? 20 + s.options : 8;
  Bytes p(ipl + l4h + s.payload);
  auto src = boost::asio::ip::make_address(s.src), dst = boost::asio::ip::make_address(s.dst);
  if (!s.v6) {
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint16_t>(p.size()));
    Put16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = s.proto;
    auto a = src.to_v4().to_bytes(), b = dst.to_v4().to_bytes();
    std::copy(a.begin(), a.end(), &p[12]);
    std::copy(b.begin(), b.end(), &p[16]);
    // Computed after the other header fields are filled in and while bytes 10 and 11 are still
    // zero, as the checksum requires.
    Put16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ByteSpan(p.data(), 20)))));
  } else {
    p[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, whereas the IPv4 length above includes the
    // header.
    Put16(&p[4], static_cast<uint16_t>(p.size() - 40));
    p[6] = s.proto;
    p[7] = 64;
    auto a = src.to_v6().to_bytes(), b = dst.to_v6().to_bytes();
    std::copy(a.begin(), a.end(), &p[8]);
    std::copy(b.begin(), b.end(), &p[24]);
  }
  uint8_t* l4 = &p[ipl];
  Put16(l4, s.sport);
  Put16(l4 + 2, s.dport);
  size_t csum;
  if (s.proto == 6) {
    l4[4] = static_cast<uint8_t>(s.seq >> 24);
    l4[5] = static_cast<uint8_t>(s.seq >> 16);
    l4[6] = static_cast<uint8_t>(s.seq >> 8);
    l4[7] = static_cast<uint8_t>(s.seq);
    l4[11] = 1;  // ack 1
    // With 12 option bytes the header has 32 bytes, or 8 words, which gives 0x80.
    l4[12] = static_cast<uint8_t>((l4h / 4) << 4);
    l4[13] = s.flags;
    Put16(l4 + 14, 501);
    for (size_t i = 0; i < s.options; ++i) l4[20 + i] = i < 2 ? 1 : static_cast<uint8_t>(i);  // NOPs, then data
    csum = 16;
  } else {
    Put16(l4 + 4, static_cast<uint16_t>(l4h + s.payload));
    csum = 6;
  }
  for (size_t i = 0; i < s.payload; ++i) l4[l4h + i] = static_cast<uint8_t>(s.fill + i);
  const size_t l4_len = p.size() - ipl;
  // The sum covers the ports, header and payload, so it has to come last, with its own field still
  // zero.
  uint64_t sum = PseudoHeaderSum(p, s.proto, l4_len) + ChecksumAdd(ByteSpan(l4, l4_len));
  Put16(l4 + csum, static_cast<uint16_t>(~ChecksumFold(sum)));
  return p;
}

// The IPv4 header checksum and the TCP/UDP checksum both verify.
inline bool ChecksumsValid(ByteSpan p) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ipl = v6 ? 40 : static_cast<size_t>(p[0] & 0x0f) * 4;
  // IPv6 has no header checksum, so this step is for IPv4 only.
  if (!v6 && ChecksumFold(ChecksumAdd(p.subspan(0, ipl))) != 0xffff) return false;
  const uint8_t proto = v6 ? p[6] : p[9];
  const size_t l4_len = p.size() - ipl;
  return ChecksumFold(PseudoHeaderSum(p, proto, l4_len) + ChecksumAdd(p.subspan(ipl))) == 0xffff;
}

}  // namespace emberlane::overlay::testing
