// Bearer credentials of the coordinator: member tokens and invite tokens.
//
// A token is 32 bytes from the cryptographic random source, written in
// base64url without padding (43 characters, safe in URLs and headers). The
// coordinator keeps only the SHA-256 digest of a token, so a copy of its
// database gives nobody a working credential, and it compares digests in
// constant time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace emberlane::coordinator {

using Digest = std::array<uint8_t, 32>;

inline constexpr size_t kTokenBytes = 32;

// A new random token.
Result<std::string> NewToken();
// The SHA-256 digest under which a token is stored.
Digest HashToken(std::string_view token);
// Constant-time comparison of two digests.
bool DigestEqual(const Digest& a, const Digest& b);
// The credential of an "Authorization" header value of the form
// "Bearer TOKEN" (scheme in any case); empty for any other form.
std::string_view BearerToken(std::string_view authorization);

}  // namespace emberlane::coordinator
