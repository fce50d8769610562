/*
 * Draws random tokens as unpadded base64url text, hashes token text with SHA-256 into a digest,
 * and cuts the token out of a bearer authorization value.
 */
#include "coordinator/tokens.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace emberlane::coordinator {

Result<std::string> NewToken() {
  uint8_t raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("random source failed");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((sizeof raw * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : raw) {
    // Bits shifted out at the top are already written; at most four are pending here.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  // Pads the leftover bits with zeros: one byte leaves 2, shifted up by 4.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

Digest HashToken(std::string_view token) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return d;
}

// The time taken does not depend on where the digests differ.
bool DigestEqual(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  // The size check comes first to keep index 6 in range.
  if (authorization.size() <= kScheme.size() || authorization[kScheme.size()] != ' ') return {};
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return {};
  }
  std::string_view rest = authorization.substr(kScheme.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  // Points into the caller's text, which must outlive it; empty if only spaces followed.
  return rest;
}

}  // namespace emberlane::coordinator
