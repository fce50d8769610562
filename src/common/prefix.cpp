/*
 * Parses, checks and matches address prefixes of both families. Matching and the host-bit check
 * work on the address as 4 or 16 bytes in network order, which BytesOf supplies. ParseNetwork
 * builds on Parse and adds only the host-bit check.
 */
#include "common/prefix.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace emberlane {
namespace {

namespace ip = boost::asio::ip;

// The address's bytes (4 or 16) into out; returns how many.
size_t BytesOf(const ip::address& a, uint8_t out[16]) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::memcpy(out, b.data(), 4);
    return 4;
  }
  auto b = a.to_v6().to_bytes();
  std::memcpy(out, b.data(), 16);
  return 16;
}

// Whether the first bits bits of x and y agree.
bool FirstBitsAgree(const uint8_t* x, const uint8_t* y, size_t len, int bits) {
  int left = bits;
  for (size_t i = 0; i < len && left > 0; ++i, left -= 8) {
    // For 12 bits the first byte is compared whole and the second under 0xf0; for 0 bits the loop
    // never runs and everything agrees.
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto bad = [&] { return Fail("invalid prefix " + Quote(text), ErrorKind::kInvalid); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return bad();
  std::string_view digits = text.substr(slash + 1);
  // Three digits at most keep n below 1000, so it cannot overflow; "0" passes, "08" does not.
  if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return bad();
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
  }
  if (a.is_v6() && a.to_v6().scope_id() != 0) return bad();
  if (n > (a.is_v4() ? 32 : 128)) return bad();
  return Prefix{a, n};
}

Result<Prefix> Prefix::ParseNetwork(std::string_view text) {
  EMB_TRY(p, Parse(text));
  uint8_t b[16];
  size_t len = BytesOf(p.addr, b);
  for (size_t i = static_cast<size_t>(p.bits); i < len * 8; ++i) {
    if (b[i / 8] & (0x80 >> (i % 8))) return Fail("invalid prefix " + Quote(text) + ": host bits set", ErrorKind::kInvalid);
  }
  return p;
}

bool Prefix::Contains(const ip::address& a) const {
  // Must come first: len is taken from a alone, so both arrays need to hold the same family.
  if (a.is_v4() != addr.is_v4()) return false;
  uint8_t x[16], y[16];
  size_t len = BytesOf(a, x);
  BytesOf(addr, y);
  return FirstBitsAgree(x, y, len, bits);
}

std::string Prefix::ToString() const { return addr.to_string() + "/" + std::to_string(bits); }

}  // namespace emberlane
