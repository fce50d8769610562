// Multibase: the self-describing text encodings of binary data (a one-character
// prefix names the base), plus the bare base58btc and base32 codecs that peer
// IDs use. Decoding is table driven: RFC 4648 bit-group alphabets (base16,
// base32, base64 and their variants) and big-number alphabets (base36,
// base58btc), so every base shares one decoder of each kind.
#pragma once

#include <string>
#include <string_view>

#include "common/encoding.h"
#include "common/error.h"

namespace emberlane::p2p::multibase {

// The multibase prefix characters we read and write.
enum class Encoding : char {
  kBase16 = 'f',
  kBase16Upper = 'F',
  kBase32 = 'b',
  kBase32Upper = 'B',
  kBase32Pad = 'c',
  kBase32PadUpper = 'C',
  kBase36 = 'k',
  kBase36Upper = 'K',
  kBase58Btc = 'z',
  kBase64 = 'm',
  kBase64Pad = 'M',
  kBase64Url = 'u',
  kBase64UrlPad = 'U',
};

// The prefix followed by data in that base.
std::string Encode(Encoding encoding, ByteSpan data);

// Reads the prefix and decodes the rest. The case-insensitive bases (16, 32,
// 36) accept either case whatever the prefix says. If encoding is given it
// receives the prefix that was found.
Result<Bytes> Decode(std::string_view text, Encoding* encoding = nullptr);

// base58btc without a prefix (each leading zero byte is a '1').
std::string Base58Encode(ByteSpan data);
Result<Bytes> Base58Decode(std::string_view text);

// RFC 4648 base32, lower case, no padding, without a prefix; decoding
// accepts either case.
std::string Base32Encode(ByteSpan data);
Result<Bytes> Base32Decode(std::string_view text);

}  // namespace emberlane::p2p::multibase
