// `emberlane up` against a coordinator in memory: what it announces and
// when, the directory it keeps, the exit service it starts, and how it
// stops. No coordinator process and no other member is involved.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <ctime>
#include <future>

#include "client/coord/identity.h"
#include "client/coord/state.h"
#include "emberlane/up_node.h"
#include "support/fake_coordinator.h"
#include "support/fds.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::cmd {
namespace {

using namespace std::chrono_literals;
using testing::NewPeer;
using testing::FakeCoordinator;
using testing::MemberEntry;
using testing::TempDir;

size_t Threads() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// up on a thread of its own, in a folder of its own, whose coordinator is
// a fake. Every timing is long unless a test shortens it: a coordinator
// request outlasts every wait of a test, so only up can end it.
class Up : public ::testing::Test {
 protected:
  void SetUp() override {
    client::State st = testing::JoinedMember();
    coord_ = std::make_shared<FakeCoordinator>(st);
    auto id = client::LoadOrCreateIdentity(dir_ / "id.key");
    ASSERT_TRUE(id) << id.error().message();
    id_.emplace(std::move(*id));
    opts_.folder = dir_.path();
    opts_.timings = UpTimings{.relay_reserve = 10min, .refresh = 10min, .heartbeat = 10min, .request = 2min};
  }

  void TearDown() override {
    if (done_.valid()) Stop();
  }

  // Returns once up runs.
  void Start() {
    auto root = Context::WithCancel(Context::Background());
    const Context ctx = root.first;
    cancel_ = root.second;
    opts_.on_running = [this](client::Node& n) { node_.store(&n); };
    done_ = std::async(std::launch::async, [this, ctx] { RunUp(ctx, opts_, *id_, {}, coord_); });
    ASSERT_TRUE(testing::WaitUntil([&] { return node_.load() != nullptr; }, 30s));
  }

  // What stopping the process does: cancels up's context. Returns once up
  // has returned.
  void Stop() {
    node_.store(nullptr);
    cancel_();
    ASSERT_TRUE(testing::WaitUntil([&] { return done_.wait_for(0s) == std::future_status::ready; }, 30s))
        << "up did not return after its context ended";
    done_.get();
  }

  // The node of a running up.
  client::Node& Node() { return *node_.load(); }

  TempDir dir_;
  std::shared_ptr<FakeCoordinator> coord_;
  std::optional<client::Identity> id_;
  UpOptions opts_;
  std::atomic<client::Node*> node_{nullptr};
  Context::CancelFunc cancel_;
  std::future<void> done_;
};

TEST_F(Up, AnnouncesItsRolesAtStartAndWithEveryHeartbeat) {
  struct Case {
    const char* name;
    bool provide, relay;
    std::vector<std::string> subnets;
  };
  const Case cases[] = {
      {"member only", false, false, {}},
      {"exit", true, false, {}},
      {"relay", false, true, {}},
      {"exit, relay and subnet router", true, true, {"192.168.1.0/24", "10.1.0.0/16"}},
  };
  opts_.member_rate = 2'500'000;
  opts_.timings.heartbeat = 20ms;
  opts_.timings.refresh = 20ms;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    coord_ = std::make_shared<FakeCoordinator>(coord_->Membership());
    opts_.provide = k.provide;
    opts_.relay = k.relay;
    opts_.subnets = k.subnets;
    Start();
    auto first = coord_->Announcements();
    ASSERT_GE(first.size(), 1u) << "announced before it runs";
    EXPECT_EQ(first[0].exit, k.provide);
    EXPECT_EQ(first[0].relay, k.relay);
    EXPECT_EQ(first[0].subnets, k.subnets);
    EXPECT_FALSE(first[0].addrs.empty());
    EXPECT_EQ(Node().ExitState().first, k.provide) << "exit service";
    if (k.provide) {
      EXPECT_EQ(Node().usage().MemberRate(), 2'500'000);
    }
    EXPECT_EQ(Node().RelayOn(), k.relay);

    if (k.provide || k.relay) {
      ASSERT_TRUE(testing::WaitUntil([&] { return coord_->Announcements().size() >= 3; }, 30s));
      for (const auto& a : coord_->Announcements()) EXPECT_EQ(a, first[0]);
    } else {
      // Several refreshes at the heartbeat's interval, and no beat.
      ASSERT_TRUE(testing::WaitUntil([&] { return coord_->DirectoryRequests() >= 5; }, 30s));
      EXPECT_EQ(coord_->Announcements().size(), 1u);
    }
    Stop();
  }
}

