/*
 * Turns bytes into text and back, driven by the rows of one constant table. Encode finds its row
 * by the encoding and puts the prefix in front; Decode finds it by the text's first character and
 * strips that. Both then go through EncodeWith or DecodeWith, which pick bit packing or big-number
 * arithmetic from the row's bits. The bare base58 and base32 functions skip the prefix and that
 * choice and call their algorithm directly.
 */
#include "p2p/crypto/multibase.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace emberlane::p2p::multibase {
namespace {

constexpr std::string_view kB32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kB32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// One base. bits > 0: an RFC 4648 alphabet where each character carries that
// many bits; bits == 0: a big-number alphabet (radix = alphabet size) where
// each leading zero byte is written as the alphabet's first character.
struct Codec {
  char prefix;
  std::string_view name;
  // A character's position is its digit value, so the order matters as much as the contents.
  std::string_view alphabet;
  int bits;
  bool pad;       // '=' fills the last block
  bool any_case;  // letters decode alike in either case
};

// A new base needs both a row here and an Encoding value equal to its prefix. CodecFor hands a
// value without a row the first one, base16, and Decode refuses a prefix that is not listed.
constexpr Codec kCodecs[] = {
    {'f', "base16", "0123456789abcdef", 4, false, true},
    {'F', "base16", "0123456789ABCDEF", 4, false, true},
    {'b', "base32", kB32Lower, 5, false, true},
    {'B', "base32", kB32Upper, 5, false, true},
    {'c', "base32", kB32Lower, 5, true, true},
    {'C', "base32", kB32Upper, 5, true, true},
    {'k', "base36", "0123456789abcdefghijklmnopqrstuvwxyz", 0, false, true},
    {'K', "base36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, false, true},
    {'z', "base58", "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz", 0, false, false},
    {'m', "base64", kB64Std, 6, false, false},
    {'M', "base64", kB64Std, 6, true, false},
    {'u', "base64", kB64Url, 6, false, false},
    {'U', "base64", kB64Url, 6, true, false},
};

constexpr const Codec& CodecFor(Encoding e) {
  for (const Codec& c : kCodecs) {
    if (c.prefix == static_cast<char>(e)) return c;
  }
  return kCodecs[0];  // unreachable for the enum's values
}
constexpr const Codec& kBase58 = CodecFor(Encoding::kBase58Btc);
constexpr const Codec& kBase32 = CodecFor(Encoding::kBase32);

// Characters per padded block: the smallest whole number of bytes.
size_t BlockChars(int bits) { return bits == 4 ? 2 : bits == 5 ? 8 : 4; }

// Maps every byte value to its digit, or to -1 outside the alphabet. With any_case both cases get
// the same digit, so 'f' and 'F' are 15 in either base16 row.
std::array<int8_t, 256> DigitTable(const Codec& c) {
  std::array<int8_t, 256> t;
  t.fill(-1);
  for (size_t i = 0; i < c.alphabet.size(); ++i) {
    auto ch = static_cast<unsigned char>(c.alphabet[i]);
    t[ch] = static_cast<int8_t>(i);
    if (c.any_case) {
      t[static_cast<unsigned char>(std::tolower(ch))] = static_cast<int8_t>(i);
      t[static_cast<unsigned char>(std::toupper(ch))] = static_cast<int8_t>(i);
    }
  }
  return t;
}

// The offset counts within the text the decoder received; for a call through Decode, 0 is the
// character after the prefix.
Error BadChar(const Codec& c, size_t offset) {
  return Error("illegal " + std::string(c.name) + " data at input byte " + std::to_string(offset),
               ErrorKind::kInvalid);
}

// Bytes enter acc at the low end and characters leave from the top of its nbits pending bits. In
// base32 the byte 0xFF gives 31 ('7') and leaves three bits, 111.
std::string EncodeBits(const Codec& c, ByteSpan data) {
  std::string out;
  out.reserve((data.size() * 8 + c.bits - 1) / c.bits + BlockChars(c.bits));
  const uint32_t mask = (1u << c.bits) - 1;
  uint32_t acc = 0;
  int nbits = 0;
  for (uint8_t b : data) {
    acc = (acc << 8) | b;
    nbits += 8;
    while (nbits >= c.bits) {
      nbits -= c.bits;
      out += c.alphabet[(acc >> nbits) & mask];
    }
    acc &= (1u << nbits) - 1;
  }
  // The left-over bits are moved up and filled with zeros: 111 becomes 11100, which is 28 ('4'),
  // so 0xFF ends as "74", or "74======" when padded.
  if (nbits > 0) out += c.alphabet[(acc << (c.bits - nbits)) & mask];
  if (c.pad) {
    while (out.size() % BlockChars(c.bits) != 0) out += '=';
  }
  return out;
}

Result<Bytes> DecodeBits(const Codec& c, std::string_view text) {
  size_t n = text.size();
  if (c.pad) {
    while (n > 0 && text[n - 1] == '=') --n;
    // The total must be whole blocks and the '=' fewer than one block. Together with the length
    // check below, this leaves just one valid amount of padding for each n.
    size_t block = BlockChars(c.bits);
    if (text.size() % block != 0 || text.size() - n >= block) {
      return Fail("illegal " + std::string(c.name) + " data: bad padding", ErrorKind::kInvalid);
    }
  }
  // A length whose last character would carry no whole byte cannot occur.
  if (n * c.bits % 8 >= static_cast<size_t>(c.bits)) {
    // Three base32 characters hold 15 bits, one byte and 7 over; as 7 is at least 5, the third
    // character adds nothing to the output.
    return Fail("illegal " + std::string(c.name) + " data: bad length", ErrorKind::kInvalid);
  }
  const auto digits = DigitTable(c);
  Bytes out;
  out.reserve(n * c.bits / 8);
  uint32_t acc = 0;
  int nbits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = digits[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(BadChar(c, i));
    acc = (acc << c.bits) | static_cast<uint32_t>(v);
    nbits += c.bits;
    // One test is enough: fewer than 8 bits are pending and a character adds at most 6, so no more
    // than one byte can be complete.
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> nbits));
      acc &= (1u << nbits) - 1;
    }
  }
  return out;
}

