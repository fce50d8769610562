/*
 * Checks that certificates tying a TLS key to a libp2p identity are accepted or refused for the
 * right reason. Input comes from three sources: fixed hex vectors, GenerateCertificate, and a
 * small builder that uses GnuTLS directly so that one property at a time can be wrong. Each
 * certificate ends up in VerifyCertificateChain, which yields the identity's public key or an
 * error of kind kInvalid whose text must contain an expected phrase. Validity is judged at kNow or
 * an offset from it, so the machine's clock does not matter. The tests share only constants and
 * helpers and can run in any order.
 */
#include "p2p/tls/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "p2p/crypto/peer_id.h"

namespace emberlane::p2p::tls {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

// 2026-01-01T00:00:00Z: every certificate here is checked at a fixed instant.
const system_clock::time_point kNow = system_clock::from_time_t(1767225600);

// Bad hex is recorded as a failure but does not stop the test: the caller gets empty bytes and
// carries on.
Bytes Hex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

// The certificates that every libp2p implementation is expected to read
// (valid from 1975 to 4096), with the peer IDs they authenticate.
struct Vector {
  const char* name;
  // The DER encoding in hex, decoded by Hex just before the check.
  const char* cert;
  const char* peer_id;  // empty: the certificate must be refused
  const char* error;    // part of the error when refused
};

// A row fills either peer_id or error and leaves the other empty; the Vectors test picks its
// branch by peer_id alone.
const Vector kVectors[] = {
    {"ed25519",
     "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e"
     "696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3020"
     "31123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648"
     "ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504"
     "c174144fa4b14b66a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220"
     "a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b66"
     "51e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a"
     "06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e70220"
     "3625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77",
     "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv", ""},
    {"ecdsa",
     "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e"
     "696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3020"
     "31123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648"
     "ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504"
     "c174144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa"
     "045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093"
     "a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730"
     "450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c9386a022100aa59d704a931b5f72fb9222c"
     "b6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220799395b0b6c1e940a7e448"
     "4705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5d1f3435bcf37"
     "5cb0e5088a",
     "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE", ""},
    {"secp256k1",
     "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e"
     "696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3020"
     "31123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648"
     "ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504"
     "c174144fa4b14b66a651691606d8173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f042508"
     "0212210206dc6968726765b820f050263ececf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f0d"
     "08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de06"
     "66d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b8b"
     "27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0",
     "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs", ""},
    // The extension claims an ECDSA identity whose key did not sign this
    // certificate's key.
    {"mismatched identity",
     "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e"
     "696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a3020"
     "31123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648"
     "ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504"
     "c174144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa"
     "045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093"
     "a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730"
     "45022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba24e"
     "e0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717358f85"
     "0355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34a3"
     "fd56eef0d0df",
     "", "signature over the certificate key is not valid"},
};

// Goes from certificate to public key to peer ID text, so an accepted row checks the key
// extraction and the ID derivation together. An ASSERT that fails leaves the whole test, and the
// rows after it are then not run.
TEST(TlsCertificate, Vectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    // The verifier takes a chain, so the single certificate is passed as an array of one.
    const Bytes chain[] = {Hex(v.cert)};
    auto key = VerifyCertificateChain(chain, kNow);
    if (*v.peer_id == '\0') {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().is(ErrorKind::kInvalid));
      // A substring is enough, so the message may carry more detail around the expected phrase.
      EXPECT_NE(key.error().message().find(v.error), std::string::npos) << key.error().message();
      continue;
    }
    // Must stay an ASSERT: the next step dereferences key, which holds no value on failure.
    ASSERT_TRUE(key) << key.error().message();
    auto id = PeerId::FromPublicKey(*key);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->ToString(), v.peer_id);
  }
}

