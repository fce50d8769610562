// The engine against a coordinator that accepts connections and never
// answers, with its deadlines shortened: every operation ends by its
// deadline with the request named, status answers at once, and a
// disconnect or close supersedes a connect that waits.
#include <gtest/gtest.h>

#include <future>

#include "agent/engine.h"
#include "client/coord/state.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::agent {
namespace {

using namespace std::chrono_literals;

// A coordinator that takes every request and never answers; it records
// them, so that a test knows when a request waits on it.
class SilentCoordinator {
 public:
  SilentCoordinator()
      : srv_([this](const testing::RecordedRequest&, testing::Conn& c) { c.WaitClosed(srv_.stopping()); }) {}
  ~SilentCoordinator() { srv_.Stop(); }
  std::string url() const { return srv_.url(); }
  size_t DirectoryRequests() const {
    size_t n = 0;
    for (const auto& r : srv_.requests()) n += r.target == "/v1/directory";
    return n;
  }

 private:
  testing::HttpServer srv_;
};

// A peer ID that names nobody.
std::string StrayPeer() {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  return p2p::PeerId::FromPublicKey(key.GetPublic()).value().ToString();
}

class Stall : public ::testing::Test {
 protected:
  // A started engine joined to the silent coordinator, with short
  // deadlines, and exitConnect for reaching an exit.
  void start(std::chrono::milliseconds exit_connect) {
    client::State st;
    st.coordinator_url = coord_.url();
    st.network_id = "default";
    st.virtual_ip = "100.64.0.2";
    st.member_token = "token";
    ASSERT_TRUE(st.Save(dir_ / "state.json"));
    Config cfg{dir_.path(), "127.0.0.1:0"};
    cfg.timings.exit_connect = exit_connect;
    cfg.timings.select_measure = 500ms;
    cfg.timings.list_measure = 500ms;
    cfg.timings.request = 500ms;
    auto e = Engine::New(std::move(cfg));
    ASSERT_TRUE(e) << e.error().message();
    e_ = std::move(*e);
    e_->Start();
  }

  std::string DirectoryTimeout() const {
    return "Get \"" + coord_.url() + "/v1/directory\": context deadline exceeded";
  }

  SilentCoordinator coord_;
  testing::TempDir dir_;
  std::unique_ptr<Engine> e_;
};

TEST_F(Stall, EveryRequestEndsByTheDeadlineOfWhatItServes) {
  start(1500ms);
  auto connect_err = [&](const std::string& exit) {
    auto r = e_->Connect(exit);
    return r ? std::string("<connected>") : r.error().message();
  };
  EXPECT_EQ(connect_err(StrayPeer()), "connect to exit: " + DirectoryTimeout());
  EXPECT_EQ(connect_err("auto"), "no healthy exit available");
  auto via = e_->ConnectVia(StrayPeer(), 2);
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error().message(), DirectoryTimeout());
  auto peers = e_->Peers();
  ASSERT_FALSE(peers);
  EXPECT_EQ(peers.error().message(), DirectoryTimeout());
  EXPECT_TRUE(peers.error().is(ErrorKind::kTimeout));
  auto exits = e_->Exits();
  ASSERT_FALSE(exits);
  EXPECT_EQ(exits.error().message(), DirectoryTimeout());
  EXPECT_FALSE(e_->Status().connected);
}

// A connect waiting for the coordinator holds no lock that status,
// disconnect or close needs; each of the latter two ends it at once.
TEST_F(Stall, DisconnectAndCloseSupersedeAWaitingConnect) {
  for (const std::string how : {"disconnect", "close"}) {
    SCOPED_TRACE(how);
    // A deadline far beyond the test: only the supersession ends the connect.
    start(10min);
    size_t before = coord_.DirectoryRequests();
    auto waiting = std::async(std::launch::async, [&] { return e_->Connect(StrayPeer()); });
    ASSERT_TRUE(testing::WaitUntil([&] { return coord_.DirectoryRequests() > before; }, 30s));
    EXPECT_FALSE(e_->Status().connected);
    EXPECT_TRUE(how == "disconnect" ? e_->Disconnect() : e_->Close());
    auto r = waiting.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "connect superseded");
    e_.reset();
  }
}

}  // namespace
}  // namespace emberlane::agent
