// The exit's view of its members, with real processes: a daemon shares its
// connection with two consumers whose downloads come from a destination
// behind a link the test shapes (tc tbf in the destination's network
// namespace), so that the link, not the machine's CPU, is the bottleneck.
//
//  - One consumer with 16 downloads and one with a single download of the
//    same total get about the same share of the link.
//  - The exit's usage figures are the bytes each consumer sent and
//    received, the same in the control API and in "emberlane usage", and
//    again after the daemon restarts.
//  - With a cap per member, a consumer with several downloads gets the cap;
//    the cap too is kept across the restart.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/records.h"
#include "client/statuspage.h"
#include "integration/node_network.h"
#include "support/http_client.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::HttpDo;
using testing::HttpReply;
using testing::MemberHome;
using testing::WaitUntil;

// The shaped link from the destination to the exit.
constexpr const char* kLinkRate = "40mbit";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A daemon under a member's HOME that never touches the desktop's proxy.
class Daemon {
 public:
  Daemon(const MemberHome& home, uint16_t control_port) : home_(home), port_(control_port) { Start(); }
  void Start() {
    auto env = home_.Env();
    env["GSETTINGS_BACKEND"] = "memory";
    env["DBUS_SESSION_BUS_ADDRESS"] = "<unset>";
    proc_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{testing::BinDir() + "/emberlane", "daemon", "-control",
                                 "127.0.0.1:" + std::to_string(port_), "-socks",
                                 "127.0.0.1:" + std::to_string(testing::FreePort())},
        env, env.at("HOME"));
    const std::string token_path = env.at("HOME") + "/.config/emberlane/control-token";
    WaitUntil(
        [&] {
          if (proc_->Stderr().find("control API on") == std::string::npos) return false;
          token_ = Trim(ReadWhole(token_path));
          return !token_.empty() && HttpDo(port_, "GET", "/").status == 200;
        },
        30s);
  }
  int Stop() { return proc_->Stop(SIGTERM, 10000ms); }
  HttpReply Get(const std::string& path) const {
    return HttpDo(port_, "GET", path, {{"Authorization", "Bearer " + token_}});
  }
  HttpReply Post(const std::string& path, const std::string& body) const {
    return HttpDo(port_, "POST", path, {{"Authorization", "Bearer " + token_}}, body);
  }
  std::optional<api::Usage> Usage() const {
    auto r = Get("/api/usage");
    if (r.status != 200) return std::nullopt;
    auto u = api::ParseUsage(r.body);
    if (!u) return std::nullopt;
    return *u;
  }
  std::string Stderr() const { return proc_->Stderr(); }
  uint16_t port() const { return port_; }

 private:
  const MemberHome& home_;
  uint16_t port_;
  std::string token_;
  std::unique_ptr<BackgroundProcess> proc_;
};

// What one consumer sent and received through its proxy, all downloads
// together, counted as the bytes arrive.
struct Tally {
  std::atomic<int64_t> sent{0}, received{0};
  std::atomic<int> failed{0};
};

// n downloads of size bytes each through the proxy on socks_port, at once.
// Returns the threads; each ends with its download.
std::vector<std::thread> Download(Tally& t, uint16_t socks_port, const std::string& host, uint16_t port, int n,
                                  int64_t size) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&t, socks_port, host, port, size] {
      testing::SocksClient c;
      if (c.Connect(socks_port, host, port) != 0) {
        ++t.failed;
        return;
      }
      const std::string line = "GET " + std::to_string(size) + "\n";
      if (!c.SendLine(line)) {
        ++t.failed;
        return;
      }
      t.sent += static_cast<int64_t>(line.size());
      std::vector<char> buf(64 * 1024);
      int64_t got = 0;
      for (;;) {
        ssize_t r = ::recv(c.fd(), buf.data(), buf.size(), 0);
        if (r <= 0) break;
        got += r;
        t.received += r;
      }
      if (got != size) ++t.failed;
    });
  }
  return threads;
}

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& th : threads) th.join();
  threads.clear();
}

const api::MemberUsage* Find(const api::Usage& u, const std::string& peer) {
  for (const auto& m : u.members)
    if (m.peer_id == peer) return &m;
  return nullptr;
}

class ExitUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ns_ = testing::NetNamespace::Create(&err, "198.19.212");
    if (!ns_) GTEST_SKIP() << "no network namespace for the destination (" << err << ")";
    // The destination's side of the veth pair sends at the link's rate.
    const std::string inside_veth = "embp" + std::to_string(::getpid());
    std::string tc = "ip netns exec " + ns_->name() + " tc qdisc add dev " + inside_veth +
                     " root tbf rate " + kLinkRate + " burst 32kb latency 200ms";
    if (std::system(tc.c_str()) != 0) GTEST_SKIP() << "tc cannot shape the link: " << tc;
    int fd = ns_->ListenInside(0, &err);
    ASSERT_GE(fd, 0) << err;
    dest_ = std::make_unique<testing::DestServer>(fd);

    coord_ = std::make_unique<testing::CoordinatorProc>(dir_ / "coordinator.db");
    ASSERT_FALSE(coord_->url().empty()) << coord_->Stderr();
    for (MemberHome* m : {&exit_, &many_, &one_}) ASSERT_FALSE(m->Join(coord_->Invite(1)).empty());
    ASSERT_EQ(exit_.Run({"consent", "--accept"}).exit_code, 0);
    daemon_ = std::make_unique<Daemon>(exit_, testing::FreePort());
    HttpReply on = daemon_->Post("/api/provide", "{\"enabled\":true}");
    ASSERT_EQ(on.status, 200) << on.body << daemon_->Stderr();
    ASSERT_NE(on.body.find("\"providing\":true"), std::string::npos) << on.body;

    for (auto [m, port, proc] : {std::tuple{&many_, &manyPort_, &manyProc_}, std::tuple{&one_, &onePort_, &oneProc_}}) {
      *port = testing::FreePort();
      *proc = m->Up({"-exit", exit_.peer_id(), "-socks", "127.0.0.1:" + std::to_string(*port)}, "SOCKS5 proxy on",
                    &err);
      ASSERT_TRUE(err.empty()) << err;
    }
    // The daemon's exit allows a consumer once its directory has it; wait
    // until one download of each goes through.
    for (uint16_t port : {manyPort_, onePort_}) {
      ASSERT_TRUE(WaitUntil(
          [&] {
            Tally t;
            auto th = Download(t, port, ns_->inside_addr(), dest_->port(), 1, 1000);
            JoinAll(th);
            if (t.failed) std::this_thread::sleep_for(200ms);
            return t.failed == 0;
          },
          60s))
          << daemon_->Stderr();
    }
  }

  std::string Report() const {
    return "\nexit daemon:\n" + daemon_->Stderr() + "\nconsumer (16):\n" + manyProc_->Stderr() +
           "\nconsumer (1):\n" + oneProc_->Stderr();
  }

  std::unique_ptr<testing::NetNamespace> ns_;
  std::unique_ptr<testing::DestServer> dest_;
  testing::TempDir dir_;
  std::unique_ptr<testing::CoordinatorProc> coord_;
  MemberHome exit_, many_, one_;
  std::unique_ptr<Daemon> daemon_;
  uint16_t manyPort_ = 0, onePort_ = 0;
  std::unique_ptr<BackgroundProcess> manyProc_, oneProc_;
};

