/*
 * Makes and checks self-signed X.509 certificates that bind a TLS key to a libp2p identity key.
 * Generation creates a TLS key, has the identity key sign its SubjectPublicKeyInfo, and stores the
 * identity public key and that signature in an extension. Verification reverses this: a small DER
 * reader cuts out the bytes as received, GnuTLS checks the self-signature and validity period, and
 * the extension's signature is then checked against the received key bytes. The DER helpers pass
 * spans into the caller's buffer, which must outlive them. No state is kept between calls.
 */
#include "p2p/tls/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

namespace emberlane::p2p::tls {
namespace {

// Owns one GnuTLS object and frees it once, hence no copying. A handle that was never initialised
// stays null and is skipped by the destructor, so functions can return early at any point. Call
// init once per object: a second call would overwrite the pointer and leak the first object.
template <class T, auto Init, auto Deinit>
class Handle {
 public:
  Handle() = default;
  ~Handle() {
    if (h_ != nullptr) Deinit(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int init() { return Init(&h_); }
  T get() const { return h_; }

 private:
  T h_ = nullptr;
};
using Crt = Handle<gnutls_x509_crt_t, gnutls_x509_crt_init, gnutls_x509_crt_deinit>;
using X509Key = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_init, gnutls_x509_privkey_deinit>;
using PrivKey = Handle<gnutls_privkey_t, gnutls_privkey_init, gnutls_privkey_deinit>;
using PubKey = Handle<gnutls_pubkey_t, gnutls_pubkey_init, gnutls_pubkey_deinit>;

// Memory that GnuTLS allocated for an output datum.
class OwnedDatum {
 public:
  OwnedDatum() = default;
  // gnutls_free accepts null, so a datum that was never filled needs no check.
  ~OwnedDatum() { gnutls_free(d_.data); }
  OwnedDatum(const OwnedDatum&) = delete;
  OwnedDatum& operator=(const OwnedDatum&) = delete;
  gnutls_datum_t* out() { return &d_; }
  Bytes bytes() const { return Bytes(d_.data, d_.data + d_.size); }

 private:
  gnutls_datum_t d_{nullptr, 0};
};

// Borrows the bytes without copying, so the span's memory must stay alive while the datum is in
// use.
gnutls_datum_t Datum(ByteSpan b) {
  // GnuTLS takes non-const pointers for inputs it only reads.
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

tl::unexpected<Error> Invalid(std::string_view what) {
  return Fail(std::string("tls certificate: ").append(what), ErrorKind::kInvalid);
}
tl::unexpected<Error> GnutlsFail(std::string_view what, int rc) {
  return Fail(std::string("tls certificate: ").append(what).append(": ").append(gnutls_strerror(rc)));
}

// ---- DER, as much as a certificate's outer layers and SignedKey need ----

constexpr const char* kSerialNumberOid = "2.5.4.5";  // X.520 serialNumber

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagVersion = 0xa0;          // [0] EXPLICIT in TBSCertificate
constexpr uint8_t kTagIssuerUniqueId = 0x81;   // [1] IMPLICIT
constexpr uint8_t kTagSubjectUniqueId = 0x82;  // [2] IMPLICIT

struct Tlv {
  uint8_t tag;
  ByteSpan whole;    // header and content
  ByteSpan content;
};

// Reads one DER element from the front of `in` and advances past it. Only
// low tag numbers and definite, minimally encoded lengths are DER.
std::optional<Tlv> ReadTlv(ByteSpan& in) {
  if (in.size() < 2) return std::nullopt;
  const uint8_t tag = in[0];
  // Five set low bits announce a tag number that continues in further bytes.
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  size_t len = in[1];
  size_t header = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    // n counts the length bytes: 0 would be the indefinite form, more than 4 is refused, and a
    // leading zero byte is not minimal. For 30 82 01 0a, n is 2, len becomes 0x010a = 266 and
    // header becomes 4.
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    // Lengths below 128 must use the one-byte form, so 81 05 is refused although it decodes to 5.
    if (len < 0x80) return std::nullopt;
    header += n;
  }
  // The header is known to fit by now, so this subtraction cannot wrap, whereas the input may
  // still be shorter than the length it claims.
  if (in.size() - header < len) return std::nullopt;
  Tlv t{tag, in.subspan(0, header + len), in.subspan(header, len)};
  in = in.subspan(header + len);
  return t;
}

// A tag mismatch still consumes the element, so after nullopt a caller has to give up rather than
// try another tag on the same span.
std::optional<Tlv> Expect(ByteSpan& in, uint8_t tag) {
  auto t = ReadTlv(in);
  if (!t || t->tag != tag) return std::nullopt;
  return t;
}

void AppendTlv(Bytes& out, uint8_t tag, ByteSpan content) {
  out.push_back(tag);
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    // Counts the bytes n needs, then writes them high byte first: 300 = 0x012c needs two and gives
    // 82 01 2c. This is the minimal form that ReadTlv insists on.
    int bytes = 0;
    for (size_t v = n; v != 0; v >>= 8) ++bytes;
    out.push_back(static_cast<uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  out.insert(out.end(), content.begin(), content.end());
}

// The pieces of a certificate that GnuTLS does not hand out as they were
// received: the signed part, the signature, and the SubjectPublicKeyInfo
// exactly as encoded (the identity key signed these bytes, not a re-encoding).
struct RawCert {
  ByteSpan tbs;
  ByteSpan signature;
  ByteSpan spki;
};

// Each Expect runs only if the one before it succeeded, so testing the last optional in a chain
// covers all of its steps. The returned spans point into der.
Result<RawCert> SplitCertificate(ByteSpan der) {
  ByteSpan in = der;
  auto cert = Expect(in, kTagSequence);
  if (!cert || !in.empty()) return Invalid("not a DER certificate");
  ByteSpan body = cert->content;
  auto tbs = Expect(body, kTagSequence);
  auto alg = tbs ? Expect(body, kTagSequence) : std::nullopt;
  auto sig = alg ? Expect(body, kTagBitString) : std::nullopt;
  // The first content byte of a BIT STRING counts its unused bits. A signature is whole bytes, so
  // it must be 0, and it is cut off in the returned span.
  if (!sig || !body.empty() || sig->content.empty() || sig->content[0] != 0) {
    return Invalid("not a DER certificate");
  }
  ByteSpan t = tbs->content;
  // The version field is optional in DER, so it is peeked at and consumed only when present;
  // otherwise the serial comes first.
  if (!t.empty() && t[0] == kTagVersion && !ReadTlv(t)) return Invalid("malformed certificate body");
  auto serial = Expect(t, kTagInteger);
  auto inner_alg = serial ? Expect(t, kTagSequence) : std::nullopt;
  auto issuer = inner_alg ? Expect(t, kTagSequence) : std::nullopt;
  auto validity = issuer ? Expect(t, kTagSequence) : std::nullopt;
  auto subject = validity ? Expect(t, kTagSequence) : std::nullopt;
  auto spki = subject ? Expect(t, kTagSequence) : std::nullopt;
  if (!spki) return Invalid("malformed certificate body");
  // The outer algorithm field lies outside the signed bytes, so it has to equal the signed inner
  // copy byte for byte.
  if (!std::equal(alg->whole.begin(), alg->whole.end(), inner_alg->whole.begin(), inner_alg->whole.end())) {
    return Invalid("signature algorithm differs from the signed one");
  }
  // What may follow the key is unique identifiers and extensions. Here they only have to be well
  // formed; VerifyCertificateChain goes through the extensions with GnuTLS.
  while (!t.empty()) {
    auto rest = ReadTlv(t);
    if (!rest) return Invalid("malformed certificate body");
    if (rest->tag == kTagIssuerUniqueId || rest->tag == kTagSubjectUniqueId) {
      return Invalid("carries a deprecated unique identifier");
    }
  }
  return RawCert{tbs->whole, sig->content.subspan(1), spki->whole};
}

// Critical extensions we may meet on a self-signed certificate and whose
// presence changes nothing for us: key usage, basic constraints, extended key
// usage.
bool KnownCriticalExtension(std::string_view oid) {
  return oid == "2.5.29.15" || oid == "2.5.29.19" || oid == "2.5.29.37";
}

// The message the identity key signs. GenerateCertificate and ReadSignedKey both build it here, so
// a change affects both sides and breaks compatibility with other libp2p peers. The prefix keeps
// this signature from being taken for one made for another purpose.
Bytes SignedMessage(ByteSpan spki) {
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.begin(), spki.end());
  return msg;
}

// The identity key carried in the extension, once its signature over the
// certificate's key checks out.
Result<crypto::PublicKey> ReadSignedKey(ByteSpan ext, ByteSpan spki) {
  ByteSpan in = ext;
  auto seq = Expect(in, kTagSequence);
  if (!seq || !in.empty()) return Invalid("public-key extension is not a DER SignedKey");
  ByteSpan body = seq->content;
  auto key = Expect(body, kTagOctetString);
  auto sig = key ? Expect(body, kTagOctetString) : std::nullopt;
  if (!sig || !body.empty()) return Invalid("public-key extension is not a DER SignedKey");
  auto pub = crypto::UnmarshalPublicKey(key->content);
  if (!pub) return Fail(pub.error().Wrap("tls certificate: public-key extension"));
  // The message covers this certificate's own key, so an extension copied from a certificate with
  // a different key fails here.
  if (!pub->Verify(SignedMessage(spki), sig->content)) {
    return Invalid("the identity key's signature over the certificate key is not valid");
  }
  return *pub;
}

}  // namespace

Result<Certificate> GenerateCertificate(const crypto::PrivateKey& identity,
                                        std::chrono::system_clock::time_point now) {
  if (!identity.valid()) return Fail("tls certificate: no identity key", ErrorKind::kInvalid);
  X509Key key;
  Crt crt;
  PrivKey priv;
  PubKey pub;
  // Each step runs only while rc is non-negative, so a single check after the chain reports the
  // first failure. The later chains work the same way.
  int rc = key.init();
  if (rc >= 0) rc = crt.init();
  if (rc >= 0) rc = priv.init();
  if (rc >= 0) rc = pub.init();
  if (rc < 0) return GnutlsFail("init", rc);

  rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return GnutlsFail("generate key", rc);
  rc = gnutls_privkey_import_x509(priv.get(), key.get(), 0);
  if (rc >= 0) rc = gnutls_pubkey_import_privkey(pub.get(), priv.get(), 0, 0);
  OwnedDatum spki;
  if (rc >= 0) rc = gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, spki.out());
  if (rc < 0) return GnutlsFail("export public key", rc);

