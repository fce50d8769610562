/*
 * Turns libp2p key bytes of four kinds (RSA, Ed25519, secp256k1, ECDSA) into checked OpenSSL keys,
 * and signs, verifies, generates and serialises with them. Serialised input passes through
 * ParseKeyMessage to FromRaw, whose per-type parser yields a Parsed: the EVP key plus the
 * canonical Data bytes that Marshal later wraps again. Generated keys take the same path through
 * FromRaw, so they meet the same checks as keys that are read. A private key's public half is
 * built by the public parser from bytes the private parser derived. Failures after an OpenSSL call
 * must clear its per-thread error queue, which is why most of them leave through Invalid.
 */
#include "p2p/crypto/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "p2p/crypto/varint.h"

namespace emberlane::p2p::crypto {

// Owns one EVP_PKEY and frees it once. Copying is deleted because two owners would free the same
// pointer; key objects hold it through a shared_ptr instead.
struct KeyImpl {
  explicit KeyImpl(EVP_PKEY* p) : pkey(p) {}
  ~KeyImpl() { EVP_PKEY_free(pkey); }
  KeyImpl(const KeyImpl&) = delete;
  KeyImpl& operator=(const KeyImpl&) = delete;
  EVP_PKEY* pkey;
};

namespace {

// Turns an OpenSSL free function into a stateless deleter type. BIGNUMs use BN_clear_free, so
// private scalars are wiped as well as freed.
template <class T, auto F>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using DecoderCtx = std::unique_ptr<OSSL_DECODER_CTX, Deleter<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;

// The size of the seed and of the public key alike, so the private forms are 2 * 32 = 64 and 3 *
// 32 = 96 bytes.
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SigSize = 64;
constexpr size_t kSecp256k1ScalarSize = 32;

// OpenSSL reports failures on a per-thread queue. We report our own text and
// leave the queue empty for whatever runs next on this thread.
tl::unexpected<Error> Invalid(std::string message) {
  ERR_clear_error();
  return Fail(std::move(message), ErrorKind::kInvalid);
}

// A key being read: the EVP key and its canonical Data bytes.
struct Parsed {
  // Owned here until FromRaw releases it into a KeyImpl.
  Pkey pkey;
  // What Marshal writes out. It can differ from the input: a 96-byte Ed25519 private key ends up
  // as 64 bytes, and a 65-byte secp256k1 point as 33.
  Bytes raw;
  Bytes pub_raw;  // private keys only: the public key's canonical Data bytes
};

// A non-null pointer for empty inputs: some OpenSSL calls refuse NULL.
const uint8_t* DataOrEmpty(ByteSpan s) {
  // Static, so the pointer stays valid after the return. Callers still pass a length of 0, so the
  // byte is not read as data.
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

const EC_GROUP* Secp256k1Group() {
  // Immutable once built; shared by every thread for the process's lifetime.
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_secp256k1);
  // Null when OpenSSL cannot build the curve, so both secp256k1 parsers test it before use. LowS
  // needs no test of its own, as its key has already come through one of them.
  return group;
}

// Copies a buffer that an i2d call allocated and then frees it; a secret one is wiped first. The
// caller must have checked that len is positive.
Bytes TakeDer(unsigned char* buf, int len, bool secret) {
  Bytes out(buf, buf + len);
  if (secret) {
    OPENSSL_clear_free(buf, static_cast<size_t>(len));
  } else {
    OPENSSL_free(buf);
  }
  return out;
}

Result<Bytes> PublicDer(EVP_PKEY* k) {
  // Starting from null makes i2d allocate the buffer itself; TakeDer takes it over.
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(k, &buf);
  if (len <= 0) return Invalid("cannot encode public key");
  return TakeDer(buf, len, false);
}

Result<Bytes> PrivateDer(EVP_PKEY* k) {
  unsigned char* buf = nullptr;
  // For RSA and EC keys this writes the type-specific structure (PKCS#1 or SEC1), not PKCS#8.
  // Generate depends on that, since it feeds the result to DerPrivate, which takes no other form.
  int len = i2d_PrivateKey(k, &buf);
  if (len <= 0) return Invalid("cannot encode private key");
  return TakeDer(buf, len, true);
}

// Decodes exactly one DER structure of the given kind; trailing bytes fail.
Pkey DecodeDer(ByteSpan der, const char* structure, const char* key_type, int selection) {
  EVP_PKEY* pkey = nullptr;
  // The context keeps the address of pkey and fills it in during the decode, so pkey has to be
  // declared first and outlive the context.
  DecoderCtx dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, key_type, selection, nullptr, nullptr));
  if (!dctx) return nullptr;
  const unsigned char* p = DataOrEmpty(der);
  size_t len = der.size();
  // Moves p forward and lowers len by what it consumed, so a len that is not 0 afterwards means
  // bytes follow the structure.
  int ok = OSSL_DECODER_from_data(dctx.get(), &p, &len);
  // Takes ownership before the checks, so a key decoded ahead of trailing bytes is freed on the
  // failure path.
  Pkey out(pkey);
  if (ok != 1 || len != 0) {
    ERR_clear_error();
    return nullptr;
  }
  return out;
}

