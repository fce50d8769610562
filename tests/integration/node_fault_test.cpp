// Member nodes as real processes under faults: the exit killed in the
// middle of a download, and the network's relay (inside the coordinator)
// restarted while a member is reachable only through its reservation there.
// Nothing may hang, and service comes back by itself once the peer does.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "client/node/exit.h"
#include "client/coord/identity.h"
#include "client/node/node.h"
#include "client/coord/coordinator.h"
#include "client/coord/state.h"
#include "common/runtime.h"
#include "exitpolicy/exitpolicy.h"
#include "integration/node_network.h"
#include "p2p/crypto/keys.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::MemberHome;
using testing::NetNamespace;
using testing::SocksClient;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kDest = NetNamespace::kInsideAddr;
constexpr const char* kReady = "running. Ctrl-C to stop.";

// Reads and drops what comes until the connection ends; false when it is
// still open after limit.
bool DrainUntilEnd(int fd, std::chrono::seconds limit) {
  const auto end = SteadyClock::now() + limit;
  char buf[64 * 1024];
  while (SteadyClock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

class NodeFault : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ns_ = NetNamespace::Create(&err);
    if (!ns_) GTEST_SKIP() << "no network namespace for the destination (" << err << ")";
    int fd = ns_->ListenInside(0, &err);
    ASSERT_GE(fd, 0) << err;
    dest_ = std::make_unique<testing::DestServer>(fd);
    port_ = testing::FreePort();
    relayPort_ = testing::FreePort();
    StartCoordinator();
    link_ = coord_->Invite(10);
    ASSERT_FALSE(link_.invite.empty()) << coord_->Stderr();
  }

  void StartCoordinator() {
    coord_ = std::make_unique<testing::CoordinatorProc>(dir_ / "coordinator.db", port_, relayPort_);
    ASSERT_FALSE(coord_->url().empty()) << coord_->Stderr();
  }

  // Waits until a small download through the SOCKS5 port succeeds.
  bool WaitUntilCarrying(uint16_t port, std::chrono::seconds limit = 60s) {
    return testing::WaitUntil(
        [&] {
          SocksClient c;
          if (c.Connect(port, kDest, dest_->port()) != 0 || !c.SendLine("GET 16\n")) return false;
          size_t got = 0;
          c.ReadAll(&got);
          return got == 16;
        },
        limit);
  }

  // A download that never ends by itself: returns the connection once the
  // first MiB has come through.
  std::unique_ptr<SocksClient> StartEndlessDownload(uint16_t port) {
    auto c = std::make_unique<SocksClient>();
    EXPECT_EQ(c->Connect(port, kDest, dest_->port()), 0);
    EXPECT_TRUE(c->SendLine("GET 1000000000000\n"));
    EXPECT_GE(c->ReadUpTo(1 << 20).size(), size_t{1} << 20);
    return c;
  }

  std::unique_ptr<BackgroundProcess> Consumer(MemberHome& m, const std::string& exit, uint16_t socks) {
    std::string err;
    auto p = m.Up({"-exit", exit, "-socks", "127.0.0.1:" + std::to_string(socks)}, "SOCKS5 proxy on", &err);
    EXPECT_TRUE(err.empty()) << err;
    return p;
  }

  testing::TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<testing::DestServer> dest_;
  uint16_t port_ = 0, relayPort_ = 0;
  std::unique_ptr<testing::CoordinatorProc> coord_;
  api::InviteLink link_;
};

TEST_F(NodeFault, AKilledExitEndsItsConnectionsAndServiceResumesWhenItIsBack) {
  MemberHome exit, consumer;
  ASSERT_FALSE(exit.Join(link_).empty());
  ASSERT_FALSE(consumer.Join(link_).empty());
  ASSERT_EQ(exit.Run({"consent", "--accept"}).exit_code, 0);
  std::string err;
  auto exitProc = exit.Up({"-provide"}, kReady, &err);
  ASSERT_TRUE(err.empty()) << err;
  const uint16_t socks = testing::FreePort();
  auto consumerProc = Consumer(consumer, exit.peer_id(), socks);
  ASSERT_TRUE(WaitUntilCarrying(socks));

  auto download = StartEndlessDownload(socks);
  exitProc->Stop(SIGKILL);
  const auto killed = SteadyClock::now();
  EXPECT_TRUE(DrainUntilEnd(download->fd(), 60s)) << "the proxied connection outlived its exit";
  std::cout << "the SOCKS5 client saw the end "
            << std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - killed).count()
            << " ms after the exit was killed\n";

  // The same exit (same key, a new port) comes back; the consumer finds it.
  exitProc = exit.Up({"-provide"}, kReady, &err);
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_TRUE(WaitUntilCarrying(socks)) << consumerProc->Stderr();
}

TEST_F(NodeFault, TheRelayRestartsUnderReservationsAndCircuits) {
  // An exit inside this process that listens nowhere: peers reach it only
  // through its reservation on the network's relay.
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  client::Identity id(key, p2p::PeerId::FromPublicKey(key.GetPublic()).value());
  auto st = client::Enroll(link_.coord, link_.invite, id, {});
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> loopback;
  for (const auto& a : st->relay.addrs.value_or(std::vector<std::string>{})) {
    if (a.rfind("/ip4/127.0.0.1/", 0) == 0) loopback.push_back(a);
  }
  ASSERT_FALSE(loopback.empty());
  st->relay.addrs = loopback;
  Runtime rt(2);
  client::NodeOption listen_nowhere = [](client::NodeConfig& cfg) { cfg.listen_addrs.clear(); };
  auto node = client::Node::NewNode(rt.executor(), Context::Background(), id, client::RelaysFromState(*st),
                                    {listen_nowhere})
                  .value();
  client::EnableExit(node, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
  std::vector<std::string> circuits;
  for (const auto& a : loopback) circuits.push_back(a + "/p2p-circuit");
  ASSERT_TRUE(client::HttpCoordinator(*st).Announce(
      {.addrs = circuits, .exit = true, .relay = false, .label = "", .subnets = {}}));

  MemberHome consumer;
  ASSERT_FALSE(consumer.Join(link_).empty());
  auto members = client::HttpCoordinator(*st).MemberPeerIds();
  ASSERT_TRUE(members);
  node->SetAllowedPeers(*members);
  const uint16_t socks = testing::FreePort();
  auto consumerProc = Consumer(consumer, id.PeerID().ToString(), socks);
  ASSERT_TRUE(WaitUntilCarrying(socks)) << consumerProc->Stderr();

  // A circuit in use when the relay goes: its client sees the end.
  auto download = StartEndlessDownload(socks);
  EXPECT_EQ(coord_->Stop(SIGKILL), -1);
  EXPECT_TRUE(DrainUntilEnd(download->fd(), 60s)) << "the relayed connection outlived its relay";

  // Same database, same ports: the relay has its old key and address. The
  // exit's reservation comes back by itself, and new circuits work.
  StartCoordinator();
  EXPECT_TRUE(WaitUntilCarrying(socks)) << consumerProc->Stderr();
  node->Close();
  rt.Stop();
}

}  // namespace
}  // namespace emberlane