  // These bytes must match the SubjectPublicKeyInfo inside the finished certificate exactly,
  // because the verifying side checks the signature against the key as encoded there.
  auto sig = identity.Sign(SignedMessage(spki.bytes()));
  if (!sig) return Fail(sig.error().Wrap("tls certificate: sign"));
  Bytes signed_key_body;
  AppendTlv(signed_key_body, kTagOctetString, identity.GetPublic().Marshal());
  AppendTlv(signed_key_body, kTagOctetString, *sig);
  Bytes signed_key;
  AppendTlv(signed_key, kTagSequence, signed_key_body);

  // A random positive serial, and the same random value as the subject's
  // serialNumber so that no two of our certificates share a name.
  std::array<uint8_t, 8> serial{};
  rc = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  if (rc < 0) return GnutlsFail("random serial", rc);
  // Clearing the top bit keeps the DER INTEGER positive, and setting the next one keeps it
  // non-zero and a full eight bytes long: a first byte of 0xff becomes 0x7f, and 0x00 becomes
  // 0x40.
  serial[0] = (serial[0] & 0x7f) | 0x40;
  const std::string name = HexEncode(serial);

  const auto t = std::chrono::system_clock::to_time_t(now);
  constexpr time_t kHour = 3600;
  constexpr time_t kHundredYears = time_t{100} * 365 * 24 * kHour;
  rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  if (rc >= 0) {
    rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), kSerialNumberOid, 0, name.data(),
                                       static_cast<unsigned>(name.size()));
  }
  // Starting an hour back lets peers whose clocks run somewhat behind ours accept the certificate.
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), t - kHour);
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), t + kHundredYears);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rc >= 0) {
    const gnutls_datum_t ext = Datum(signed_key);
    // The final 0 marks the extension as non-critical.
    rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), std::string(kExtensionOid).c_str(),
                                              ext.data, ext.size, 0);
  }
  // Signing has to come last, since the signature covers every field set above. Passing crt as its
  // own issuer makes the issuer name equal the subject, as check_issuer requires on the other
  // side.
  if (rc >= 0) rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0);
  if (rc < 0) return GnutlsFail("build certificate", rc);

  OwnedDatum cert_der;
  OwnedDatum key_der;
  rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, cert_der.out());
  if (rc >= 0) {
    // With no password and the plain flag, the result is an unencrypted private key.
    rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr,
                                           GNUTLS_PKCS_PLAIN, key_der.out());
  }
  if (rc < 0) return GnutlsFail("export certificate", rc);
  return Certificate{cert_der.bytes(), key_der.bytes()};
}