// Whether a signature made with the key verifies with its public half: the
// private key matches the public key it carries. For RSA this costs one
// signature, where OpenSSL's full key check also tests both primes for
// primality (a third of a second for a 4096-bit key).
bool SignsConsistently(EVP_PKEY* k) {
  // The text itself has no meaning; it only has to be the same for signing and verifying.
  static const uint8_t kProbe[] = {'k', 'e', 'y', ' ', 'c', 'h', 'e', 'c', 'k'};
  MdCtx sign_ctx(EVP_MD_CTX_new());
  MdCtx verify_ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // Passing a null signature only asks for the largest possible size. On failure the error queue
  // is left as it is, and DerPrivate clears it through Invalid.
  if (!sign_ctx || !verify_ctx || EVP_DigestSignInit(sign_ctx.get(), nullptr, EVP_sha256(), nullptr, k) != 1 ||
      EVP_DigestSign(sign_ctx.get(), nullptr, &len, kProbe, sizeof kProbe) != 1) {
    return false;
  }
  Bytes sig(len);
  // The second call sets len to the real size, which for ECDSA can be below the maximum, so
  // verification gets len and not sig.size().
  return EVP_DigestSign(sign_ctx.get(), sig.data(), &len, kProbe, sizeof kProbe) == 1 &&
         EVP_DigestVerifyInit(verify_ctx.get(), nullptr, EVP_sha256(), nullptr, k) == 1 &&
         EVP_DigestVerify(verify_ctx.get(), sig.data(), len, kProbe, sizeof kProbe) == 1;
}

// The content of the DER SEQUENCE that der starts with, or nothing.
ByteSpan SequenceContent(ByteSpan der) {
  if (der.size() < 2 || der[0] != 0x30) return {};
  // Below 0x80 this byte is the length itself. Otherwise its low seven bits count the length bytes
  // that follow: 30 82 01 0A gives n = 2, len = 0x010A = 266 and header = 4.
  size_t len = der[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // n == 0 is the indefinite form, which DER forbids. The limit of 4 keeps len within 32 bits,
    // so the shifts below cannot overflow it.
    if (n == 0 || n > 4 || der.size() < 2 + n) return {};
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | der[2 + i];
    header += n;
  }
  // The checks above guarantee that der.size() is at least header, so the subtraction cannot wrap.
  // Bytes after the SEQUENCE are let through here; DecodeDer refuses them.
  if (der.size() - header < len) return {};
  return der.subspan(header, len);
}

// OpenSSL's decoders for one key structure also take the others it knows
// (PKCS#8 for a type-specific private key, say). The libp2p forms are told
// apart by their first fields:
//   SubjectPublicKeyInfo  SEQUENCE { SEQUENCE algorithm, BIT STRING }
//   RSAPrivateKey         SEQUENCE { INTEGER version, INTEGER modulus, ... }
//   ECPrivateKey          SEQUENCE { INTEGER 1, OCTET STRING key, ... }
// where PKCS#8 is SEQUENCE { INTEGER 0, SEQUENCE algorithm, OCTET STRING }.
bool IsSpki(ByteSpan der) {
  ByteSpan c = SequenceContent(der);
  // The first element must itself be a SEQUENCE; both private forms start with an INTEGER instead.
  return !c.empty() && c[0] == 0x30;
}
bool IsPkcs1Private(ByteSpan der) {
  ByteSpan c = SequenceContent(der);
  // Expects a one-byte version INTEGER at offsets 0 to 2 and the modulus INTEGER's tag at offset
  // 3, where PKCS#8 has 0x30. The version's value is not looked at.
  return c.size() >= 4 && c[0] == 0x02 && c[1] == 0x01 && c[3] == 0x02;
}
bool IsSec1Private(ByteSpan der) {
  ByteSpan c = SequenceContent(der);
  // Here the version must be 1 and the next tag an OCTET STRING (0x04); PKCS#8 differs in both
  // places.
  return c.size() >= 4 && c[0] == 0x02 && c[1] == 0x01 && c[2] == 0x01 && c[3] == 0x04;
}

