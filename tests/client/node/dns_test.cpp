// The exit's name resolution against a name server of the test's own on
// loopback, one that answers some names and never answers others: a
// lookup that hangs holds up no other, ends at its deadline or when its
// caller is cancelled, and leaves no socket behind.
#include "client/node/dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "client/node/exit.h"
#include "common/runtime.h"
#include "p2p/transport/tcp.h"
#include "support/fds.h"

namespace emberlane::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers over UDP on 127.0.0.1:
//   normal.test   A 203.0.113.9
//   both.test     A 203.0.113.9, AAAA 2001:db8::9
//   loop.test     A 127.0.0.1
//   gone.*        no such name
// and never answers any other question.
class FakeNameServer {
 public:
  FakeNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Questions left unanswered so far.
  size_t ignored() const { return ignored_; }

 private:
  void Serve() {
    uint8_t q[1500];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17) continue;
      std::string name;
      size_t off = 12;
      while (off < static_cast<size_t>(n) && q[off] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + off + 1), q[off]);
        off += 1 + q[off];
      }
      if (off + 5 > static_cast<size_t>(n)) continue;
      const size_t question_end = off + 5;
      const uint16_t type = static_cast<uint16_t>(q[off + 1] << 8 | q[off + 2]);
      const bool gone = name.rfind("gone.", 0) == 0;
      if (name != "normal.test" && name != "both.test" && name != "loop.test" && !gone) {
        ++ignored_;
        continue;
      }
      // The header and the question, no other sections.
      std::vector<uint8_t> r(q, q + question_end);
      r[2] = 0x81;  // a response to a recursive query
      r[3] = gone ? 0x83 : 0x80;
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      auto answer = [&](uint16_t rtype, std::vector<uint8_t> rdata) {
        ++r[7];
        // A pointer to the question's name, the type, IN, a TTL of 60.
        r.insert(r.end(), {0xc0, 0x0c, static_cast<uint8_t>(rtype >> 8), static_cast<uint8_t>(rtype), 0, 1, 0, 0,
                           0, 60, 0, static_cast<uint8_t>(rdata.size())});
        r.insert(r.end(), rdata.begin(), rdata.end());
      };
      if (type == 1 && (name == "normal.test" || name == "both.test")) answer(1, {203, 0, 113, 9});
      if (type == 1 && name == "loop.test") answer(1, {127, 0, 0, 1});
      if (type == 28 && name == "both.test") answer(28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> ignored_{0};
  std::thread thread_;
};

std::string Text(const Result<std::vector<asio::ip::address>>& r) {
  if (!r) return r.error().message();
  std::vector<std::string> all;
  for (const auto& a : r.value()) all.push_back(a.to_string());
  std::sort(all.begin(), all.end());
  std::string out;
  for (const auto& a : all) out += (out.empty() ? "" : " ") + a;
  return out;
}

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration of the test's own: no search domains of the machine,
    // the fake server as the only name server.
    conf_path_ = ::testing::TempDir() + "/resolv-" + std::to_string(::getpid()) + ".conf";
    std::ofstream(conf_path_) << "nameserver 127.0.0.1\n";
    cfg_.resolv_conf = conf_path_;
    cfg_.servers = server_.address();
  }
  void TearDown() override { ::unlink(conf_path_.c_str()); }

  Result<std::vector<asio::ip::address>> Lookup(const std::string& name, Clock::duration limit = 10s) {
    return RunBlocking<std::vector<asio::ip::address>>(rt_.executor(), Resolve(name, cfg_, Clock::now() + limit));
  }

  // The descriptors open between lookups. One lookup first, so that the
  // event loop's own (created at its first I/O) are counted.
  size_t Baseline() {
    EXPECT_TRUE(Lookup("normal.test"));
    return testing::OpenFds();
  }

  // Waits (bounded) until the server has left n questions unanswered.
  void AwaitIgnored(size_t n) {
    for (int i = 0; i < 3000 && server_.ignored() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(server_.ignored(), n);
  }

  Runtime rt_{2};
  FakeNameServer server_;
  std::string conf_path_;
  ResolverConfig cfg_;
};

