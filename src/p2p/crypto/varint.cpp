/*
 * Writes and reads unsigned integers as varints, seven bits a byte with the lowest group first;
 * the top bit says that another byte follows.
 */
#include "p2p/crypto/varint.h"

namespace emberlane::p2p {

// buf needs room for up to 10 bytes, as 64 bits make ten groups of seven. 300 is written as AC 02.
size_t PutUvarint(uint8_t* buf, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v);
  return n;
}

void AppendUvarint(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t buf[10];
  size_t n = PutUvarint(buf, v);
  out.insert(out.end(), buf, buf + n);
}

size_t UvarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

VarintResult ReadUvarint(std::span<const uint8_t> in) {
  uint64_t value = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxVarintLen) return {VarintStatus::kOverflow};
    uint8_t b = in[i];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A trailing zero byte means a shorter encoding existed.
      if (b == 0 && i > 0) return {VarintStatus::kNotMinimal};
      return {VarintStatus::kOk, value, i + 1};
    }
  }
  // Every byte so far asked for another, so at the limit more input cannot help.
  if (in.size() >= kMaxVarintLen) return {VarintStatus::kOverflow};
  return {VarintStatus::kNeedMore};
}

}  // namespace emberlane::p2p