// Success tells who the peer is, not that it is the peer that was wanted: the caller has to
// compare the returned key with the expected peer ID.
Result<crypto::PublicKey> VerifyCertificateChain(std::span<const Bytes> chain_der,
                                                 std::chrono::system_clock::time_point now) {
  if (chain_der.empty()) return Invalid("the peer sent no certificate");
  if (chain_der.size() != 1) {
    return Invalid("the peer sent " + std::to_string(chain_der.size()) +
                   " certificates, want exactly one");
  }
  const Bytes& der = chain_der[0];
  auto raw = SplitCertificate(der);
  if (!raw) return Fail(raw.error());

  Crt crt;
  int rc = crt.init();
  if (rc < 0) return GnutlsFail("init", rc);
  const gnutls_datum_t der_datum = Datum(der);
  rc = gnutls_x509_crt_import(crt.get(), &der_datum, GNUTLS_X509_FMT_DER);
  if (rc < 0) return Invalid(std::string("cannot parse: ") + gnutls_strerror(rc));

  // Self-signed: issued by its own subject and signed by its own key.
  if (gnutls_x509_crt_check_issuer(crt.get(), crt.get()) == 0) {
    return Invalid("not self-signed (issuer differs from subject)");
  }
  const int sign_algo = gnutls_x509_crt_get_signature_algorithm(crt.get());
  if (sign_algo < 0 || sign_algo == GNUTLS_SIGN_UNKNOWN) {
    return Invalid("unsupported signature algorithm");
  }
  PubKey pub;
  rc = pub.init();
  if (rc >= 0) rc = gnutls_pubkey_import_x509(pub.get(), crt.get(), 0);
  if (rc < 0) return Invalid(std::string("unsupported certificate key: ") + gnutls_strerror(rc));
  const gnutls_datum_t tbs = Datum(raw->tbs);
  const gnutls_datum_t signature = Datum(raw->signature);
  // Checks the signature over the received bytes, using the certificate's own key, so a change to
  // any signed field is caught before the extensions are read.
  rc = gnutls_pubkey_verify_data2(pub.get(), static_cast<gnutls_sign_algorithm_t>(sign_algo), 0,
                                  &tbs, &signature);
  if (rc < 0) return Invalid("the self-signature is not valid");

  const time_t t = std::chrono::system_clock::to_time_t(now);
  const time_t not_before = gnutls_x509_crt_get_activation_time(crt.get());
  const time_t not_after = gnutls_x509_crt_get_expiration_time(crt.get());
  // The getters return -1 on error. Without this test, a not_before of -1 would pass the
  // comparison below for any present-day time.
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1)) {
    return Invalid("unreadable validity period");
  }
  if (t < not_before) return Invalid("not valid yet");
  // Both bounds are inclusive: a certificate is still accepted in the exact second of not_after.
  if (t > not_after) return Invalid("expired");

  std::optional<crypto::PublicKey> identity;
  for (unsigned idx = 0;; ++idx) {
    std::array<char, 128> oid{};
    // GnuTLS reads this as the buffer's capacity and overwrites it with the OID's length, so it is
    // set afresh in each round. An OID too long for the buffer makes the call fail, and the
    // certificate is refused.
    size_t oid_size = oid.size();
    unsigned critical = 0;
    rc = gnutls_x509_crt_get_extension_info(crt.get(), idx, oid.data(), &oid_size, &critical);
    // The normal way out of the loop: idx has passed the last extension.
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return Invalid(std::string("unreadable extension: ") + gnutls_strerror(rc));
    const std::string_view name(oid.data());
    if (name == kExtensionOid) {
      // With two of them it would be unclear which identity counts, so the certificate is refused
      // even if both are valid.
      if (identity) return Invalid("more than one public-key extension");
      gnutls_datum_t value{nullptr, 0};
      rc = gnutls_x509_crt_get_extension_data2(crt.get(), idx, &value);
      if (rc < 0) return Invalid(std::string("unreadable extension: ") + gnutls_strerror(rc));
      // Takes over the buffer GnuTLS allocated, so it is freed on the error return below as well;
      // value still points to it and stays usable until the end of this block.
      OwnedDatum owned;
      *owned.out() = value;
      auto key = ReadSignedKey(ByteSpan(value.data, value.size), raw->spki);
      if (!key) return Fail(key.error());
      identity = std::move(*key);
    } else if (critical != 0 && !KnownCriticalExtension(name)) {
      // X.509 requires refusing a critical extension one does not understand, while unknown
      // non-critical ones are skipped. The public-key extension is matched first and so accepted
      // with either marking.
      return Invalid("unknown critical extension " + std::string(name));
    }
  }
  if (!identity) return Invalid("no public-key extension");
  return *identity;
}

}  // namespace emberlane::p2p::tls