// An EC key on a named group from its encoded public point and, for a
// private key, its scalar.
Pkey EcFromData(const char* group, ByteSpan pub, const BIGNUM* priv) {
  // The builder only refers to group, pub and priv until OSSL_PARAM_BLD_to_param copies them, so
  // all three must stay alive until then. Null means failure, with OpenSSL's errors still queued
  // for the caller's Invalid to clear.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) ||
      (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv))) {
    return nullptr;
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  // The selection must match what was pushed: a key pair when there is a scalar, otherwise the
  // public part alone.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(pkey);
}

Bytes CompressedPoint(const EC_GROUP* group, const EC_POINT* point) {
  // One prefix byte, 02 or 03 for the parity of y, followed by the 32 bytes of x. If the
  // conversion fails, n is 0 and the result is empty.
  Bytes out(33);
  size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_COMPRESSED, out.data(), out.size(), nullptr);
  out.resize(n);
  return out;
}

// ---- Ed25519 ----

Result<Parsed> Ed25519Public(ByteSpan data) {
  if (data.size() != kEd25519KeySize) {
    return Invalid("ed25519 public key must be 32 bytes, got " + std::to_string(data.size()));
  }
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
  if (!k) return Invalid("malformed ed25519 public key");
  return Parsed{std::move(k), Bytes(data.begin(), data.end()), {}};
}

Result<Parsed> Ed25519Private(ByteSpan data) {
  // Layout: seed in bytes 0 to 31, public key in 32 to 63 and, in the long form, the public key
  // again in 64 to 95.
  if (data.size() != 2 * kEd25519KeySize && data.size() != 3 * kEd25519KeySize) {
    return Invalid("ed25519 private key must be 64 or 96 bytes, got " + std::to_string(data.size()));
  }
  ByteSpan seed = data.first(kEd25519KeySize);
  ByteSpan stated_pub = data.subspan(kEd25519KeySize, kEd25519KeySize);
  // The older 96-byte form repeats the public key; both copies must agree.
  if (data.size() == 3 * kEd25519KeySize &&
      !std::equal(stated_pub.begin(), stated_pub.end(), data.begin() + 2 * kEd25519KeySize)) {
    return Invalid("ed25519 private key: the two copies of the public key differ");
  }
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return Invalid("malformed ed25519 private key");
  Bytes pub(kEd25519KeySize);
  size_t len = pub.size();
  // Derives the public key from the seed alone, so that the stored copy can be compared with it.
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Invalid("malformed ed25519 private key");
  }
  // A stored public key that does not belong to the seed would give a peer ID
  // that the key's signatures can never prove.
  if (!std::equal(pub.begin(), pub.end(), stated_pub.begin())) {
    return Invalid("ed25519 private key: public key does not match the seed");
  }
  // Drops the repeated copy, so both input forms marshal to the same 64 bytes.
  Bytes raw(data.begin(), data.begin() + 2 * kEd25519KeySize);  // seed || public key
  return Parsed{std::move(k), std::move(raw), std::move(pub)};
}

// ---- secp256k1 ----

Result<Parsed> Secp256k1Public(ByteSpan data) {
  const EC_GROUP* group = Secp256k1Group();
  if (!group) return Invalid("secp256k1 is not available");
  // Length and prefix are tested together because EC_POINT_oct2point has further encodings, such
  // as the single byte 00 for the point at infinity, which are not valid key data here.
  bool compressed = data.size() == 33 && (data[0] == 0x02 || data[0] == 0x03);
  bool uncompressed = data.size() == 65 && data[0] == 0x04;
  if (!compressed && !uncompressed) {
    return Invalid("secp256k1 public key must be a 33-byte compressed or 65-byte uncompressed point");
  }
  EcPoint point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), data.data(), data.size(), nullptr) != 1) {
    return Invalid("secp256k1 public key is not a point on the curve");
  }
  // Compressing whichever form came in gives one key one set of Data bytes, so equal keys also
  // marshal equally.
  Bytes raw = CompressedPoint(group, point.get());
  Pkey k = EcFromData(SN_secp256k1, raw, nullptr);
  if (!k) return Invalid("malformed secp256k1 public key");
  return Parsed{std::move(k), std::move(raw), {}};
}

