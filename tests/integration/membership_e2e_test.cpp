// The operator runs a live network with the coordinator's commands: an
// exit ("up -provide") and a consumer ("up -exit PEERID -socks ... -ui ...")
// carry traffic to a destination in a network namespace while the operator
// labels the exit and then removes the consumer, which loses what it holds
// open.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "client/coord/identity.h"
#include "client/coord/state.h"
#include "common/runtime.h"
#include "integration/node_network.h"
#include "p2p/host/host.h"
#include "p2p/protocols/relay/reservation.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::BinDir;
using testing::MemberHome;
using testing::NetNamespace;
using testing::ProcessResult;
using testing::RunProcess;
using testing::SocksClient;
using testing::WaitUntil;

class OperatorOnALiveNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    ns_ = NetNamespace::Create(&err, "198.51.100").release();
    if (!ns_) {
      skip_ = "no network namespace for the destination (" + err + ")";
      return;
    }
    int fd = ns_->ListenInside(0, &err);
    ASSERT_GE(fd, 0) << err;
    dest_ = new testing::DestServer(fd);
    dir_ = new testing::TempDir();
    db_ = *dir_ / "coordinator.db";
    coord_ = new testing::CoordinatorProc(db_);
    ASSERT_FALSE(coord_->url().empty()) << coord_->Stderr();
    link_ = coord_->Invite(3);

    exit_ = new MemberHome();
    consumer_ = new MemberHome();
    for (auto* m : {exit_, consumer_}) ASSERT_FALSE(m->Join(link_).empty());
    ASSERT_EQ(exit_->Run({"consent", "--accept"}).exit_code, 0);
    exitProc_ = exit_->Up({"-provide"}, "running. Ctrl-C to stop.", &err).release();
    ASSERT_TRUE(err.empty()) << err;
    socksPort_ = testing::FreePort();
    uiPort_ = testing::FreePort();
    consumerProc_ = consumer_
                        ->Up({"-exit", exit_->peer_id(), "-socks", "127.0.0.1:" + std::to_string(socksPort_), "-ui",
                              "127.0.0.1:" + std::to_string(uiPort_)},
                             "SOCKS5 proxy on", &err)
                        .release();
    ASSERT_TRUE(err.empty()) << err;
  }

  static void TearDownTestSuite() {
    for (auto* p : {consumerProc_, exitProc_}) delete p;
    delete coord_;
    delete dest_;
    delete ns_;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static ProcessResult Admin(const std::string& cmd, std::vector<std::string> args) {
    std::vector<std::string> argv{BinDir() + "/emberlane-coordinator", cmd, "-db", db_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }

  // Whether a small download through the consumer's proxy comes through.
  static bool Carries() {
    SocksClient c;
    if (c.Connect(socksPort_, ns_->inside_addr(), dest_->port()) != 0 || !c.SendLine("GET 16\n")) return false;
    size_t got = 0;
    testing::Digest d;
    c.ReadAll(&got, &d);
    return got == 16;
  }

  static inline std::string skip_;
  static inline NetNamespace* ns_ = nullptr;
  static inline testing::DestServer* dest_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string db_;
  static inline testing::CoordinatorProc* coord_ = nullptr;
  static inline api::InviteLink link_;
  static inline MemberHome *exit_ = nullptr, *consumer_ = nullptr;
  static inline BackgroundProcess *exitProc_ = nullptr, *consumerProc_ = nullptr;
  static inline uint16_t socksPort_ = 0, uiPort_ = 0;
};

TEST_F(OperatorOnALiveNetwork, ALabelShowsInPeersAndOnTheStatusPage) {
  auto r = Admin("label", {exit_->peer_id(), "Oslo & co"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto peers = consumer_->Run({"peers"});
  ASSERT_EQ(peers.exit_code, 0) << peers.err;
  EXPECT_NE(peers.out.find("  " + exit_->peer_id() + "  Oslo & co [exit]\n"), std::string::npos) << peers.out;
  std::string page;
  ASSERT_TRUE(WaitUntil([&] { return !(page = testing::HttpGet(uiPort_, "/")).empty(); }, 10s));
  EXPECT_NE(page.find("<td><code>" + exit_->peer_id() + "</code></td><td>Oslo &amp; co</td>"), std::string::npos)
      << page;
}

// Declared last, so it runs last: the consumer is no member afterwards.
TEST_F(OperatorOnALiveNetwork, RemovingTheConsumerCutsItOff) {
  ASSERT_TRUE(WaitUntil(Carries, 30s)) << consumerProc_->Stderr();
  auto st = client::LoadState(consumer_->state_path());
  ASSERT_TRUE(st) << st.error().message();

  // The consumer's key in a host of the test's own that listens nowhere:
  // it reserves a slot on the network's relay and reaches the exit through
  // it, as the consumer could.
  using namespace p2p;
  p2p::PeerInfo relay{PeerId::Decode(st->relay.peer_id).value(), {}};
  for (const auto& text : st->relay.addrs.value_or(std::vector<std::string>{})) {
    if (text.rfind("/ip4/127.0.0.1/", 0) == 0) relay.addrs.push_back(Multiaddr::Parse(text).value());
  }
  ASSERT_FALSE(relay.addrs.empty());
  Runtime rt(2);
  HostConfig cfg;
  cfg.identity = client::LoadOrCreateIdentity(consumer_->key_path()).value().PrivKey();
  auto host = Host::Create(rt.executor(), cfg).value();
  auto relay_client = relay::RelayClient::Enable(host, {});
  auto reserved = RunBlocking<relay::ReservationInfo>(rt.executor(), relay::Reserve(host, relay));
  ASSERT_TRUE(reserved) << reserved.error().message();
  PeerId exit_id = PeerId::Decode(exit_->peer_id()).value();
  auto circuit = Multiaddr::Parse(relay.addrs[0].ToString() + "/p2p-circuit");
  ASSERT_TRUE(circuit);
  auto reached = RunBlocking<void>(rt.executor(), host->Connect(PeerInfo{exit_id, {*circuit}}));
  ASSERT_TRUE(reached) << reached.error().message();
  auto circuits_to_exit = [&] {
    size_t n = 0;
    for (const auto& c : host->ConnsToPeer(exit_id)) n += c.remote_addr.IsCircuit();
    return n;
  };
  ASSERT_EQ(circuits_to_exit(), 1u);
  // A proxied connection that the consumer holds open through the exit.
  SocksClient held;
  ASSERT_EQ(held.Connect(socksPort_, ns_->inside_addr(), dest_->port()), 0);
  ASSERT_TRUE(held.SendLine("ECHO\nstill there\n"));
  ASSERT_EQ(held.ReadUpTo(12), "still there\n");

  auto removed_at = std::chrono::steady_clock::now();
  auto since_remove = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed_at).count());
  };
  auto removed = Admin("remove", {consumer_->peer_id()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;

  // What it held open is closed: the exit drops its connections to the
  // consumer, and the relay its circuit.
  EXPECT_TRUE(held.ClosedWithoutData(20s)) << "the proxied connection outlived the membership";
  std::printf("the consumer's open proxied connection was closed %lld ms after the remove command started\n",
              since_remove());
  EXPECT_TRUE(WaitUntil([&] { return circuits_to_exit() == 0; }, 20s));
  std::printf("its relayed circuit to the exit was closed %lld ms after the remove command started\n",
              since_remove());

  // Its next directory request is refused.
  auto peers = consumer_->Run({"peers"});
  EXPECT_EQ(peers.exit_code, 1);
  EXPECT_NE(peers.err.find("directory failed: HTTP 401"), std::string::npos) << peers.err;

  // The exit hears of it on its event stream and serves it no more.
  EXPECT_TRUE(WaitUntil([] { return !Carries(); }, 20s)) << exitProc_->Stderr();
  std::printf("the consumer's proxy stopped carrying %lld ms after the remove command started\n", since_remove());
  EXPECT_TRUE(WaitUntil(
      [] {
        return exitProc_->Stderr().find("exit: deny " + consumer_->peer_id() + " (not in allowed peer set)") !=
               std::string::npos;
      },
      10s))
      << exitProc_->Stderr();

  // The relay refuses a new reservation.
  auto refused = RunBlocking<relay::ReservationInfo>(rt.executor(), relay::Reserve(host, relay));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("PERMISSION_DENIED"), std::string::npos) << refused.error().message();

  // A newcomer does not get the removed member's address.
  MemberHome newcomer;
  ASSERT_FALSE(newcomer.Join(link_).empty());
  auto fresh = client::LoadState(newcomer.state_path());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->virtual_ip, st->virtual_ip);

  relay_client->Close();
  host->Close();
  rt.Stop();
}

}  // namespace
}  // namespace emberlane