TEST_F(Up, TheHeartbeatOutlastsFailedAnnouncements) {
  coord_->FailAnnounce(Error("announce failed: HTTP 503", ErrorKind::kRefused));
  coord_->FailDirectory(Error("directory failed: HTTP 503", ErrorKind::kRefused));
  opts_.provide = true;
  opts_.timings.heartbeat = 20ms;
  Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return coord_->Announcements().size() >= 3; }, 30s));
  coord_->FailAnnounce(std::nullopt);
  const size_t failed = coord_->Announcements().size();
  ASSERT_TRUE(testing::WaitUntil([&] { return coord_->Announcements().size() > failed + 1; }, 30s));
  for (const auto& a : coord_->Announcements()) EXPECT_TRUE(a.exit);
}

// The allowed peers and a relay's address book follow the directory, read
// again on every event and every refresh interval.
TEST_F(Up, KeepsTheDirectory) {
  struct Case {
    const char* name;
    bool by_event;
  };
  opts_.relay = true;
  for (const auto& k : {Case{"on an event", true}, Case{"every interval", false}}) {
    SCOPED_TRACE(k.name);
    coord_ = std::make_shared<FakeCoordinator>(coord_->Membership());
    opts_.timings.refresh = k.by_event ? 10min : 20ms;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    const p2p::PeerId a = NewPeer(), b = NewPeer();
    const std::vector<std::string> a_addrs{"/ip4/198.51.100.1/tcp/4001"}, b_addrs{"/ip4/198.51.100.2/tcp/4001"};
    coord_->SetMembers({MemberEntry(a.ToString(), now, false, false, a_addrs)});
    Start();
    EXPECT_TRUE(Node().allow(a));
    EXPECT_FALSE(Node().allow(b));
    EXPECT_EQ(Node().NextAddrs(a, {}), std::make_pair(a_addrs, true));

    coord_->SetMembers({MemberEntry(b.ToString(), now, false, false, b_addrs)});
    if (k.by_event) {
      ASSERT_TRUE(testing::WaitUntil([&] { return coord_->Subscribers() == 1; }, 30s));
      coord_->Publish();
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return Node().allow(b) && !Node().allow(a); }, 30s));
    ASSERT_TRUE(testing::WaitUntil([&] { return Node().NextAddrs(b, {}).second; }, 30s));
    EXPECT_EQ(Node().NextAddrs(b, {}).first, b_addrs);
    EXPECT_FALSE(Node().NextAddrs(a, {"/ip4/203.0.113.9/tcp/1"}).second) << "a member no longer listed";
    Stop();
  }
}

// Stopping ends every thread and descriptor up took, even while each of
// its coordinator requests waits for an answer that never comes.
TEST_F(Up, StopEndsEveryTaskWhileTheCoordinatorDoesNotAnswer) {
  opts_.provide = true;
  opts_.relay = true;
  opts_.ui = "127.0.0.1:0";
  opts_.timings.heartbeat = 20ms;
  opts_.timings.refresh = 20ms;
  // Once first: what the process keeps of a first run (its random source,
  // say) is not up's to give back.
  Start();
  Stop();
  const size_t threads = Threads(), fds = testing::OpenFds();

  Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return coord_->Subscribers() == 1; }, 30s));
  coord_->Silence(true);
  const size_t before = coord_->DirectoryRequests();
  ASSERT_TRUE(testing::WaitUntil([&] { return coord_->DirectoryRequests() > before; }, 30s))
      << "a refresh waits for its answer";
  Stop();
  EXPECT_EQ(coord_->Subscribers(), 0u);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(testing::OpenFds(), fds);
}

}  // namespace
}  // namespace emberlane::cmd