TEST_F(ExitUsage, MembersShareTheLinkTheFiguresMatchAndTheCapHolds) {
  // The usage so far: the downloads that waited for the exit.
  auto before = daemon_->Usage();
  ASSERT_TRUE(before) << Report();
  int64_t base_down[2] = {0, 0}, base_up[2] = {0, 0}, base_total[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (auto* m = Find(*before, (i == 0 ? many_ : one_).peer_id())) {
      base_down[i] = m->bytes_down;
      base_up[i] = m->bytes_up;
      base_total[i] = m->total;
    }
  }

  // The same total each: 16 downloads against one.
  const int64_t kEach = 1'500'000;
  Tally many, one;
  auto many_threads = Download(many, manyPort_, ns_->inside_addr(), dest_->port(), 16, kEach);
  auto one_threads = Download(one, onePort_, ns_->inside_addr(), dest_->port(), 1, 16 * kEach);
  // The share of each when the first of them has everything.
  int64_t at_first[2] = {0, 0};
  ASSERT_TRUE(WaitUntil(
      [&] {
        int64_t a = many.received, b = one.received;
        if (a < 16 * kEach && b < 16 * kEach && many.failed == 0 && one.failed == 0) return false;
        at_first[0] = a;
        at_first[1] = b;
        return true;
      },
      180s))
      << Report();
  JoinAll(many_threads);
  JoinAll(one_threads);
  ASSERT_EQ(many.failed, 0) << Report();
  ASSERT_EQ(one.failed, 0) << Report();
  double share_many = static_cast<double>(at_first[0]) / static_cast<double>(at_first[0] + at_first[1]);
  std::printf("16 downloads: %lld bytes (%.1f %%), 1 download: %lld bytes (%.1f %%)\n",
              static_cast<long long>(at_first[0]), 100 * share_many, static_cast<long long>(at_first[1]),
              100 * (1 - share_many));
  EXPECT_GE(share_many, 0.4) << Report();
  EXPECT_LE(share_many, 0.6) << Report();

  // The exit counted what each consumer sent and received, once every
  // connection is over.
  const Tally* tallies[2] = {&many, &one};
  const int conns[2] = {16, 1};
  std::optional<api::Usage> u;
  ASSERT_TRUE(WaitUntil(
      [&] {
        u = daemon_->Usage();
        if (!u) return false;
        for (const auto* home : {&many_, &one_}) {
          auto* m = Find(*u, home->peer_id());
          if (!m || m->active != 0) return false;
        }
        return true;
      },
      30s))
      << Report();
  for (int i = 0; i < 2; ++i) {
    const MemberHome& home = i == 0 ? many_ : one_;
    SCOPED_TRACE(home.peer_id());
    auto* m = Find(*u, home.peer_id());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->bytes_down - base_down[i], tallies[i]->received.load());
    EXPECT_EQ(m->bytes_up - base_up[i], tallies[i]->sent.load());
    EXPECT_EQ(m->total - base_total[i], conns[i]);
    EXPECT_EQ(m->today_down, m->bytes_down);
    EXPECT_FALSE(m->virtual_ip.empty());
    EXPECT_GT(m->last_seen, 0);
  }
  ASSERT_EQ(u->history.size(), 60u);
  int64_t history_down = 0;
  for (const auto& h : u->history) history_down += h.bytes_down;
  EXPECT_GE(history_down, many.received + one.received);

  // "emberlane usage" shows the same figures, row by row.
  auto cli = exit_.Run({"usage", "-control", "127.0.0.1:" + std::to_string(daemon_->port())});
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  for (const auto& m : u->members) {
    bool found = false;
    std::istringstream lines(cli.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(m.virtual_ip) == std::string::npos) continue;
      found = true;
      EXPECT_NE(line.find(client::HumanBytes(m.today_up + m.today_down)), std::string::npos) << line;
      EXPECT_NE(line.find(client::HumanBytes(m.bytes_up + m.bytes_down)), std::string::npos) << line;
      EXPECT_EQ(testing::Fields(line).back(), "0") << line;
    }
    EXPECT_TRUE(found) << cli.out;
  }

  // With a cap per member, four downloads of one member get the cap
  // together.
  const int64_t kCap = 1'000'000;
  HttpReply on = daemon_->Post("/api/provide", "{\"enabled\":true,\"member_rate\":\"1MB/s\"}");
  ASSERT_EQ(on.status, 200) << on.body;
  Tally capped;
  auto start = std::chrono::steady_clock::now();
  auto capped_threads = Download(capped, manyPort_, ns_->inside_addr(), dest_->port(), 4, kEach);
  JoinAll(capped_threads);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(capped.failed, 0) << Report();
  double rate = static_cast<double>(capped.received) / seconds;
  std::printf("4 downloads under a cap of 1 MB/s: %.0f bytes/s\n", rate);
  EXPECT_LE(rate, kCap * 1.1) << Report();
  EXPECT_GE(rate, kCap * 0.9) << Report();

  // A restart keeps the figures and the cap.
  ASSERT_TRUE(WaitUntil(
      [&] {
        u = daemon_->Usage();
        auto* m = u ? Find(*u, many_.peer_id()) : nullptr;
        return m && m->active == 0;
      },
      30s))
      << Report();
  // The exit writes its file once no connection is open; the daemon may
  // be stopped any time after that.
  const std::string file = exit_.Env().at("HOME") + "/.config/emberlane/usage.json";
  const auto idle_at = std::filesystem::file_time_type::clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        auto t = std::filesystem::last_write_time(file, ec);
        return !ec && t >= idle_at;
      },
      30s))
      << Report();
  EXPECT_EQ(daemon_->Stop(), 0) << Report();
  daemon_->Start();
  std::optional<api::Usage> again;
  ASSERT_TRUE(WaitUntil([&] { return (again = daemon_->Usage()).has_value(); }, 30s)) << Report();
  EXPECT_EQ(again->member_rate, kCap);
  for (const auto& m : u->members) {
    auto* a = Find(*again, m.peer_id);
    ASSERT_NE(a, nullptr) << m.peer_id;
    EXPECT_EQ(a->bytes_down, m.bytes_down);
    EXPECT_EQ(a->bytes_up, m.bytes_up);
    EXPECT_EQ(a->total, m.total);
    EXPECT_EQ(a->last_seen, m.last_seen);
  }
}

}  // namespace
}  // namespace emberlane
