// WebTransport dialling: the HTTP/3 and QPACK pieces on known inputs, which
// server certificates pass the check by hash, which addresses are ours, and
// a host talking to go-libp2p over WebTransport on loopback: identify and
// streams, an idle session, and the ways a dial must fail (a certificate
// hash that does not match, one the server does not vouch for, the wrong
// peer).
#include "p2p/webtransport/transport.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/files.h"
#include "common/runtime.h"
#include "p2p/host/host.h"
#include "p2p/protocols/ping/ping.h"
#include "p2p/webtransport/h3.h"
#include "p2p/webtransport/session.h"
#include "support/go_peer.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::p2p::webtransport {
namespace {

using namespace std::chrono_literals;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// ---- HTTP/3 and QPACK ---------------------------------------------------------

TEST(H3, VarintsRoundTripAtEveryLength) {
  for (uint64_t v : {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384}, uint64_t{(1u << 30) - 1},
                     uint64_t{1} << 30, h3::kMaxVarint}) {
    Bytes b;
    h3::AppendVarint(b, v);
    size_t pos = 0;
    EXPECT_EQ(h3::ReadVarint(b, pos), v);
    EXPECT_EQ(pos, b.size());
    // Cut short: nothing read, nothing consumed.
    size_t p2 = 0;
    EXPECT_FALSE(h3::ReadVarint(ByteSpan(b).first(b.size() - 1), p2));
  }
  // RFC 9000's example: 0x7bbd is 15293.
  size_t pos = 0;
  EXPECT_EQ(h3::ReadVarint(Hex("7bbd"), pos), 15293u);
}