// Big-number bases are quadratic in the length; callers keep texts short
// (a peer ID is at most a few hundred characters).
std::string EncodeRadix(const Codec& c, ByteSpan data) {
  const uint32_t radix = static_cast<uint32_t>(c.alphabet.size());
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // least significant first
  digits.reserve((data.size() - zeros) * 2);
  // Each step multiplies the number so far by 256 and adds the next byte. In base58 the byte 58
  // becomes the digits 0 and 1, lowest first, written "21".
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = data[i];
    for (uint8_t& d : digits) {
      carry += uint32_t{d} << 8;
      d = static_cast<uint8_t>(carry % radix);
      carry /= radix;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % radix));
      carry /= radix;
    }
  }
  // Leading zero bytes do not change the number's value, so they are written separately; 00 3A
  // gives "121" in base58.
  std::string out(zeros, c.alphabet[0]);
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += c.alphabet[*it];
  return out;
}

Result<Bytes> DecodeRadix(const Codec& c, std::string_view text) {
  const uint32_t radix = static_cast<uint32_t>(c.alphabet.size());
  const auto digits = DigitTable(c);
  size_t zeros = 0;
  while (zeros < text.size() && digits[static_cast<unsigned char>(text[zeros])] == 0) ++zeros;
  Bytes bytes;  // least significant first
  bytes.reserve(text.size());
  // The reverse of EncodeRadix: multiply by the radix, add the digit. For "21" that is 1, then 1 *
  // 58 + 0 = 58. A bad character also ends the zero count above, as -1 is not 0, and is reported
  // here.
  for (size_t i = zeros; i < text.size(); ++i) {
    int v = digits[static_cast<unsigned char>(text[i])];
    if (v < 0) return Fail(BadChar(c, i));
    uint32_t carry = static_cast<uint32_t>(v);
    for (uint8_t& b : bytes) {
      carry += uint32_t{b} * radix;
      b = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string EncodeWith(const Codec& c, ByteSpan data) {
  // Rows with bits == 0 must not reach EncodeBits, which divides by bits.
  return c.bits > 0 ? EncodeBits(c, data) : EncodeRadix(c, data);
}
Result<Bytes> DecodeWith(const Codec& c, std::string_view text) {
  return c.bits > 0 ? DecodeBits(c, text) : DecodeRadix(c, text);
}

}  // namespace

std::string Encode(Encoding encoding, ByteSpan data) {
  const Codec& c = CodecFor(encoding);
  return c.prefix + EncodeWith(c, data);
}

Result<Bytes> Decode(std::string_view text, Encoding* encoding) {
  if (text.empty()) return Fail("empty multibase text", ErrorKind::kInvalid);
  for (const Codec& c : kCodecs) {
    if (c.prefix != text[0]) continue;
    // Set before the body is decoded, so the caller gets the prefix even if decoding then fails;
    // an unknown prefix leaves it untouched.
    if (encoding) *encoding = static_cast<Encoding>(c.prefix);
    return DecodeWith(c, text.substr(1));
  }
  return Fail("unsupported multibase encoding '" + std::string(1, text[0]) + "'", ErrorKind::kInvalid);
}

// Unlike Decode, these bare forms accept empty text and return no bytes.
std::string Base58Encode(ByteSpan data) { return EncodeRadix(kBase58, data); }
Result<Bytes> Base58Decode(std::string_view text) { return DecodeRadix(kBase58, text); }
std::string Base32Encode(ByteSpan data) { return EncodeBits(kBase32, data); }
Result<Bytes> Base32Decode(std::string_view text) { return DecodeBits(kBase32, text); }

}  // namespace emberlane::p2p::multibase