Result<Parsed> Secp256k1Private(ByteSpan data) {
  const EC_GROUP* group = Secp256k1Group();
  if (!group) return Invalid("secp256k1 is not available");
  if (data.size() != kSecp256k1ScalarSize) {
    return Invalid("secp256k1 private key must be 32 bytes, got " + std::to_string(data.size()));
  }
  // Allocated from OpenSSL's secure heap where one is set up, and wiped on every return by the Bn
  // deleter.
  Bn d(BN_secure_new());
  if (!d || !BN_bin2bn(data.data(), static_cast<int>(data.size()), d.get())) {
    return Invalid("malformed secp256k1 private key");
  }
  // Valid scalars run from 1 to order - 1. Zero would give the point at infinity, and a larger
  // value would repeat a smaller key: order + 1 has the same public point as 1.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) {
    return Invalid("secp256k1 private key is out of range");
  }
  BnCtx bn_ctx(BN_CTX_secure_new());
  EcPoint pub_point(EC_POINT_new(group));
  // With the two null arguments this computes d times the curve's generator, which is the public
  // point.
  if (!bn_ctx || !pub_point || EC_POINT_mul(group, pub_point.get(), d.get(), nullptr, nullptr, bn_ctx.get()) != 1) {
    return Invalid("malformed secp256k1 private key");
  }
  Bytes pub = CompressedPoint(group, pub_point.get());
  Pkey k = EcFromData(SN_secp256k1, pub, d.get());
  if (!k) return Invalid("malformed secp256k1 private key");
  // The scalar is kept as its 32 input bytes, leading zeros included; converting it back from the
  // BIGNUM would lose them.
  return Parsed{std::move(k), Bytes(data.begin(), data.end()), std::move(pub)};
}

// secp256k1 verifiers commonly insist on the lower of the two valid S values.
Result<Bytes> LowS(Bytes der) {
  // If (r, s) is a valid signature, so is (r, order - s). This keeps s when it is at most half the
  // order and otherwise swaps it for order - s. With a toy order of 13, half is 6: s = 6 stays, s
  // = 9 becomes 4.
  const EC_GROUP* group = Secp256k1Group();
  const unsigned char* p = der.data();
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return Invalid("cannot decode own signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  const BIGNUM* order = EC_GROUP_get0_order(group);
  Bn half(BN_new());
  // The order is odd, so the shift gives (order - 1) / 2, the largest s that counts as low.
  if (!half || !BN_rshift1(half.get(), order)) return Invalid("bignum failure");
  if (BN_cmp(s, half.get()) <= 0) return der;
  // r still belongs to sig, and ECDSA_SIG_set0 frees the old pair while taking over the new one,
  // so it must be given a copy. If it fails, ownership stays with new_r and new_s, which free
  // themselves.
  Bn new_r(BN_dup(r));
  Bn new_s(BN_new());
  if (!new_r || !new_s || !BN_sub(new_s.get(), order, s) ||
      ECDSA_SIG_set0(sig.get(), new_r.get(), new_s.get()) != 1) {
    return Invalid("bignum failure");
  }
  new_r.release();  // owned by sig now
  new_s.release();
  unsigned char* buf = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &buf);
  if (len <= 0) return Invalid("cannot encode signature");
  return TakeDer(buf, len, false);
}

// ---- RSA and ECDSA checks ----

Result<void> CheckRsaBits(EVP_PKEY* k) {
  // Both limits are inclusive: a key of exactly kMinRsaBits or kMaxRsaBits passes.
  int bits = EVP_PKEY_get_bits(k);
  if (bits < kMinRsaBits) {
    return Invalid("RSA key of " + std::to_string(bits) + " bits is below the " + std::to_string(kMinRsaBits) +
                   "-bit minimum");
  }
  if (bits > kMaxRsaBits) {
    return Invalid("RSA key of " + std::to_string(bits) + " bits is above the " + std::to_string(kMaxRsaBits) +
                   "-bit maximum");
  }
  return {};
}

