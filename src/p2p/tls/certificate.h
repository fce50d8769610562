// libp2p's TLS 1.3 certificates: the self-signed certificate that carries a
// node's identity in the libp2p public-key extension, and the check of a
// peer's certificate that yields its identity key. Used by every transport
// that secures itself with TLS 1.3 (QUIC, WebTransport).
//
// The certificate's own key is a fresh P-256 key that has nothing to do with
// the identity key; the identity key signs "libp2p-tls-handshake:" followed by
// that key's SubjectPublicKeyInfo, and the extension carries
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
// where publicKey is the identity key's protobuf serialisation. That works for
// every identity key type, including those X.509 has no signature scheme for.
//
// Built on GnuTLS, the TLS library of our QUIC stack.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"

namespace emberlane::p2p::tls {

// The ALPN token both sides offer.
inline constexpr std::string_view kAlpn = "libp2p";
// The OID of the public-key extension.
inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
// What the identity key signs, followed by the certificate's SubjectPublicKeyInfo.
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// Our certificate for one identity.
struct Certificate {
  Bytes cert_der;  // the X.509 certificate, DER
  Bytes key_der;   // its private key (P-256), PKCS#8 DER, unencrypted
};

// A fresh P-256 key pair and a self-signed certificate for it carrying the
// public-key extension signed by `identity`. Valid from an hour before `now`
// (clocks differ) for 100 years; a node may reuse it for every connection.
Result<Certificate> GenerateCertificate(
    const crypto::PrivateKey& identity,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Checks a peer's certificate chain: exactly one certificate, self-signed with
// a valid signature, valid at `now`, carrying exactly one public-key extension
// whose signature by the key it carries is valid, and no critical extension
// that we do not know. Returns the peer's identity key; the caller derives the
// peer ID and compares it with the one it dialled. Errors are kInvalid and say
// what failed ("tls certificate: ...").
Result<crypto::PublicKey> VerifyCertificateChain(std::span<const Bytes> chain_der,
                                                 std::chrono::system_clock::time_point now);

}  // namespace emberlane::p2p::tls