// Our certificate for every identity key type: the verifier yields the very
// key that made it, the private key that comes with it is the certificate's,
// and it is valid from an hour before now on.
TEST(TlsCertificate, RoundTripPerKeyType) {
  const struct {
    const char* name;
    crypto::KeyType type;
  } kTypes[] = {
      {"ed25519", crypto::KeyType::kEd25519},
      {"secp256k1", crypto::KeyType::kSecp256k1},
      {"ecdsa", crypto::KeyType::kECDSA},
      {"rsa", crypto::KeyType::kRSA},
  };
  for (const auto& c : kTypes) {
    SCOPED_TRACE(c.name);
    auto identity = crypto::PrivateKey::Generate(c.type);
    ASSERT_TRUE(identity) << identity.error().message();
    auto cert = GenerateCertificate(*identity, kNow);
    ASSERT_TRUE(cert) << cert.error().message();

    const Bytes chain[] = {cert->cert_der};
    // The first instant is the very start of the validity, which must already count as valid. The
    // last is 99 years of 365 days, 867240 hours, after kNow.
    for (auto at : {kNow - hours(1), kNow, kNow + hours(24 * 365 * 99)}) {
      auto key = VerifyCertificateChain(chain, at);
      ASSERT_TRUE(key) << key.error().message();
      // Compares whole public keys, so a verifier that returned the certificate's own P-256 key
      // instead of the identity's would fail here.
      EXPECT_EQ(*key, identity->GetPublic());
    }
    // Together with the accepted instant at one hour before, this pins the start of validity to
    // somewhere after kNow minus two hours and no later than kNow minus one.
    EXPECT_FALSE(VerifyCertificateChain(chain, kNow - hours(2)));

    // The private key is a PKCS#8 P-256 key matching the certificate.
    gnutls_x509_privkey_t priv;
    ASSERT_EQ(gnutls_x509_privkey_init(&priv), 0);
    // The datum only points into key_der and copies nothing, so cert must outlive the import.
    gnutls_datum_t kd{cert->key_der.data(), static_cast<unsigned>(cert->key_der.size())};
    // GNUTLS_PKCS_PLAIN with a null password means that the key is expected unencrypted.
    ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(priv, &kd, GNUTLS_X509_FMT_DER, nullptr,
                                               GNUTLS_PKCS_PLAIN),
              0);
    EXPECT_EQ(gnutls_x509_privkey_get_pk_algorithm(priv), GNUTLS_PK_ECDSA);
    gnutls_x509_crt_t crt;
    ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
    gnutls_datum_t cd{cert->cert_der.data(), static_cast<unsigned>(cert->cert_der.size())};
    ASSERT_EQ(gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER), 0);
    // The sizes go in as buffer capacity and come back as the length written, which is why the
    // comparison below uses na and nb and not the full 64 bytes.
    std::vector<unsigned char> a(64), b(64);
    size_t na = a.size(), nb = b.size();
    // A key ID is a hash over the public key, so equal IDs from the private key and from the
    // certificate show that the two belong together.
    ASSERT_EQ(gnutls_x509_privkey_get_key_id(priv, 0, a.data(), &na), 0);
    ASSERT_EQ(gnutls_x509_crt_get_key_id(crt, 0, b.data(), &nb), 0);
    EXPECT_EQ(Bytes(a.data(), a.data() + na), Bytes(b.data(), b.data() + nb));
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(priv);
  }
}

// Identity and time are the same in both calls, so a difference can only come from what is
// generated anew. The key_der comparison is the one that proves a fresh key: the certificates
// could differ through their signature alone.
TEST(TlsCertificate, FreshKeyEachTime) {
  auto identity = crypto::PrivateKey::GenerateEd25519();
  ASSERT_TRUE(identity);
  auto a = GenerateCertificate(*identity, kNow);
  auto b = GenerateCertificate(*identity, kNow);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_der, b->key_der);
  EXPECT_NE(a->cert_der, b->cert_der);
}

// ---- certificates built by hand, each with one thing wrong ----