Result<void> CheckEcdsaCurve(EVP_PKEY* k) {
  char name[80];
  size_t len = 0;
  // Fails for a key that has no group name to give; such a key is refused rather than matched by
  // its parameters.
  if (EVP_PKEY_get_group_name(k, name, sizeof name, &len) != 1) {
    return Invalid("ecdsa key must name its curve");
  }
  // The name may come in NIST style or as an OpenSSL short name, so both tables are tried: "P-256"
  // is found by the first and "prime256v1" by the second, with the same NID as the result.
  int nid = EC_curve_nist2nid(name);
  if (nid == NID_undef) nid = OBJ_sn2nid(name);
  // secp256k1 is not in this list; it has a key type of its own with a different Data encoding.
  if (nid != NID_secp224r1 && nid != NID_X9_62_prime256v1 && nid != NID_secp384r1 && nid != NID_secp521r1) {
    return Invalid(std::string("unsupported ecdsa curve ") + name);
  }
  return {};
}

// ---- DER-encoded keys: RSA and ECDSA differ only in names and checks ----

struct DerKeyKind {
  const char* openssl_type;  // "RSA" or "EC"
  const char* name;          // for messages
  const char* private_form;  // the private key's DER structure
  // Run on the bytes before they are decoded, because the decoder alone would also accept other
  // structures.
  bool (*is_private_form)(ByteSpan);
  Result<void> (*check)(EVP_PKEY*);  // key size or curve
};
constexpr DerKeyKind kRsaKeys{"RSA", "RSA", "PKCS#1", IsPkcs1Private, CheckRsaBits};
constexpr DerKeyKind kEcdsaKeys{"EC", "ECDSA", "SEC1", IsSec1Private, CheckEcdsaCurve};

Result<Parsed> DerPublic(const DerKeyKind& kind, ByteSpan data) {
  // IsSpki looks only at the outer shape; the decoder then checks the contents and that the key is
  // of the wanted type.
  Pkey k = IsSpki(data) ? DecodeDer(data, "SubjectPublicKeyInfo", kind.openssl_type, EVP_PKEY_PUBLIC_KEY) : nullptr;
  if (!k) return Invalid(std::string("malformed ") + kind.name + " public key (want DER SubjectPublicKeyInfo)");
  EMB_CHECK(kind.check(k.get()));
  // Encodes the decoded key again instead of keeping the caller's bytes, so raw is always
  // OpenSSL's own encoding.
  EMB_TRY(raw, PublicDer(k.get()));
  return Parsed{std::move(k), std::move(raw), {}};
}

Result<Parsed> DerPrivate(const DerKeyKind& kind, ByteSpan data) {
  Pkey k = kind.is_private_form(data) ? DecodeDer(data, "type-specific", kind.openssl_type, EVP_PKEY_KEYPAIR)
                                      : nullptr;
  if (!k) {
    return Invalid(std::string("malformed ") + kind.name + " private key (want DER " + kind.private_form + ")");
  }
  // The size or curve check comes before the trial signature, so an oversized RSA key is turned
  // away before any signing work is spent on it.
  EMB_CHECK(kind.check(k.get()));
  if (!SignsConsistently(k.get())) return Invalid(std::string("inconsistent ") + kind.name + " private key");
  EMB_TRY(raw, PrivateDer(k.get()));
  // The public half in SubjectPublicKeyInfo form, exactly what DerPublic expects when
  // PrivateKey::FromRaw passes it on.
  EMB_TRY(pub, PublicDer(k.get()));
  return Parsed{std::move(k), std::move(raw), std::move(pub)};
}

// ---- dispatch ----

Result<Parsed> ParsePublic(KeyType type, ByteSpan data) {
  switch (type) {
    case KeyType::kRSA:
      return DerPublic(kRsaKeys, data);
    case KeyType::kEd25519:
      return Ed25519Public(data);
    case KeyType::kSecp256k1:
      return Secp256k1Public(data);
    case KeyType::kECDSA:
      return DerPublic(kEcdsaKeys, data);
  }
  // Reached only when type holds a value that is not one of the four enumerators, as a cast
  // integer can.
  return Invalid("unknown key type " + std::to_string(static_cast<int>(type)));
}