TEST(H3, FramesWaitForTheirWholePayloadAndRefuseOversizedOnes) {
  Bytes b;
  h3::AppendFrame(b, h3::kFrameHeaders, Bytes{1, 2, 3});
  for (size_t n = 0; n < b.size(); ++n) {
    auto f = h3::ReadFrame(ByteSpan(b).first(n), 100);
    ASSERT_TRUE(f);
    EXPECT_FALSE(*f) << n;
  }
  b.push_back(0xee);  // the next frame's first byte
  auto f = h3::ReadFrame(b, 100);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->type, h3::kFrameHeaders);
  EXPECT_EQ(Bytes((*f)->payload.begin(), (*f)->payload.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ((*f)->size, b.size() - 1);
  // A length beyond the limit fails at once, before its payload is there.
  EXPECT_FALSE(h3::ReadFrame(Hex("0180ffffff"), 1000));
}

TEST(H3, Settings) {
  const h3::Settings s{{h3::kSettingEnableConnectProtocol, 1}, {h3::kSettingEnableWebTransport, 1}};
  EXPECT_EQ(h3::DecodeSettings(h3::EncodeSettings(s)), s);
  const struct {
    const char* name;
    const char* hex;
  } kBad[] = {
      {"repeated", "0801" "0800"},
      {"HTTP/2 setting", "0201"},
      {"cut short", "08"},
  };
  for (const auto& c : kBad) EXPECT_FALSE(h3::DecodeSettings(Hex(c.hex))) << c.name;
}

TEST(H3, CloseSessionCapsule) {
  auto c = h3::DecodeCloseSession(h3::EncodeCloseSession({0x01020304, "bye"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 0x01020304u);
  EXPECT_EQ(c->message, "bye");
  EXPECT_FALSE(h3::DecodeCloseSession(Hex("000000")));
  EXPECT_FALSE(h3::DecodeCloseSession(Bytes(4 + h3::kMaxCloseMessage + 1, 'x')));
}

TEST(Qpack, HuffmanDecoding) {
  // RFC 7541 C.4.1 and C.4.2.
  EXPECT_EQ(h3::HuffmanDecode(Hex("f1e3c2e5f23a6ba0ab90f4ff")), "www.example.com");
  EXPECT_EQ(h3::HuffmanDecode(Hex("a8eb10649cbf")), "no-cache");
  EXPECT_EQ(h3::HuffmanDecode(Bytes{}), "");
  EXPECT_FALSE(h3::HuffmanDecode(Hex("f1e3c2e5f23a6ba0ab90f4ffff")));  // 8 bits of padding
  EXPECT_FALSE(h3::HuffmanDecode(Hex("f1e3c2e5f23a6ba0ab90f4fe")));    // padding not all ones
  EXPECT_FALSE(h3::HuffmanDecode(Hex("fffffffc")));                    // EOS
}

TEST(Qpack, DecodesStaticReferencesAndLiterals) {
  const struct {
    const char* name;
    const char* hex;
    h3::Headers want;
  } kCases[] = {
      // Static entry 25.
      {"indexed", "0000d9", {{":status", "200"}}},
      // Static name 4 with a literal value.
      {"name reference", "000054023432", {{"content-length", "42"}}},
      // Literal name and value, the value Huffman-coded.
      {"literal name, huffman value", "00002378797a8cf1e3c2e5f23a6ba0ab90f4ff", {{"xyz", "www.example.com"}}},
      {"empty section", "0000", {}},
  };
  for (const auto& c : kCases) {
    auto d = h3::DecodeHeaders(Hex(c.hex));
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.name;
  }
  const h3::Headers mine{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":path", std::string(kPath)}};
  EXPECT_EQ(h3::DecodeHeaders(h3::EncodeHeaders(mine)), mine);
}

TEST(Qpack, RefusesWhatNeedsADynamicTableAndBadInput) {
  const struct {
    const char* name;
    const char* hex;
  } kBad[] = {
      {"required insert count", "0100d9"},
      {"dynamic indexed", "000080"},
      {"dynamic name reference", "0000400130"},
      {"post-base indexed", "000010"},
      {"post-base name reference", "0000000130"},
      {"static index out of range", "0000ff24"},
      {"value cut short", "0000540534"},
      {"integer overflow", "0000ffffffffffffffffffff7f"},
  };
  for (const auto& c : kBad) EXPECT_FALSE(h3::DecodeHeaders(Hex(c.hex))) << c.name;
  // The size limit counts names, values and 32 per field.
  EXPECT_FALSE(h3::DecodeHeaders(h3::EncodeHeaders({{"a", std::string(100, 'b')}}), 100));
  EXPECT_TRUE(h3::DecodeHeaders(h3::EncodeHeaders({{"a", std::string(60, 'b')}}), 100));
}

// ---- certificates ---------------------------------------------------------------

// A self-signed certificate valid from `from` for `days`, with a P-256 or
// an RSA key.
Bytes MakeCertificate(std::chrono::system_clock::time_point from, int days, bool rsa = false) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  gnutls_x509_privkey_init(&key);
  gnutls_x509_privkey_generate(key, rsa ? GNUTLS_PK_RSA : GNUTLS_PK_ECDSA,
                               rsa ? 2048 : GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  gnutls_x509_crt_init(&crt);
  gnutls_x509_crt_set_version(crt, 3);
  const uint8_t serial[] = {1};
  gnutls_x509_crt_set_serial(crt, serial, 1);
  const time_t t = std::chrono::system_clock::to_time_t(from);
  gnutls_x509_crt_set_activation_time(crt, t);
  gnutls_x509_crt_set_expiration_time(crt, t + days * 86400);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
  Bytes der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der;
}

TEST(Certificate, CheckedByHashValidityAndKey) {
  const auto now = std::chrono::system_clock::now();
  const Bytes good = MakeCertificate(now - 1h, 14);
  const Bytes other = MakeCertificate(now - 1h, 14);
  EXPECT_TRUE(VerifyCertificate(good, {CertificateHash(other), CertificateHash(good)}, now));
  const struct {
    const char* name;
    Bytes cert;
    std::vector<Bytes> hashes;
    const char* error;
  } kBad[] = {
      {"hash not listed", good, {CertificateHash(other)}, "not one of the address"},
      {"15 days", MakeCertificate(now - 1h, 15), {}, "more than 14 days"},
      {"expired", MakeCertificate(now - 15 * 24h, 14), {}, "not valid now"},
      {"not yet valid", MakeCertificate(now + 1h, 14), {}, "not valid now"},
      {"rsa", MakeCertificate(now - 1h, 14, true), {}, "RSA"},
  };
  for (const auto& c : kBad) {
    auto hashes = c.hashes.empty() ? std::vector<Bytes>{CertificateHash(c.cert)} : c.hashes;
    auto r = VerifyCertificate(c.cert, hashes, now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.name << ": " << r.error().message();
  }
}

TEST(WebTransportAddr, Forms) {
  const std::string h = "/certhash/uEiDDq4_xNyDorZBH3TlGazOJdOWSwvo4PUo5YHFMrvDE8g";
  const struct {
    std::string addr;
    bool ours;
  } kCases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport" + h, true},
      {"/ip6/::1/udp/4001/quic-v1/webtransport" + h + h, true},
      {"/dns4/example.com/udp/4001/quic-v1/webtransport" + h, true},
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", false},  // nothing to check the certificate by
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"/ip4/127.0.0.1/tcp/4001/ws", false},
      {"/ip4/127.0.0.1/udp/0/quic-v1/webtransport" + h, false},
  };
  WebTransportTransport t;
  for (const auto& c : kCases) {
    auto a = Multiaddr::Parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(t.CanDial(*a), c.ours) << c.addr;
  }
  auto a = Multiaddr::Parse("/ip6/::1/udp/4001/quic-v1/webtransport" + h + h);
  auto p = ParseWebTransportAddr(*a);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->quic.port, 4001);
  ASSERT_EQ(p->certhashes.size(), 2u);
  EXPECT_EQ(p->certhashes[0].size(), 34u);
  // The QUIC transport leaves these addresses alone.
  EXPECT_FALSE(quic::QuicTransport().CanDial(*a));
}

