// What our transports take from go-libp2p beyond the byte-stream ones: its
// verdict on the libp2p TLS certificates we make, and the addresses (with
// certificate hashes) of its QUIC, WebTransport and WebRTC-direct listeners.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/tls/certificate.h"
#include "support/process.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::Fields;

const std::string kGoPeer = testing::SourceDir() + "/tests/interop/bin/go-peer";

class GoTransports : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileExists(kGoPeer)) GTEST_FAIL() << "missing " << kGoPeer << ": run scripts/install-interop-deps";
  }
};

std::string Pem(const Bytes& der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

// go-peer -check-cert on a file: its one output line and exit status.
std::pair<std::string, int> GoCheck(const std::string& path) {
  BackgroundProcess p({kGoPeer, "-check-cert", path});
  auto line = p.ReadLine(30s);
  auto st = p.Wait(10s);
  return {line.value_or("(no output) " + p.Stderr()), st.value_or(-1)};
}

// go-libp2p's own verifier accepts the certificate we make for every
// identity key type, in either file encoding, and derives our peer ID from
// it; one that is not valid yet is refused, so the acceptance means
// something.
TEST_F(GoTransports, GoAcceptsOurCertificates) {
  testing::TempDir dir;
  const struct {
    const char* name;
    p2p::crypto::KeyType type;
    bool pem;
  } kCases[] = {
      {"ed25519", p2p::crypto::KeyType::kEd25519, false},
      {"secp256k1", p2p::crypto::KeyType::kSecp256k1, true},
      {"ecdsa", p2p::crypto::KeyType::kECDSA, false},
      {"rsa", p2p::crypto::KeyType::kRSA, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto identity = p2p::crypto::PrivateKey::Generate(c.type);
    ASSERT_TRUE(identity);
    auto id = p2p::PeerId::FromPublicKey(identity->GetPublic());
    ASSERT_TRUE(id);
    auto cert = p2p::tls::GenerateCertificate(*identity);
    ASSERT_TRUE(cert) << cert.error().message();

    const std::string path = dir / (std::string(c.name) + (c.pem ? ".pem" : ".der"));
    ASSERT_TRUE(WriteFile(path, c.pem ? Pem(cert->cert_der) : std::string(AsString(cert->cert_der))));
    auto [line, status] = GoCheck(path);
    EXPECT_EQ(line, "CERT OK " + id->ToString());
    EXPECT_EQ(status, 0);

    // The same certificate made to start in an hour.
    auto early = p2p::tls::GenerateCertificate(*identity, std::chrono::system_clock::now() + 2h);
    ASSERT_TRUE(early) << early.error().message();
    const std::string bad = dir / (std::string(c.name) + "-early.der");
    ASSERT_TRUE(WriteFile(bad, AsString(early->cert_der)));
    auto [bad_line, bad_status] = GoCheck(bad);
    EXPECT_EQ(bad_line.rfind("CERT FAILED ", 0), 0u) << bad_line;
    EXPECT_EQ(bad_status, 1);
  }
}

// go-peer's UDP listeners announce addresses our Multiaddr reads: QUIC
// without certificate hashes, WebTransport and WebRTC-direct with sha2-256
// ones, each ending in go-peer's peer ID.
TEST_F(GoTransports, UdpListenersPrintAddressesWithCertificateHashes) {
  BackgroundProcess peer({kGoPeer, "-mode", "serve", "-listen",
                          "/ip4/127.0.0.1/udp/0/quic-v1,/ip4/127.0.0.1/udp/0/quic-v1/webtransport,"
                          "/ip4/127.0.0.1/udp/0/webrtc-direct"});
  auto ready = peer.WaitForLine("READY ", 30s);
  ASSERT_TRUE(ready) << peer.Stderr();
  auto f = Fields(*ready);
  ASSERT_GE(f.size(), 3u) << *ready;
  auto id = p2p::PeerId::Decode(f[1]);
  ASSERT_TRUE(id) << f[1];

  std::map<std::string, int> seen;
  for (size_t i = 2; i < f.size(); ++i) {
    SCOPED_TRACE(f[i]);
    auto addr = p2p::Multiaddr::Parse(f[i]);
    ASSERT_TRUE(addr) << addr.error().message();
    EXPECT_EQ(addr->GetPeerId(), *id);
    std::vector<Bytes> hashes;
    for (const auto& c : addr->components()) {
      if (c.code == p2p::ma::kCerthash) hashes.push_back(c.raw);
    }
    for (const Bytes& h : hashes) {
      // A sha2-256 multihash: code 0x12, length 32.
      ASSERT_EQ(h.size(), 34u);
      EXPECT_EQ(h[0], 0x12);
      EXPECT_EQ(h[1], 32);
    }
    if (addr->HasProtocol(p2p::ma::kWebtransport)) {
      EXPECT_TRUE(addr->HasProtocol(p2p::ma::kQuicV1));
      EXPECT_GE(hashes.size(), 1u);
      ++seen["webtransport"];
    } else if (addr->HasProtocol(p2p::ma::kWebrtcDirect)) {
      EXPECT_EQ(hashes.size(), 1u);
      ++seen["webrtc-direct"];
    } else if (addr->HasProtocol(p2p::ma::kQuicV1)) {
      EXPECT_TRUE(hashes.empty());
      ++seen["quic-v1"];
    }
    EXPECT_TRUE(addr->HasProtocol(p2p::ma::kUdp));
  }
  EXPECT_EQ(seen["quic-v1"], 1) << *ready;
  EXPECT_EQ(seen["webtransport"], 1) << *ready;
  EXPECT_EQ(seen["webrtc-direct"], 1) << *ready;
  peer.Stop();
}

}  // namespace
}  // namespace emberlane