Result<Parsed> ParsePrivate(KeyType type, ByteSpan data) {
  switch (type) {
    case KeyType::kRSA:
      return DerPrivate(kRsaKeys, data);
    case KeyType::kEd25519:
      return Ed25519Private(data);
    case KeyType::kSecp256k1:
      return Secp256k1Private(data);
    case KeyType::kECDSA:
      return DerPrivate(kEcdsaKeys, data);
  }
  return Invalid("unknown key type " + std::to_string(static_cast<int>(type)));
}

// The digest that signatures of this key type are made over (none for Ed25519).
const EVP_MD* SignatureDigest(KeyType type) { return type == KeyType::kEd25519 ? nullptr : EVP_sha256(); }

// ---- protobuf: message { KeyType Type = 1; bytes Data = 2; } ----

Bytes MarshalKey(KeyType type, const Bytes& raw) {
  Bytes out;
  // The 2 covers the two tag bytes, each being field << 3 | wire type: 1 << 3 | 0 = 0x08 and 2 <<
  // 3 | 2 = 0x12. An Ed25519 public key takes 2 + 1 + 1 + 32 = 36 bytes.
  out.reserve(2 + UvarintSize(static_cast<uint64_t>(type)) + UvarintSize(raw.size()) + raw.size());
  out.push_back(0x08);  // field 1, varint
  AppendUvarint(out, static_cast<uint64_t>(type));
  out.push_back(0x12);  // field 2, length-delimited
  AppendUvarint(out, raw.size());
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

struct KeyMessage {
  KeyType type;
  // A view into the parsed input, not a copy, so it must be used while that input is alive.
  ByteSpan data;
};

Result<uint64_t> ReadProtoVarint(ByteSpan in, size_t& pos) {
  // pos must not exceed in.size(), which the loop in ParseKeyMessage ensures. It moves forward
  // only on success.
  VarintResult r = ReadUvarint(in.subspan(pos));
  if (r.status == VarintStatus::kOk) {
    pos += r.consumed;
    return r.value;
  }
  if (r.status == VarintStatus::kNeedMore) return Invalid("truncated protobuf varint");
  return Invalid("malformed protobuf varint");
}

// Reads the two fields in any order (the last occurrence wins, as protobuf
// decoders do) and skips fields of other numbers; both fields are required.
Result<KeyMessage> ParseKeyMessage(ByteSpan in) {
  std::optional<uint64_t> type;
  std::optional<ByteSpan> data;
  size_t pos = 0;
  while (pos < in.size()) {
    EMB_TRY(tag, ReadProtoVarint(in, pos));
    // The low three bits are the wire type and the rest is the field number: 0x12 gives field 2,
    // wire type 2.
    uint64_t field = tag >> 3;
    unsigned wire = static_cast<unsigned>(tag & 7);
    if (field == 0) return Invalid("protobuf field number 0");
    // A known field with the wrong wire type is an error, not something to skip. This also means
    // the fixed-width cases below only ever see other fields.
    if ((field == 1 && wire != 0) || (field == 2 && wire != 2)) {
      return Invalid("protobuf field " + std::to_string(field) + " has wire type " + std::to_string(wire));
    }
    switch (wire) {
      case 0: {
        EMB_TRY(v, ReadProtoVarint(in, pos));
        if (field == 1) type = v;
        break;
      }
      case 2: {
        EMB_TRY(len, ReadProtoVarint(in, pos));
        // Compares with the bytes left instead of computing pos + len, which could wrap round for
        // a huge len.
        if (len > in.size() - pos) return Invalid("truncated protobuf field " + std::to_string(field));
        // A length of 0 still counts as present; the key parsers then refuse the empty data.
        if (field == 2) data = in.subspan(pos, len);
        pos += len;
        break;
      }
      case 1:
      case 5: {
        // Wire type 1 is a 64-bit value and 5 a 32-bit one; both are skipped unread.
        size_t width = wire == 1 ? 8 : 4;
        if (width > in.size() - pos) return Invalid("truncated protobuf field " + std::to_string(field));
        pos += width;
        break;
      }
      default:
        // Wire types 3 and 4 (groups), 6 and 7 end here, since there is no length by which to step
        // over them.
        return Invalid("unsupported protobuf wire type " + std::to_string(wire));
    }
  }
  if (!type) return Invalid("missing key type");
  if (!data) return Invalid("missing key data");
  // Tested on the full 64-bit value before the cast. Narrowed to 32 bits first, 4294967297 would
  // turn into 1 and pass for a valid type.
  if (*type > 3) return Invalid("unknown key type " + std::to_string(*type));
  return KeyMessage{static_cast<KeyType>(*type), *data};
}

}  // namespace