// ---- against go-libp2p ------------------------------------------------------

using testing::EchoOver;
using testing::GoPeer;

// Replaces the certificate hashes of a WebTransport address.
Multiaddr WithHashes(const Multiaddr& addr, const std::vector<Bytes>& hashes) {
  const std::string text = addr.ToString();
  std::string out = text.substr(0, text.find("/certhash/"));
  for (const Bytes& h : hashes) {
    std::string b64 = Base64Encode(h);  // to multibase base64url
    std::erase(b64, '=');
    for (char& ch : b64) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    out += "/certhash/u" + b64;
  }
  auto a = Multiaddr::Parse(out);
  EXPECT_TRUE(a) << out;
  return a ? *a : Multiaddr();
}

class GoWebTransport : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!FileExists(GoPeer())) GTEST_FAIL() << "missing " << GoPeer() << ": run scripts/install-interop-deps";
    proc_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{GoPeer(), "-mode", "serve", "-listen", GetParam(), "-identified"});
    auto ready = proc_->WaitForLine("READY ", 30s);
    ASSERT_TRUE(ready) << proc_->Stderr();
    auto f = testing::Fields(*ready);
    ASSERT_GE(f.size(), 3u);
    auto id = PeerId::Decode(f[1]);
    auto a = Multiaddr::Parse(f[2]);
    ASSERT_TRUE(id && a) << *ready;
    id_ = *id;
    addr_ = a->WithoutPeerId();
    for (const auto& c : addr_.components()) {
      if (c.code == ma::kCerthash) hashes_.push_back(c.raw);
    }
    ASSERT_FALSE(hashes_.empty()) << *ready;
    auto key = crypto::PrivateKey::GenerateEd25519();
    ASSERT_TRUE(key);
    HostConfig cfg;
    cfg.identity = *key;
    auto h = Host::Create(rt_.executor(), std::move(cfg));
    ASSERT_TRUE(h) << h.error().message();
    host_ = *h;
  }
  void TearDown() override {
    if (host_) host_->Close();
    if (proc_) proc_->Stop();
  }

  Result<void> Connect(const Multiaddr& addr, std::optional<PeerId> id = std::nullopt) {
    PeerInfo pi{id.value_or(id_), {addr}};
    ConnectOptions o;
    o.timeout = 10s;
    return RunBlocking<void>(rt_.executor(), host_->Connect(pi, o));
  }
  Result<void> Echo(size_t n) { return EchoOver(rt_, host_, id_, n); }

  Runtime rt_{2};
  std::unique_ptr<testing::BackgroundProcess> proc_;
  PeerId id_;
  Multiaddr addr_;
  std::vector<Bytes> hashes_;
  std::shared_ptr<Host> host_;
};

