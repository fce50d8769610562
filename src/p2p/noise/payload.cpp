/*
 * Turns a handshake payload into protobuf bytes and back without generated code. Encoding appends
 * key, length and value for each field that is present. Decoding moves a cursor over the input:
 * each turn of the loop reads a key, then consumes exactly the value behind it, chosen by field
 * number or, for unknown fields, skipped by wire type. The nested extensions go through the same
 * kind of loop with a second cursor limited to their own bytes.
 */
#include "p2p/noise/payload.h"

#include <cstdint>

namespace emberlane::p2p::noise {

namespace {

enum WireType : uint8_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// Seven bits go into each byte, lowest group first, with the top bit set on all but the last: 300
// becomes 0xAC 0x02.
void PutVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutBytesField(Bytes& out, uint32_t field, ByteSpan value) {
  // The field number sits above three bits of wire type, so field 1 gives the key 0x0A and field 4
  // gives 0x22.
  PutVarint(out, (uint64_t{field} << 3) | kLengthDelimited);
  PutVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// A minimal protobuf reader over one message's bytes.
class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}
  bool done() const { return pos_ == data_.size(); }

  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == data_.size()) return Fail("truncated varint", ErrorKind::kInvalid);
      uint8_t b = data_[pos_++];
      // Nine bytes have filled 63 bits by now, so the tenth has room for one more; anything above
      // 1 would lose bits in the shift.
      if (shift == 63 && b > 1) return Fail("varint overflows 64 bits", ErrorKind::kInvalid);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    return Fail("varint overflows 64 bits", ErrorKind::kInvalid);
  }

  // Reads a field key; returns (field number, wire type).
  Result<std::pair<uint64_t, uint8_t>> Key() {
    EMB_TRY(key, Varint());
    uint64_t field = key >> 3;
    if (field == 0 || field > 0x1fffffff) return Fail("invalid field number", ErrorKind::kInvalid);
    return std::make_pair(field, static_cast<uint8_t>(key & 7));
  }

  Result<ByteSpan> LengthDelimited() {
    EMB_TRY(len, Varint());
    // Compared with the bytes left, because pos_ + len could wrap for a huge len. pos_ never
    // passes the end, so the subtraction cannot underflow.
    if (len > data_.size() - pos_) return Fail("truncated field", ErrorKind::kInvalid);
    ByteSpan v = data_.subspan(pos_, len);
    pos_ += len;
    return v;
  }

  Result<void> Skip(uint8_t wire_type) {
    switch (wire_type) {
      case kVarint:
        return Varint().map([](uint64_t) {});
      case kFixed64:
        return Advance(8);
      case kLengthDelimited:
        return LengthDelimited().map([](ByteSpan) {});
      case kFixed32:
        return Advance(4);
      default:  // groups are not used by these messages
        return Fail("unsupported wire type " + std::to_string(wire_type), ErrorKind::kInvalid);
    }
  }

 private:
  Result<void> Advance(size_t n) {
    if (n > data_.size() - pos_) return Fail("truncated field", ErrorKind::kInvalid);
    pos_ += n;
    return {};
  }

  // Borrowed, as are the spans LengthDelimited returns, so the input has to outlive them.
  ByteSpan data_;
  size_t pos_ = 0;
};

Result<ByteSpan> ExpectBytes(Reader& r, uint8_t wire_type, const char* name) {
  if (wire_type != kLengthDelimited) {
    return Fail(std::string("wrong wire type for ") + name, ErrorKind::kInvalid);
  }
  return r.LengthDelimited();
}

// Merges one encoded NoiseExtensions into ext (repeated fields append, as
// protobuf merges a message field seen twice).
Result<void> DecodeExtensions(ByteSpan data, NoiseExtensions& ext) {
  Reader r(data);
  while (!r.done()) {
    EMB_TRY(key, r.Key());
    switch (key.first) {
      case 1: {
        EMB_TRY(v, ExpectBytes(r, key.second, "webtransport_certhashes"));
        ext.webtransport_certhashes.emplace_back(v.begin(), v.end());
        break;
      }
      case 2: {
        EMB_TRY(v, ExpectBytes(r, key.second, "stream_muxers"));
        ext.stream_muxers.emplace_back(AsString(v));
        break;
      }
      default:
        EMB_CHECK(r.Skip(key.second));
    }
  }
  return {};
}

}  // namespace

Bytes EncodePayload(const HandshakePayload& p) {
  Bytes out;
  if (!p.identity_key.empty()) PutBytesField(out, 1, p.identity_key);
  if (!p.identity_sig.empty()) PutBytesField(out, 2, p.identity_sig);
  if (p.extensions) {
    // A length precedes the content, so the nested message must be complete before it is written.
    Bytes ext;
    for (const Bytes& h : p.extensions->webtransport_certhashes) PutBytesField(ext, 1, h);
    for (const std::string& m : p.extensions->stream_muxers) PutBytesField(ext, 2, AsBytes(m));
    // Written even when both lists are empty, as 0x22 0x00, so that decoding sets extensions
    // again.
    PutBytesField(out, 4, ext);
  }
  return out;
}

Result<HandshakePayload> DecodePayload(ByteSpan data) {
  auto decode = [&]() -> Result<HandshakePayload> {
    HandshakePayload p;
    Reader r(data);
    while (!r.done()) {
      EMB_TRY(key, r.Key());
      switch (key.first) {
        case 1: {
          EMB_TRY(v, ExpectBytes(r, key.second, "identity_key"));
          // assign replaces the old value, so the last of several identity_key fields wins.
          p.identity_key.assign(v.begin(), v.end());
          break;
        }
        case 2: {
          EMB_TRY(v, ExpectBytes(r, key.second, "identity_sig"));
          p.identity_sig.assign(v.begin(), v.end());
          break;
        }
        case 4: {
          EMB_TRY(v, ExpectBytes(r, key.second, "extensions"));
          // Created just once: a second extensions field adds to the lists instead of clearing
          // them.
          if (!p.extensions) p.extensions.emplace();
          EMB_CHECK(DecodeExtensions(v, *p.extensions));
          break;
        }
        default:
          EMB_CHECK(r.Skip(key.second));
      }
    }
    return p;
  };
  auto p = decode();
  if (!p) return Fail(p.error().Wrap("noise: decode handshake payload"));
  return p;
}

}  // namespace emberlane::p2p::noise