std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kRSA:
      return "RSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kSecp256k1:
      return "Secp256k1";
    case KeyType::kECDSA:
      return "ECDSA";
  }
  return "unknown";
}

// ---- PublicKey ----

Result<PublicKey> PublicKey::FromRaw(KeyType type, ByteSpan data) {
  EMB_TRY(parsed, ParsePublic(type, data));
  PublicKey key;
  key.type_ = type;
  // Stores the parser's canonical bytes, not data, so Marshal may return something other than what
  // was read.
  key.raw_ = std::move(parsed.raw);
  key.impl_ = std::make_shared<KeyImpl>(parsed.pkey.release());
  return key;
}

Bytes PublicKey::Marshal() const { return MarshalKey(type_, raw_); }

bool PublicKey::Verify(ByteSpan data, ByteSpan signature) const {
  // A key object without a key verifies nothing.
  if (!impl_) return false;
  if (type_ == KeyType::kEd25519 && signature.size() != kEd25519SigSize) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  // Signatures are made over SHA-256 of the data, except Ed25519, which gets a null digest because
  // it does its own hashing. RSA uses OpenSSL's default PKCS#1 v1.5 padding. For secp256k1 either
  // S value is accepted here; only Sign insists on the low one.
  bool ok = ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, SignatureDigest(type_), nullptr, impl_->pkey) == 1 &&
            EVP_DigestVerify(ctx.get(), DataOrEmpty(signature), signature.size(), DataOrEmpty(data),
                             data.size()) == 1;
  // Even an ordinary mismatch can leave entries on the error queue, so it is cleared whatever the
  // outcome. The caller sees false both for a bad signature and for an OpenSSL failure.
  ERR_clear_error();
  return ok;
}

// ---- PrivateKey ----

Result<PrivateKey> PrivateKey::FromRaw(KeyType type, ByteSpan data) {
  EMB_TRY(parsed, ParsePrivate(type, data));
  // Going through the public parser gives pub_ the same checks and bytes as a public key read on
  // its own, so the two marshal alike.
  EMB_TRY(pub, PublicKey::FromRaw(type, parsed.pub_raw));
  PrivateKey key;
  key.type_ = type;
  key.raw_ = std::move(parsed.raw);
  key.pub_ = std::move(pub);
  key.impl_ = std::make_shared<KeyImpl>(parsed.pkey.release());
  return key;
}

Result<PrivateKey> PrivateKey::Ed25519FromSeed(ByteSpan seed) {
  if (seed.size() != kEd25519KeySize) {
    return Invalid("ed25519 seed must be 32 bytes, got " + std::to_string(seed.size()));
  }
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  // Laid out as seed then public key, the 64-byte form Ed25519Private reads. The size check above
  // ensures that the seed fills exactly the first half.
  uint8_t raw[2 * kEd25519KeySize];
  std::copy(seed.begin(), seed.end(), raw);
  size_t len = kEd25519KeySize;
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), raw + kEd25519KeySize, &len) != 1) {
    OPENSSL_cleanse(raw, sizeof raw);
    return Invalid("cannot derive ed25519 key");
  }
  // Parsing copies what it needs, so the stack copy can be wiped straight afterwards, whether or
  // not it succeeded.
  auto key = FromRaw(KeyType::kEd25519, ByteSpan(raw, sizeof raw));
  OPENSSL_cleanse(raw, sizeof raw);
  return key;
}

Result<PrivateKey> PrivateKey::GenerateEd25519() {
  uint8_t seed[kEd25519KeySize];
  EMB_CHECK(RandomBytes(seed));
  auto key = Ed25519FromSeed(seed);
  // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of scope may be
  // optimised away.
  OPENSSL_cleanse(seed, sizeof seed);
  return key;
}