TEST_F(Dns, HostsFileThenNameServer) {
  struct Case {
    std::string name;
    std::string want;  // every address, sorted, or the error
  } cases[] = {
      {"normal.test", "203.0.113.9"},
      {"both.test", "2001:db8::9 203.0.113.9"},
      {"gone.test", "lookup gone.test: no such host"},
      {"bad..name", "lookup bad..name: no such host"},
      // From the hosts file, never asked of the name server (which would
      // leave it unanswered).
      {"localhost", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Lookup(c.name)), c.want) << c.name;
  EXPECT_EQ(server_.ignored(), 0u);
  EXPECT_EQ(ActiveLookups(), 0u);
}

TEST_F(Dns, AServerListIsCheckedAtTheStart) {
  cfg_.servers = "not an address";
  auto r = Lookup("normal.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kInvalid)) << r.error().message();
}

// Fifty exit dials whose names the server never answers do not hold up one
// whose name it answers; each of them ends at the exit's limit, and nothing
// of them stays open.
TEST_F(Dns, HangingLookupsEndAtTheExitLimitAndDelayNoOther) {
  auto listener = p2p::transport::Listen(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string port = std::to_string(listener->local_endpoint().port());
  auto none = std::make_shared<const exitpolicy::Policy>();
  auto dial = [this, none](std::string target) {
    auto r = RunBlocking<std::shared_ptr<net::TcpConn>>(rt_.executor(), DialTarget(target, none, cfg_));
    if (r) (*r)->Close();
    return r ? std::string() : r.error().message();
  };
  const size_t fds = Baseline();

  std::vector<std::future<std::string>> hanging;
  for (int i = 0; i < 50; ++i)
    hanging.push_back(std::async(std::launch::async, dial, "hang" + std::to_string(i) + ".test:80"));
  AwaitIgnored(50);
  EXPECT_EQ(dial("loop.test:" + port), "");
  size_t still_waiting = 0;
  for (auto& h : hanging) still_waiting += h.wait_for(0s) != std::future_status::ready;
  EXPECT_EQ(still_waiting, 50u) << "the answered dial came after hanging ones ended";
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(hanging[i].wait_for(60s), std::future_status::ready);
    EXPECT_EQ(hanging[i].get(), "lookup hang" + std::to_string(i) + ".test: i/o timeout");
  }
  EXPECT_EQ(ActiveLookups(), 0u);
  EXPECT_EQ(testing::OpenFds(), fds);
}

// A cancelled caller (its connection closed, its node shut down) ends its
// lookup at once: the queries, the retries and the sockets go with it.
TEST_F(Dns, ACancelledLookupEndsItsQuery) {
  const size_t fds = Baseline();
  struct Pending {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    std::promise<Result<std::vector<asio::ip::address>>> done;
  };
  std::vector<std::unique_ptr<Pending>> pending;
  for (int i = 0; i < 10; ++i) {
    auto p = std::make_unique<Pending>();
    p->strand = asio::make_strand(rt_.executor());
    asio::co_spawn(p->strand, Resolve("hang" + std::to_string(i) + ".test", cfg_, Clock::now() + 60s),
                   asio::bind_cancellation_slot(p->signal->slot(), [p = p.get()](std::exception_ptr e, auto r) {
                     p->done.set_value(e ? Fail("exception") : std::move(r));
                   }));
    pending.push_back(std::move(p));
  }
  AwaitIgnored(10);
  EXPECT_EQ(ActiveLookups(), 10u);
  for (auto& p : pending) asio::post(p->strand, [s = p->signal] { s->emit(asio::cancellation_type::terminal); });
  for (auto& p : pending) {
    auto f = p->done.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "the cancellation did not end the lookup";
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::kCancelled)) << r.error().message();
  }
  EXPECT_EQ(ActiveLookups(), 0u);
  EXPECT_EQ(testing::OpenFds(), fds);
}

}  // namespace
}  // namespace emberlane::client
