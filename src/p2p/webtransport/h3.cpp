/*
 * Encodes and decodes the byte formats of an HTTP/3 session: varints, type-length-payload frames,
 * settings, close messages and header blocks. Frames are built from varints, and the payload
 * functions work on what ReadFrame hands out or AppendFrame takes in. Header decoding adds
 * prefixed integers, a fixed table of common fields and a Huffman code, looked up through an index
 * built on first use and unchanged after that. The low-level readers share a position with their
 * caller and move it past what they consumed.
 */
#include "p2p/webtransport/h3.h"

#include <unordered_map>

namespace emberlane::p2p::webtransport::h3 {
namespace {

Error Bad(const std::string& what) { return Error("http3: " + what, ErrorKind::kInvalid); }

// ---- QPACK static table (RFC 9204 appendix A) ----
struct StaticEntry {
  const char* name;
  const char* value;
};
// A field's index is its position here, counted from 0, so the order must not change: index 25 is
// :status 200.
constexpr StaticEntry kStaticTable[] = {
{":authority", ""},
{":path", "/"},
{"age", "0"},
{"content-disposition", ""},
{"content-length", "0"},
{"cookie", ""},
{"date", ""},
{"etag", ""},
{"if-modified-since", ""},
{"if-none-match", ""},
{"last-modified", ""},
{"link", ""},
{"location", ""},
{"referer", ""},
{"set-cookie", ""},
{":method", "CONNECT"},
{":method", "DELETE"},
{":method", "GET"},
{":method", "HEAD"},
{":method", "OPTIONS"},
{":method", "POST"},
{":method", "PUT"},
{":scheme", "http"},
{":scheme", "https"},
{":status", "103"},
{":status", "200"},
{":status", "304"},
{":status", "404"},
{":status", "503"},
{"accept", "*/*"},
{"accept", "application/dns-message"},
{"accept-encoding", "gzip, deflate, br"},
{"accept-ranges", "bytes"},
{"access-control-allow-headers", "cache-control"},
{"access-control-allow-headers", "content-type"},
{"access-control-allow-origin", "*"},
{"cache-control", "max-age=0"},
{"cache-control", "max-age=2592000"},
{"cache-control", "max-age=604800"},
{"cache-control", "no-cache"},
{"cache-control", "no-store"},
{"cache-control", "public, max-age=31536000"},
{"content-encoding", "br"},
{"content-encoding", "gzip"},
{"content-type", "application/dns-message"},
{"content-type", "application/javascript"},
{"content-type", "application/json"},
{"content-type", "application/x-www-form-urlencoded"},
{"content-type", "image/gif"},
{"content-type", "image/jpeg"},
{"content-type", "image/png"},
{"content-type", "text/css"},
{"content-type", "text/html; charset=utf-8"},
{"content-type", "text/plain"},
{"content-type", "text/plain;charset=utf-8"},
{"range", "bytes=0-"},
{"strict-transport-security", "max-age=31536000"},
{"strict-transport-security", "max-age=31536000; includesubdomains"},
{"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
{"vary", "accept-encoding"},
{"vary", "origin"},
{"x-content-type-options", "nosniff"},
{"x-xss-protection", "1; mode=block"},
{":status", "100"},
{":status", "204"},
{":status", "206"},
{":status", "302"},
{":status", "400"},
{":status", "403"},
{":status", "421"},
{":status", "425"},
{":status", "500"},
{"accept-language", ""},
{"access-control-allow-credentials", "FALSE"},
{"access-control-allow-credentials", "TRUE"},
{"access-control-allow-headers", "*"},
{"access-control-allow-methods", "get"},
{"access-control-allow-methods", "get, post, options"},
{"access-control-allow-methods", "options"},
{"access-control-expose-headers", "content-length"},
{"access-control-request-headers", "content-type"},
{"access-control-request-method", "get"},
{"access-control-request-method", "post"},
{"alt-svc", "clear"},
{"authorization", ""},
{"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
{"early-data", "1"},
{"expect-ct", ""},
{"forwarded", ""},
{"if-range", ""},
{"origin", ""},
{"purpose", "prefetch"},
{"server", ""},
{"timing-allow-origin", "*"},
{"upgrade-insecure-requests", "1"},
{"user-agent", ""},
{"x-forwarded-for", ""},
{"x-frame-options", "deny"},
{"x-frame-options", "sameorigin"}};
constexpr size_t kStaticTableSize = sizeof(kStaticTable) / sizeof(kStaticTable[0]);
// Guards against a lost or doubled row, which would shift the indexes after it.
static_assert(kStaticTableSize == 99);

// ---- Huffman code (RFC 7541 appendix B): code, length in bits ----
struct HuffCode {
  // Right-aligned: the code is the low len bits, sent from the highest of them down.
  uint32_t code;
  uint8_t len;
};
// Indexed by the byte that is encoded: entry 97, 'a', is 0x3 in 5 bits, so it is sent as 00011.
constexpr HuffCode kHuffman[256] = {
{0x1ff8, 13}, {0x7fffd8, 23}, {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28}, {0xfffffe5, 28},
{0xfffffe6, 28}, {0xfffffe7, 28}, {0xfffffe8, 28}, {0xffffea, 24}, {0x3ffffffc, 30}, {0xfffffe9, 28},
{0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28}, {0xfffffee, 28},
{0xfffffef, 28}, {0xffffff0, 28}, {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
{0xffffff4, 28}, {0xffffff5, 28}, {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28}, {0xffffff9, 28},
{0xffffffa, 28}, {0xffffffb, 28}, {0x14, 6}, {0x3f8, 10}, {0x3f9, 10}, {0xffa, 12},
{0x1ff9, 13}, {0x15, 6}, {0xf8, 8}, {0x7fa, 11}, {0x3fa, 10}, {0x3fb, 10},
{0xf9, 8}, {0x7fb, 11}, {0xfa, 8}, {0x16, 6}, {0x17, 6}, {0x18, 6},
{0x0, 5}, {0x1, 5}, {0x2, 5}, {0x19, 6}, {0x1a, 6}, {0x1b, 6},
{0x1c, 6}, {0x1d, 6}, {0x1e, 6}, {0x1f, 6}, {0x5c, 7}, {0xfb, 8},
{0x7ffc, 15}, {0x20, 6}, {0xffb, 12}, {0x3fc, 10}, {0x1ffa, 13}, {0x21, 6},
{0x5d, 7}, {0x5e, 7}, {0x5f, 7}, {0x60, 7}, {0x61, 7}, {0x62, 7},
{0x63, 7}, {0x64, 7}, {0x65, 7}, {0x66, 7}, {0x67, 7}, {0x68, 7},
{0x69, 7}, {0x6a, 7}, {0x6b, 7}, {0x6c, 7}, {0x6d, 7}, {0x6e, 7},
{0x6f, 7}, {0x70, 7}, {0x71, 7}, {0x72, 7}, {0xfc, 8}, {0x73, 7},
{0xfd, 8}, {0x1ffb, 13}, {0x7fff0, 19}, {0x1ffc, 13}, {0x3ffc, 14}, {0x22, 6},
{0x7ffd, 15}, {0x3, 5}, {0x23, 6}, {0x4, 5}, {0x24, 6}, {0x5, 5},
{0x25, 6}, {0x26, 6}, {0x27, 6}, {0x6, 5}, {0x74, 7}, {0x75, 7},
{0x28, 6}, {0x29, 6}, {0x2a, 6}, {0x7, 5}, {0x2b, 6}, {0x76, 7},
{0x2c, 6}, {0x8, 5}, {0x9, 5}, {0x2d, 6}, {0x77, 7}, {0x78, 7},
{0x79, 7}, {0x7a, 7}, {0x7b, 7}, {0x7ffe, 15}, {0x7fc, 11}, {0x3ffd, 14},
{0x1ffd, 13}, {0xffffffc, 28}, {0xfffe6, 20}, {0x3fffd2, 22}, {0xfffe7, 20}, {0xfffe8, 20},
{0x3fffd3, 22}, {0x3fffd4, 22}, {0x3fffd5, 22}, {0x7fffd9, 23}, {0x3fffd6, 22}, {0x7fffda, 23},
{0x7fffdb, 23}, {0x7fffdc, 23}, {0x7fffdd, 23}, {0x7fffde, 23}, {0xffffeb, 24}, {0x7fffdf, 23},
{0xffffec, 24}, {0xffffed, 24}, {0x3fffd7, 22}, {0x7fffe0, 23}, {0xffffee, 24}, {0x7fffe1, 23},
{0x7fffe2, 23}, {0x7fffe3, 23}, {0x7fffe4, 23}, {0x1fffdc, 21}, {0x3fffd8, 22}, {0x7fffe5, 23},
{0x3fffd9, 22}, {0x7fffe6, 23}, {0x7fffe7, 23}, {0xffffef, 24}, {0x3fffda, 22}, {0x1fffdd, 21},
{0xfffe9, 20}, {0x3fffdb, 22}, {0x3fffdc, 22}, {0x7fffe8, 23}, {0x7fffe9, 23}, {0x1fffde, 21},
{0x7fffea, 23}, {0x3fffdd, 22}, {0x3fffde, 22}, {0xfffff0, 24}, {0x1fffdf, 21}, {0x3fffdf, 22},
{0x7fffeb, 23}, {0x7fffec, 23}, {0x1fffe0, 21}, {0x1fffe1, 21}, {0x3fffe0, 22}, {0x1fffe2, 21},
{0x7fffed, 23}, {0x3fffe1, 22}, {0x7fffee, 23}, {0x7fffef, 23}, {0xfffea, 20}, {0x3fffe2, 22},
{0x3fffe3, 22}, {0x3fffe4, 22}, {0x7ffff0, 23}, {0x3fffe5, 22}, {0x3fffe6, 22}, {0x7ffff1, 23},
{0x3ffffe0, 26}, {0x3ffffe1, 26}, {0xfffeb, 20}, {0x7fff1, 19}, {0x3fffe7, 22}, {0x7ffff2, 23},
{0x3fffe8, 22}, {0x1ffffec, 25}, {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26}, {0x7ffffde, 27},
{0x7ffffdf, 27}, {0x3ffffe5, 26}, {0xfffff1, 24}, {0x1ffffed, 25}, {0x7fff2, 19}, {0x1fffe3, 21},
{0x3ffffe6, 26}, {0x7ffffe0, 27}, {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27}, {0xfffff2, 24},
{0x1fffe4, 21}, {0x1fffe5, 21}, {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28}, {0x7ffffe3, 27},
{0x7ffffe4, 27}, {0x7ffffe5, 27}, {0xfffec, 20}, {0xfffff3, 24}, {0xfffed, 20}, {0x1fffe6, 21},
{0x3fffe9, 22}, {0x1fffe7, 21}, {0x1fffe8, 21}, {0x7ffff3, 23}, {0x3fffea, 22}, {0x3fffeb, 22},
{0x1ffffee, 25}, {0x1ffffef, 25}, {0xfffff4, 24}, {0xfffff5, 24}, {0x3ffffea, 26}, {0x7ffff4, 23},
{0x3ffffeb, 26}, {0x7ffffe6, 27}, {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27}, {0x7ffffe8, 27},
{0x7ffffe9, 27}, {0x7ffffea, 27}, {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27}, {0x7ffffed, 27},
{0x7ffffee, 27}, {0x7ffffef, 27}, {0x7fffff0, 27}, {0x3ffffee, 26}};

// (length << 32 | code) -> symbol.
const std::unordered_map<uint64_t, uint8_t>& HuffmanIndex() {
  // Built once, on first use, and the language makes that initialisation thread-safe. The map is
  // not freed, so it stays usable while other statics are destroyed at exit.
  static const auto* index = [] {
    auto* m = new std::unordered_map<uint64_t, uint8_t>();
    // The length belongs in the key because the number alone is ambiguous: 00011 is 'a', while
    // 0011, a code not finished yet, has the value 3 too.
    for (size_t i = 0; i < 256; ++i) {
      (*m)[(uint64_t{kHuffman[i].len} << 32) | kHuffman[i].code] = static_cast<uint8_t>(i);
    }
    return m;
  }();
  return *index;
}

// A prefixed integer (RFC 7541 section 5.1) whose prefix is the low
// prefix_bits of in[pos].
Result<uint64_t> ReadPrefixInt(ByteSpan in, size_t& pos, int prefix_bits) {
  if (pos >= in.size()) return Fail(Bad("field section cut short"));
  // With a 7-bit prefix max is 127. A smaller value sits in the prefix itself; all ones mean that
  // the rest follows in groups of 7 bits, lowest first. So 0x7f 0xad 0x01 is 127 + 45 + (1 << 7) =
  // 300.
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  uint64_t v = in[pos++] & max;
  if (v < max) return v;
  for (int shift = 0;; shift += 7) {
    if (pos >= in.size()) return Fail(Bad("field section cut short"));
    // Shifts 0 to 56 allow nine continuation bytes. The largest term, 0x7f << 56, is below 2^63,
    // so the sum can't wrap around 64 bits.
    if (shift > 56) return Fail(Bad("integer too large"));
    const uint8_t b = in[pos++];
    v += uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// Writes what ReadPrefixInt reads. first holds the flag bits above the prefix and must be zero
// within it, as the value is or-ed in. With a 3-bit prefix and first 0x20, the length 10 becomes
// 0x27 0x03.
void AppendPrefixInt(Bytes& out, uint8_t first, int prefix_bits, uint64_t v) {
  const uint64_t max = (uint64_t{1} << prefix_bits) - 1;
  // Strictly less: a value equal to max needs a zero byte after it, as all ones in the prefix
  // announce more bytes.
  if (v < max) {
    out.push_back(static_cast<uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | max));
  v -= max;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// A string literal whose H bit is bit prefix_bits of in[pos], its length in
// the bits below.
Result<std::string> ReadString(ByteSpan in, size_t& pos, int prefix_bits, size_t limit) {
  if (pos >= in.size()) return Fail(Bad("field section cut short"));
  // Taken before ReadPrefixInt moves pos past this byte.
  const bool huffman = (in[pos] >> prefix_bits) & 1;
  EMB_TRY(len, ReadPrefixInt(in, pos, prefix_bits));
  // pos is at most in.size(), so the subtraction can't wrap, and a length that passes fits the
  // casts to size_t below.
  if (len > in.size() - pos) return Fail(Bad("field section cut short"));
  // Limits the encoded length. Huffman codes take at least 5 bits, so the decoded text can be up
  // to 8/5 as long; add in DecodeHeaders counts the decoded size.
  if (len > limit) return Fail(Bad("field section too large"));
  const ByteSpan raw = in.subspan(pos, static_cast<size_t>(len));
  pos += static_cast<size_t>(len);
  if (huffman) return HuffmanDecode(raw);
  return std::string(raw.begin(), raw.end());
}

}  // namespace

// The top two bits of the first byte give the length, 00, 01, 10 and 11 for 1, 2, 4 and 8 bytes,
// and the value follows big-endian. 0x41 is past 63 and becomes 0x40 0x41; 0x2b603742 becomes 0xab
// 0x60 0x37 0x42.
void AppendVarint(Bytes& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 30)) {
    out.push_back(static_cast<uint8_t>(0x80 | (v >> 24)));
    for (int s = 16; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  } else {
    // Bits above the low 62 have no room and are dropped, so callers must stay within kMaxVarint
    // to get their value back.
    v &= kMaxVarint;
    out.push_back(static_cast<uint8_t>(0xc0 | (v >> 56)));
    for (int s = 48; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
}

// Forms longer than needed are accepted: 0x40 0x01 reads as 1. pos moves on success alone, so a
// caller can retry from the same place once more bytes are in.
std::optional<uint64_t> ReadVarint(ByteSpan in, size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const size_t len = size_t{1} << (in[pos] >> 6);
  if (len > in.size() - pos) return std::nullopt;
  uint64_t v = in[pos] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | in[pos + i];
  pos += len;
  return v;
}

// Starts at the front of in on each call and keeps no state: the caller holds the bytes and
// removes size of them when done with the frame. For 0x00 0x07 and seven more bytes, size is 9.
Result<std::optional<Frame>> ReadFrame(ByteSpan in, size_t max_payload) {
  size_t pos = 0;
  const auto type = ReadVarint(in, pos);
  if (!type) return std::optional<Frame>();
  const auto len = ReadVarint(in, pos);
  if (!len) return std::optional<Frame>();
  // Tested before completeness, so an oversized frame fails as soon as its header is there instead
  // of making the caller buffer it.
  if (*len > max_payload) return Fail(Bad("frame of " + std::to_string(*len) + " bytes is too large"));
  if (*len > in.size() - pos) return std::optional<Frame>();
  Frame f;
  f.type = *type;
  f.payload = in.subspan(pos, static_cast<size_t>(*len));
  f.size = pos + static_cast<size_t>(*len);
  return std::optional<Frame>(f);
}

// payload must not point into out, whose storage can move while the header is appended.
void AppendFrame(Bytes& out, uint64_t type, ByteSpan payload) {
  AppendVarint(out, type);
  AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// The map holds each identifier once, so the output passes the check for repeats in
// DecodeSettings.
Bytes EncodeSettings(const Settings& s) {
  Bytes out;
  for (const auto& [id, v] : s) {
    AppendVarint(out, id);
    AppendVarint(out, v);
  }
  return out;
}

// An empty payload gives an empty map; which settings have to be present is for the caller to
// decide.
Result<Settings> DecodeSettings(ByteSpan payload) {
  Settings s;
  size_t pos = 0;
  while (pos < payload.size()) {
    const auto id = ReadVarint(payload, pos);
    // After a failed identifier no value is read, so the one test below covers both halves of a
    // pair.
    const auto v = id ? ReadVarint(payload, pos) : std::nullopt;
    if (!v) return Fail(Bad("SETTINGS cut short"));
    // 0x01 is let through, as HTTP/3 uses it for the QPACK table capacity.
    if (*id == 0x00 || (*id >= 0x02 && *id <= 0x05)) return Fail(Bad("reserved setting " + std::to_string(*id)));
    if (!s.emplace(*id, *v).second) return Fail(Bad("setting " + std::to_string(*id) + " repeated"));
  }
  return s;
}

Bytes EncodeCloseSession(const CloseSession& c) {
  Bytes out;
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(c.code >> s));
  // A longer message is cut to kMaxCloseMessage bytes, the most that DecodeCloseSession accepts.
  const size_t n = std::min(c.message.size(), kMaxCloseMessage);
  out.insert(out.end(), c.message.begin(), c.message.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

Result<CloseSession> DecodeCloseSession(ByteSpan payload) {
  // Must come before the subtraction below, which would wrap for a shorter payload. Exactly 4
  // bytes are a code with an empty message.
  if (payload.size() < 4) return Fail(Bad("CLOSE_WEBTRANSPORT_SESSION cut short"));
  if (payload.size() - 4 > kMaxCloseMessage) return Fail(Bad("CLOSE_WEBTRANSPORT_SESSION message too long"));
  CloseSession c;
  c.code = (uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) | (uint32_t{payload[2]} << 8) | payload[3];
  c.message.assign(payload.begin() + 4, payload.end());
  return c;
}

// Collects bits, highest first, until they match a code. No code is the start of another, so the
// first match is the right one. 0x1f is 00011 111: 'a' after five bits, then three ones left as
// padding.
Result<std::string> HuffmanDecode(ByteSpan in) {
  const auto& index = HuffmanIndex();
  std::string out;
  uint64_t cur = 0;
  uint32_t bits = 0;
  for (const uint8_t byte : in) {
    for (int i = 7; i >= 0; --i) {
      cur = (cur << 1) | ((byte >> i) & 1);
      ++bits;
      // The shortest code has 5 bits, so earlier lookups could not match.
      if (bits < 5) continue;
      if (auto it = index.find((uint64_t{bits} << 32) | cur); it != index.end()) {
        out.push_back(static_cast<char>(it->second));
        cur = 0;
        bits = 0;
      } else if (bits >= 30) {
        // Only EOS is 30 bits long, and it must not appear.
        return Fail(Bad("bad Huffman code"));
      }
    }
  }
  // What is left is padding: fewer than 8 bits, all ones.
  if (bits >= 8 || cur != (uint64_t{1} << bits) - 1) return Fail(Bad("bad Huffman padding"));
  return out;
}

// Each field is spelled out in full, so a decoder needs no table to read the block. The field
// :path with the value / becomes 0x25, the five bytes of the name, 0x01 and the slash.
Bytes EncodeHeaders(const Headers& headers) {
  Bytes out{0x00, 0x00};  // Required Insert Count 0, Delta Base 0
  for (const auto& h : headers) {
    AppendPrefixInt(out, 0x20, 3, h.name.size());  // 001N H=0: literal name
    out.insert(out.end(), h.name.begin(), h.name.end());
    AppendPrefixInt(out, 0x00, 7, h.value.size());
    out.insert(out.end(), h.value.begin(), h.value.end());
  }
  return out;
}

// Reads the two integers of the block's prefix, then field lines until the block is used up. The
// top bits of a line's first byte choose its form.
Result<Headers> DecodeHeaders(ByteSpan block, size_t max_size) {
  size_t pos = 0;
  EMB_TRY(ric, ReadPrefixInt(block, pos, 8));
  if (ric != 0) return Fail(Bad("field section refers to the dynamic table"));
  // Read to move pos past it; the value matters just for dynamic table references, which are
  // refused.
  EMB_TRY(base, ReadPrefixInt(block, pos, 7));
  (void)base;
  Headers out;
  size_t total = 0;
  auto add = [&](std::string name, std::string value) -> Result<void> {
    // :status with 200 counts 7 + 3 + 32 = 42. Because of the fixed part even empty fields use up
    // max_size, which bounds their number.
    total += name.size() + value.size() + 32;
    if (total > max_size) return Fail(Bad("field section too large"));
    out.push_back({std::move(name), std::move(value)});
    return {};
  };
  auto static_entry = [&](uint64_t i) -> Result<const StaticEntry*> {
    if (i >= kStaticTableSize) return Fail(Bad("static table index " + std::to_string(i) + " out of range"));
    return &kStaticTable[i];
  };
  while (pos < block.size()) {
    // Looks at the byte without advancing, as ReadPrefixInt or ReadString reads it again for its
    // low bits.
    const uint8_t b = block[pos];
    if (b & 0x80) {  // indexed field line
      // The 0x40 bit means the static table. 0xd9 has it set and 25 in its low six bits: :status
      // 200.
      if (!(b & 0x40)) return Fail(Bad("field section refers to the dynamic table"));
      EMB_TRY(i, ReadPrefixInt(block, pos, 6));
      EMB_TRY(e, static_entry(i));
      EMB_CHECK(add(e->name, e->value));
    } else if (b & 0x40) {  // literal with name reference
      // Here the static table flag is 0x10: 0x51 names entry 1, :path, and the value string
      // follows.
      if (!(b & 0x10)) return Fail(Bad("field section refers to the dynamic table"));
      EMB_TRY(i, ReadPrefixInt(block, pos, 4));
      EMB_TRY(e, static_entry(i));
      EMB_TRY(value, ReadString(block, pos, 7, max_size));
      EMB_CHECK(add(e->name, std::move(value)));
    } else if (b & 0x20) {  // literal with literal name
      // The line's first byte is also the start of the name string: 0x08 is its Huffman bit, and
      // the three bits below begin its length.
      EMB_TRY(name, ReadString(block, pos, 3, max_size));
      EMB_TRY(value, ReadString(block, pos, 7, max_size));
      EMB_CHECK(add(std::move(name), std::move(value)));
    } else {  // post-base references: dynamic table only
      return Fail(Bad("field section refers to the dynamic table"));
    }
  }
  return out;
}

}  // namespace emberlane::p2p::webtransport::h3