Result<PrivateKey> PrivateKey::Generate(KeyType type, int rsa_bits) {
  switch (type) {
    case KeyType::kEd25519:
      return GenerateEd25519();
    case KeyType::kSecp256k1: {
      // A random 32-byte string is a valid scalar except with probability
      // about 2^-128; draw again in that case.
      for (int attempt = 0; attempt < 8; ++attempt) {
        uint8_t d[kSecp256k1ScalarSize];
        EMB_CHECK(RandomBytes(d));
        auto key = FromRaw(type, d);
        // Wiped before the result is tested, so a rejected draw is cleared as well as an accepted
        // one.
        OPENSSL_cleanse(d, sizeof d);
        if (key) return key;
      }
      return Invalid("cannot generate secp256k1 key");
    }
    case KeyType::kRSA: {
      // rsa_bits matters only in this case; the other key types ignore it.
      if (rsa_bits < kMinRsaBits || rsa_bits > kMaxRsaBits) {
        return Invalid("rsa key size must be between " + std::to_string(kMinRsaBits) + " and " +
                       std::to_string(kMaxRsaBits) + " bits");
      }
      Pkey k(EVP_RSA_gen(static_cast<unsigned>(rsa_bits)));
      if (!k) return Invalid("cannot generate RSA key");
      EMB_TRY(der, PrivateDer(k.get()));
      // Goes out through DER and back in, so the new key passes DerPrivate's size and signature
      // checks and gets its canonical bytes there. The DER holds the private key and is wiped
      // next.
      auto key = FromRaw(type, der);
      OPENSSL_cleanse(der.data(), der.size());
      return key;
    }
    case KeyType::kECDSA: {
      // New ECDSA keys are always on P-256, although keys on the other curves CheckEcdsaCurve
      // lists can be read.
      Pkey k(EVP_EC_gen(SN_X9_62_prime256v1));
      if (!k) return Invalid("cannot generate ECDSA key");
      EMB_TRY(der, PrivateDer(k.get()));
      auto key = FromRaw(type, der);
      OPENSSL_cleanse(der.data(), der.size());
      return key;
    }
  }
  return Invalid("unknown key type " + std::to_string(static_cast<int>(type)));
}

Bytes PrivateKey::Marshal() const { return MarshalKey(type_, raw_); }

Result<Bytes> PrivateKey::Sign(ByteSpan data) const {
  // Uses Fail directly, since no OpenSSL call has been made and there is no error queue to clear.
  if (!impl_) return Fail("sign: no private key", ErrorKind::kInvalid);
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // Signing takes two calls: this one, with a null signature, asks for the largest size, and the
  // next one signs. Ed25519 works only with this one-shot call, not with piecewise updates.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, SignatureDigest(type_), nullptr, impl_->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, DataOrEmpty(data), data.size()) != 1) {
    return Invalid("sign: " + std::string(KeyTypeName(type_)) + " signing failed");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, DataOrEmpty(data), data.size()) != 1) {
    return Invalid("sign: " + std::string(KeyTypeName(type_)) + " signing failed");
  }
  // Cuts the buffer to the size really written; DER-encoded ECDSA signatures vary in length and
  // are often shorter than the maximum.
  sig.resize(len);
  if (type_ == KeyType::kSecp256k1) return LowS(std::move(sig));
  return sig;
}

// ---- serialisation ----

Result<PrivateKey> UnmarshalPrivateKey(ByteSpan data) {
  auto msg = ParseKeyMessage(data);
  if (!msg) return Fail(msg.error().Wrap("unmarshal private key"));
  // msg->data points into data, which is still alive here; the key keeps copies of its own, so the
  // caller may drop data after the return.
  auto key = PrivateKey::FromRaw(msg->type, msg->data);
  if (!key) return Fail(key.error().Wrap("unmarshal private key"));
  return key;
}

Result<PublicKey> UnmarshalPublicKey(ByteSpan data) {
  auto msg = ParseKeyMessage(data);
  if (!msg) return Fail(msg.error().Wrap("unmarshal public key"));
  auto key = PublicKey::FromRaw(msg->type, msg->data);
  if (!key) return Fail(key.error().Wrap("unmarshal public key"));
  return key;
}

// ---- primitives ----

Bytes Sha256(ByteSpan data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(DataOrEmpty(data), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Result<void> RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so longer requests go in pieces: 3221225472 bytes become
    // 2147483647 and then 1073741825. An empty span succeeds without drawing anything.
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      ERR_clear_error();
      // Keeps the default error kind instead of kInvalid, as the input is not at fault. Earlier
      // pieces may already be filled, so out must not be used after a failure.
      return Fail("crypto: the random source failed");
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace emberlane::p2p::crypto