TEST_P(GoWebTransport, IdentifyPingEchoAndParallelStreams) {
  auto c = Connect(addr_);
  ASSERT_TRUE(c) << c.error().message() << "\n" << proc_->Stderr();
  auto conns = host_->ConnsToPeer(id_);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_NE(conns[0].remote_addr.ToString().find("/webtransport"), std::string::npos);
  auto theirs = proc_->WaitForLine("IDENTIFIED " + host_->ID().ToString(), 30s);
  ASSERT_TRUE(theirs) << proc_->Stderr();
  EXPECT_NE(theirs->find("/webtransport"), std::string::npos) << *theirs;
  ASSERT_TRUE(testing::WaitUntil([&] { return host_->peerstore().AgentVersion(id_) == "go-peer/1.0"; }, 10s));
  auto rtt = RunBlocking<std::chrono::nanoseconds>(rt_.executor(), ping::Ping(host_, id_));
  EXPECT_TRUE(rtt) << rtt.error().message();

  auto e = Echo(4 * 1024 * 1024);
  EXPECT_TRUE(e) << e.error().message();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (Echo(256 * 1024)) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(host_->ConnsToPeer(id_).size(), 1u);
  // The session's own streams do not count as the host's.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        auto c = host_->ConnsToPeer(id_);
        return c.size() == 1 && c[0].num_streams == 0;
      },
      10s));
}

// Longer than go-libp2p's idle time-out: the keep-alive holds the session,
// which then carries a stream again.
TEST_P(GoWebTransport, IdleSessionSurvives) {
  ASSERT_TRUE(Connect(addr_));
  ASSERT_TRUE(Echo(1000));
  const auto id = host_->ConnsToPeer(id_).at(0).id;
  EXPECT_FALSE(testing::WaitUntil([&] { return host_->ConnsToPeer(id_).empty(); }, 35s));
  auto e = Echo(100000);
  EXPECT_TRUE(e) << e.error().message();
  auto conns = host_->ConnsToPeer(id_);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].id, id);
}

// Each way a dial must fail, and where: a certificate that is not the one
// the address names fails in the TLS handshake; a hash the server does not
// vouch for in its Noise payload fails at the Noise step; another peer ID
// fails before our identity goes out.
TEST_P(GoWebTransport, DialsThatMustFail) {
  Bytes altered = hashes_[0];
  altered.back() ^= 1;
  Bytes unlisted = hashes_[0];
  unlisted[5] ^= 1;
  auto other = crypto::PrivateKey::GenerateEd25519();
  const auto other_id = *PeerId::FromPublicKey(other->GetPublic());
  const struct {
    const char* name;
    Multiaddr addr;
    std::optional<PeerId> peer;
    const char* error;
  } kCases[] = {
      {"altered hash", WithHashes(addr_, {altered}), std::nullopt, "certificate hash is not one of the address"},
      {"unlisted hash", WithHashes(addr_, {hashes_[0], unlisted}), std::nullopt, "noise: webtransport: the server does not vouch"},
      {"wrong peer", addr_, other_id, "peer id mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Connect(c.addr, c.peer);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_TRUE(host_->ConnsToPeer(c.peer.value_or(id_)).empty());
  }
  // None of them got as far as a libp2p stream on the server.
  EXPECT_EQ(proc_->Stderr().find("IDENTIFIED"), std::string::npos);
  // Nor is anything of them left behind.
  EXPECT_TRUE(testing::WaitUntil([] { return quic::LiveConnections() == 0; }, 10s)) << quic::LiveConnections();
  EXPECT_TRUE(Connect(addr_));
}

INSTANTIATE_TEST_SUITE_P(Loopback, GoWebTransport,
                         ::testing::Values("/ip4/127.0.0.1/udp/0/quic-v1/webtransport",
                                           "/ip6/::1/udp/0/quic-v1/webtransport"));

}  // namespace
}  // namespace emberlane::p2p::webtransport