void AppendTlv(Bytes& out, uint8_t tag, ByteSpan content) {
  out.push_back(tag);
  // DER short form: a length below 128 is its own single byte. An Ed25519 identity needs only this
  // form here, as its largest content is 104 bytes.
  if (content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    // Long form: 0x82 says that two length bytes follow, high byte first, so 300 bytes of content
    // are announced as 82 01 2c. Content must not exceed 65535 bytes, since higher length bits
    // would be dropped.
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
}

// An additional X.509 extension for Build to insert; value goes in as given, without any check of
// its encoding.
struct Extension {
  std::string oid;
  Bytes value;
  bool critical;
};

// The defaults describe a certificate that the verifier accepts, so a test case changes only the
// field it is about and a refusal can be put down to that change.
struct Spec {
  std::optional<bool> libp2p_ext = false;  // nullopt: leave it out; else: its critical flag
  // Has no effect when ext_value is set or the extension is left out, because nothing is signed
  // then.
  bool wrong_signer = false;               // the extension is signed by another identity
  std::optional<Bytes> ext_value;          // replaces the extension's SignedKey
  std::vector<Extension> extra;
  // In seconds, like not_after; negative values lie before kNow. The pair -7200 and -60 gives a
  // window that closed one minute earlier.
  time_t not_before = 0;        // relative to kNow
  time_t not_after = 3600;
  bool foreign_issuer = false;  // signed by another key under another name
};

// A certificate as Spec describes, for `identity`.
Bytes Build(const crypto::PrivateKey& identity, const Spec& spec) {
  // EXPECT is used throughout because ASSERT needs a function returning void. The issuer pair is
  // set up on each call, even if only foreign_issuer uses it, so that the cleanup at the end needs
  // no conditions.
  gnutls_x509_privkey_t key, issuer_key;
  gnutls_x509_crt_t crt, issuer;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(gnutls_x509_privkey_init(&issuer_key), 0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  EXPECT_EQ(gnutls_x509_crt_init(&issuer), 0);
  // Packs the curve into the bits argument of the key generator, which selects exactly P-256
  // rather than a curve of some suitable size.
  const unsigned p256 = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, p256, 0), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate(issuer_key, GNUTLS_PK_ECDSA, p256, 0), 0);

  const time_t now = system_clock::to_time_t(kNow);
  const uint8_t serial[] = {0x01, 0x02};
  // Extensions exist only in version 3 certificates.
  EXPECT_EQ(gnutls_x509_crt_set_version(crt, 3), 0);
  EXPECT_EQ(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), 0);
  // The subject name is a lone serialNumber attribute with the value "1". The foreign issuer uses
  // "2", so the issuer and subject names differ in that case.
  EXPECT_EQ(gnutls_x509_crt_set_dn_by_oid(crt, "2.5.4.5", 0, "1", 1), 0);
  EXPECT_EQ(gnutls_x509_crt_set_activation_time(crt, now + spec.not_before), 0);
  EXPECT_EQ(gnutls_x509_crt_set_expiration_time(crt, now + spec.not_after), 0);
  EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);

  // Tests whether the optional holds a value, not the flag inside: the default false still adds
  // the extension, marked non-critical.
  if (spec.libp2p_ext) {
    Bytes value;
    if (spec.ext_value) {
      value = *spec.ext_value;
    } else {
      // SubjectPublicKeyInfo of the certificate's key, as the identity signs it.
      gnutls_pubkey_t pub;
      gnutls_privkey_t priv;
      EXPECT_EQ(gnutls_privkey_init(&priv), 0);
      EXPECT_EQ(gnutls_pubkey_init(&pub), 0);
      // With flags 0 priv refers to key instead of copying it, so priv has to be released before
      // key is.
      EXPECT_EQ(gnutls_privkey_import_x509(priv, key, 0), 0);
      EXPECT_EQ(gnutls_pubkey_import_privkey(pub, priv, 0, 0), 0);
      gnutls_datum_t spki{};
      EXPECT_EQ(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki), 0);
      // The signed message is the fixed prefix followed by the DER public key. The verifier has to
      // arrive at the same bytes, so neither the order nor the prefix can change on one side only.
      Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
      msg.insert(msg.end(), spki.data, spki.data + spki.size);
      // The export allocated this buffer; it can go once its bytes are in msg.
      gnutls_free(spki.data);
      gnutls_pubkey_deinit(pub);
      gnutls_privkey_deinit(priv);
      auto other = crypto::PrivateKey::GenerateEd25519();
      // Only the signature changes hands. The body below still names identity's public key, so
      // with wrong_signer the extension parses well and fails at the signature check.
      auto sig = (spec.wrong_signer ? *other : identity).Sign(msg);
      EXPECT_TRUE(sig);
      Bytes body;
      // SignedKey is a SEQUENCE (0x30) of two OCTET STRINGs (0x04), key first. For Ed25519 that is
      // 2 + 36 bytes of marshalled key and 2 + 64 of signature, 104 in all.
      AppendTlv(body, 0x04, identity.GetPublic().Marshal());
      AppendTlv(body, 0x04, *sig);
      AppendTlv(value, 0x30, body);
    }
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, std::string(kExtensionOid).c_str(),
                                                   value.data(), value.size(), *spec.libp2p_ext),
              0);
  }
  // Extensions have to be in place before the signing below, which covers them.
  for (const Extension& e : spec.extra) {
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, e.oid.c_str(), e.value.data(),
                                                   e.value.size(), e.critical),
              0);
  }

  // The issuer certificate is never signed or exported; it only lends its name and key to the
  // signing call.
  if (spec.foreign_issuer) {
    EXPECT_EQ(gnutls_x509_crt_set_version(issuer, 3), 0);
    EXPECT_EQ(gnutls_x509_crt_set_serial(issuer, serial, sizeof serial), 0);
    EXPECT_EQ(gnutls_x509_crt_set_dn_by_oid(issuer, "2.5.4.5", 0, "2", 1), 0);
    EXPECT_EQ(gnutls_x509_crt_set_key(issuer, issuer_key), 0);
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, issuer, issuer_key, GNUTLS_DIG_SHA256, 0), 0);
  } else {
    // Passing crt as its own issuer copies its subject into the issuer field, and its own key
    // signs: a self-signed certificate.
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  }
  gnutls_datum_t der{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), 0);
  Bytes out(der.data, der.data + der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_crt_deinit(issuer);
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_privkey_deinit(issuer_key);
  return out;
}

