// The connection engine against a real network on this machine: the
// reference coordinator with its relay, exits and member relays (processes
// of "emberlane up" and nodes inside this process), and a destination
// server in a network namespace on an address the default exit policy
// allows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "agent/engine.h"
#include "client/identity.h"
#include "integration/node_network.h"
#include "common/files.h"

namespace emberlane::agent {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::MemberHome;
using testing::NetNamespace;
using testing::TempDir;

// A peer ID that names nobody.
std::string strayPeer() {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  return p2p::PeerId::FromPublicKey(key.GetPublic()).value().ToString();
}

// The peer ID of the engine that keeps its files in dir.
std::string selfOf(const TempDir& dir) {
  return client::LoadOrCreateIdentity(dir / "id.key").value().PeerID().ToString();
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ns_ = NetNamespace::Create(&err).release();
    if (!ns_) {
      skip_ = "no network namespace for the destination (" + err + ")";
      return;
    }
    int fd = ns_->ListenInside(0, &err);
    ASSERT_GE(fd, 0) << err;
    dest_ = new testing::DestServer(fd);
    dir_ = new TempDir();
    coord_ = new testing::CoordinatorProc(*dir_ / "coordinator.db");
    ASSERT_FALSE(coord_->url().empty()) << coord_->Stderr();
    link_ = coord_->Invite(200);
    ASSERT_FALSE(link_.invite.empty());
  }

  static void TearDownTestSuite() {
    delete coord_;
    delete dest_;
    delete ns_;
    delete dir_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static inline std::string skip_;
  static inline NetNamespace* ns_ = nullptr;
  static inline testing::DestServer* dest_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline testing::CoordinatorProc* coord_ = nullptr;
  static inline api::InviteLink link_;
};

TEST_F(EngineTest, AnEmptyFolderGivesAnUnjoinedEngineUntilItJoins) {
  testing::TempDir dir;
  auto e = Engine::New(Config{dir.path(), "", nullptr}).value();
  EXPECT_TRUE(FileExists(dir / "id.key"));
  EXPECT_EQ(e->Status(), api::Status{});
  EXPECT_EQ(e->SocksAddr(), "127.0.0.1:1080");

  const std::string somePeer = strayPeer();
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
  };
  const Case notJoined[] = {
      {"Peers", [&]() -> Result<void> { auto r = e->Peers(); return r ? Result<void>{} : Fail(r.error()); }},
      {"Metrics", [&]() -> Result<void> { auto r = e->Metrics(); return r ? Result<void>{} : Fail(r.error()); }},
      {"Exits", [&]() -> Result<void> { auto r = e->Exits(); return r ? Result<void>{} : Fail(r.error()); }},
      {"SetProvide", [&]() -> Result<void> { auto r = e->SetProvide(true); return r ? Result<void>{} : Fail(r.error()); }},
      {"Connect auto", [&] { return e->Connect("auto"); }},
      {"Connect peer", [&] { return e->Connect(somePeer); }},
      {"ConnectVia auto", [&] { return e->ConnectVia("auto", 3); }},
      {"ConnectVia peer", [&] { return e->ConnectVia(somePeer, 2); }},
  };
  for (const auto& c : notJoined) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "not joined") << c.name;
  }

  auto refused = e->Join(coord_->url(), "no-such-invite");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "join failed: HTTP 403");
  EXPECT_FALSE(e->Status().Joined);

  ASSERT_TRUE(e->Join(link_.coord, link_.invite));
  auto s = e->Status();
  EXPECT_TRUE(s.Joined);
  EXPECT_FALSE(s.NetworkID.empty());
  EXPECT_EQ(s.VirtualIP.rfind("100.", 0), 0u) << s.VirtualIP;
  EXPECT_FALSE(s.Connected);
  auto peers = e->Peers();
  ASSERT_TRUE(peers) << peers.error().message();
  std::string self = selfOf(dir);
  EXPECT_TRUE(std::any_of(peers->begin(), peers->end(), [&](const auto& m) { return m.PeerID == self; }));
  EXPECT_EQ(e->Metrics().value(), api::Metrics{});

  auto bad = e->Connect("not-a-peer-id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("bad exit peer id: ", 0), 0u) << bad.error().message();
  auto badVia = e->ConnectVia("not-a-peer-id", 2);
  ASSERT_FALSE(badVia);
  EXPECT_EQ(badVia.error().message().rfind("bad exit peer id: ", 0), 0u) << badVia.error().message();
  ASSERT_TRUE(e->Close());

  // The state file brings the membership back.
  auto again = Engine::New(Config{dir.path(), "", nullptr}).value();
  EXPECT_TRUE(again->Status().Joined);
  EXPECT_EQ(again->Status().VirtualIP, s.VirtualIP);
}

}  // namespace
}  // namespace emberlane::agent
