/*
 * Builds and parses multihashes in memory. Sum picks the digest, shortens it if asked and passes
 * it to Encode, which writes the two varints in front; Decode reads them back through ReadVarint
 * and checks the length against the buffer.
 */
#include "p2p/crypto/multihash.h"

#include <string>

#include "p2p/crypto/keys.h"
#include "p2p/crypto/varint.h"

namespace emberlane::p2p::multihash {
namespace {

// Moves pos past the varint only on success, so consecutive calls read consecutive fields; what
// names the field in the error.
Result<uint64_t> ReadVarint(ByteSpan in, size_t& pos, const char* what) {
  VarintResult r = ReadUvarint(in.subspan(pos));
  switch (r.status) {
    case VarintStatus::kOk:
      pos += r.consumed;
      return r.value;
    case VarintStatus::kNeedMore:
      return Fail(std::string("multihash truncated in its ") + what, ErrorKind::kInvalid);
    case VarintStatus::kOverflow:
      return Fail(std::string("multihash ") + what + " varint too long", ErrorKind::kInvalid);
    case VarintStatus::kNotMinimal:
      break;
  }
  return Fail(std::string("multihash ") + what + " varint not minimally encoded", ErrorKind::kInvalid);
}

}  // namespace

Result<View> Decode(ByteSpan mh) {
  if (mh.size() < 2) return Fail("multihash shorter than 2 bytes", ErrorKind::kInvalid);
  size_t pos = 0;
  EMB_TRY(code, ReadVarint(mh, pos, "code"));
  EMB_TRY(length, ReadVarint(mh, pos, "length"));
  size_t remaining = mh.size() - pos;
  // Catches both a cut-off digest and extra bytes after it. A sha2-256 multihash is 12 20 and 32
  // bytes, 34 in all.
  if (length != remaining) {
    return Fail("multihash states a digest of " + std::to_string(length) + " bytes but " +
                    std::to_string(remaining) + " follow",
                ErrorKind::kInvalid);
  }
  // The view borrows from mh, so the caller must keep that buffer alive while using the digest.
  return View{code, mh.subspan(pos)};
}

Bytes Encode(uint64_t code, ByteSpan digest) {
  Bytes out;
  out.reserve(UvarintSize(code) + UvarintSize(digest.size()) + digest.size());
  AppendUvarint(out, code);
  AppendUvarint(out, digest.size());
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<Bytes> Sum(uint64_t code, ByteSpan data, size_t length) {
  Bytes digest;
  if (code == kIdentity) {
    digest.assign(data.begin(), data.end());
  } else if (code == kSha2_256) {
    digest = crypto::Sha256(data);
  } else {
    return Fail("multihash: unsupported hash code " + std::to_string(code), ErrorKind::kInvalid);
  }
  if (length != kFullLength) {
    // Must come before resize, which would otherwise lengthen the digest with zero bytes.
    if (length > digest.size()) {
      return Fail("multihash: requested length " + std::to_string(length) + " exceeds the digest's " +
                      std::to_string(digest.size()) + " bytes",
                  ErrorKind::kInvalid);
    }
    digest.resize(length);
  }
  return Encode(code, digest);
}

}  // namespace emberlane::p2p::multihash