// Each row adjusts a default Spec, builds a certificate from it and checks the outcome at kNow.
// The accepted rows matter as much as the refused ones: they show that the verifier objects to the
// fault itself and not to any extra or critical extension.
TEST(TlsCertificate, Checks) {
  auto identity = crypto::PrivateKey::GenerateEd25519();
  ASSERT_TRUE(identity);
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*tweak)(Spec&);
    const char* error;  // empty: accepted
  } kCases[] = {
      {"plain", [](Spec&) {}, ""},
      {"extension marked critical", [](Spec& s) { s.libp2p_ext = true; }, ""},
      {"unknown non-critical extension",
       [](Spec& s) { s.extra = {{"1.2.3.4", {0x05, 0x00}, false}}; }, ""},
      {"known critical extension (key usage)",
       [](Spec& s) { s.extra = {{"2.5.29.15", {0x03, 0x02, 0x07, 0x80}, true}}; }, ""},
      {"unknown critical extension",
       [](Spec& s) { s.extra = {{"1.2.3.4", {0x05, 0x00}, true}}; },
       "unknown critical extension 1.2.3.4"},
      {"no extension", [](Spec& s) { s.libp2p_ext = std::nullopt; }, "no public-key extension"},
      {"extension signed by another identity", [](Spec& s) { s.wrong_signer = true; },
       "signature over the certificate key is not valid"},
      {"extension not DER", [](Spec& s) { s.ext_value = Bytes{0x30, 0x03, 0x04, 0x01}; },
       "not a DER SignedKey"},
      {"extension with trailing bytes",
       [](Spec& s) { s.ext_value = Bytes{0x30, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00}; },
       "not a DER SignedKey"},
      {"extension with an unreadable key",
       [](Spec& s) { s.ext_value = Bytes{0x30, 0x06, 0x04, 0x02, 0x08, 0x07, 0x04, 0x00}; },
       "public-key extension"},
      {"not valid yet", [](Spec& s) { s.not_before = 60; }, "not valid yet"},
      {"expired", [](Spec& s) { s.not_before = -7200, s.not_after = -60; }, "expired"},
      {"issued by another", [](Spec& s) { s.foreign_issuer = true; }, "not self-signed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so no tweak carries over to the next.
    Spec spec;
    c.tweak(spec);
    const Bytes chain[] = {Build(*identity, spec)};
    auto key = VerifyCertificateChain(chain, kNow);
    if (*c.error == '\0') {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(*key, identity->GetPublic());
    } else {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().is(ErrorKind::kInvalid));
      EXPECT_NE(key.error().message().find(c.error), std::string::npos) << key.error().message();
    }
  }
}

// What the peer sends around a good certificate: more than one, none, a
// broken self-signature, a truncated or padded encoding.
TEST(TlsCertificate, ChainShapeAndEncoding) {
  auto identity = crypto::PrivateKey::GenerateEd25519();
  ASSERT_TRUE(identity);
  auto good = GenerateCertificate(*identity, kNow);
  ASSERT_TRUE(good);
  // A reference into good, not a copy; the variants below are copies and leave it intact.
  const Bytes& der = good->cert_der;

  Bytes bad_sig = der;
  // A certificate ends with its signature value, so flipping the last bit leaves the structure
  // readable and breaks only the self-signature.
  bad_sig[bad_sig.size() - 1] ^= 0x01;
  // One byte less than the outer DER length announces; padded below has one byte more. Both must
  // be refused as encodings, before any signature matters.
  Bytes truncated(der.begin(), der.end() - 1);
  Bytes padded = der;
  padded.push_back(0x00);

  const struct {
    const char* name;
    // A vector, since the rows hold zero, one or two certificates.
    std::vector<Bytes> chain;
    const char* error;
  } kCases[] = {
      {"empty chain", {}, "no certificate"},
      {"two certificates", {der, der}, "2 certificates"},
      {"self-signature broken", {bad_sig}, "self-signature is not valid"},
      {"truncated", {truncated}, "not a DER certificate"},
      {"trailing byte", {padded}, "not a DER certificate"},
      {"empty certificate", {Bytes{}}, "not a DER certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = VerifyCertificateChain(c.chain, kNow);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is(ErrorKind::kInvalid));
    EXPECT_NE(key.error().message().find(c.error), std::string::npos) << key.error().message();
  }
}

}  // namespace
}  // namespace emberlane::p2p::tls
