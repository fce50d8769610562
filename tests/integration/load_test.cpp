// Load on real processes. Ten thousand proxied connections open at once
// through one hop (consumer, exit, a destination of the test's own), a long
// run of short proxied connections, and ten thousand event streams on the
// coordinator. Every case prints the descriptors and resident memory of the
// processes before the load, at its peak and after it, and checks that all
// of the load was served and that what it took was given back.
//
// The connection counts can be changed through the environment
// (EMBERLANE_LOAD_CONCURRENT, EMBERLANE_LOAD_SHORT, EMBERLANE_LOAD_STREAMS);
// bench/socks-load runs the long version.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/coord/state.h"
#include "integration/node_network.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::MemberHome;
using testing::NetNamespace;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kReady = "running. Ctrl-C to stop.";
// Longer than the interval at which the programs hand freed memory back.
constexpr auto kTrimWait = 12s;

size_t EnvCount(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

// Raises this process's descriptor limit to at least want (the hard limit
// too, where the system lets us); the processes the test starts inherit it.
// False when the limit stays below want.
bool RaiseFileLimit(rlim_t want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max < want) {
    rlimit higher{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &higher) == 0) return true;
  }
  rl.rlim_cur = rl.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur >= want;
}

// ---- what a process holds ------------------------------------------------------------

struct Usage {
  size_t fds = 0;
  size_t rss_kib = 0;
};

Usage UsageOf(int pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++u.fds;
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return u;
}

// Within 10 % of the start, or no higher at all.
bool Within(size_t before, size_t after) { return after <= before + before / 10; }

// One process's figures through a load: before, at the peak, after.
struct Figures {
  std::string name;
  int pid = 0;
  Usage before, peak, after;
};

void Print(const std::string& title, const std::vector<Figures>& all, size_t per = 0) {
  std::printf("%s\n", title.c_str());
  std::printf("  %-12s %24s %36s%s\n", "process", "fds before/peak/after", "RSS KiB before/peak/after",
              per ? "   KiB per unit at peak" : "");
  for (const auto& f : all) {
    char fds[64], rss[80];
    std::snprintf(fds, sizeof fds, "%zu / %zu / %zu", f.before.fds, f.peak.fds, f.after.fds);
    std::snprintf(rss, sizeof rss, "%zu / %zu / %zu", f.before.rss_kib, f.peak.rss_kib, f.after.rss_kib);
    std::printf("  %-12s %24s %36s", f.name.c_str(), fds, rss);
    if (per) std::printf("   %.2f", (static_cast<double>(f.peak.rss_kib) - f.before.rss_kib) / per);
    std::printf("\n");
  }
  std::fflush(stdout);
}

// Polls until every process is back within bounds of where it started, or
// the settle time is over; records the last figures as "after".
void Settle(std::vector<Figures>& all, const std::function<bool(const Figures&)>& ok, std::chrono::seconds limit) {
  const auto end = SteadyClock::now() + limit;
  for (;;) {
    bool all_ok = true;
    for (auto& f : all) {
      f.after = UsageOf(f.pid);
      all_ok = all_ok && ok(f);
    }
    if (all_ok || SteadyClock::now() >= end) return;
    std::this_thread::sleep_for(500ms);
  }
}

// ---- the destination -----------------------------------------------------------------

// Echoes what each connection sends and closes it when the client does, for
// any number of connections, in a process of its own (so that its
// descriptors count against its own limit, not the test's). Create it
// before the test starts any thread.
class EchoServer {
 public:
  explicit EchoServer(int listen_fd) : listen_(listen_fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(listen_, 4096);
    ::fcntl(listen_, F_SETFL, ::fcntl(listen_, F_GETFL) | O_NONBLOCK);
    void* shared = ::mmap(nullptr, sizeof(std::atomic<size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    open_ = new (shared) std::atomic<size_t>(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      Loop();
      ::_exit(0);
    }
    ::close(listen_);
  }
  ~EchoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::munmap(open_, sizeof *open_);
  }
  uint16_t port() const { return port_; }
  int pid() const { return pid_; }
  // Connections open at the destination now.
  size_t open() const { return open_->load(); }

 private:
  void Watch(int ep, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  [[noreturn]] void Loop() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    Watch(ep, listen_);
    std::vector<epoll_event> evs(256);
    char buf[4096];
    for (;;) {
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == listen_) {
          for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            Watch(ep, c);
            open_->fetch_add(1);
          }
          continue;
        }
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          // A few bytes at a time: they fit the socket buffer.
          if (::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) == r) continue;
        } else if (r < 0 && errno == EAGAIN) {
          continue;
        }
        ::close(fd);
        open_->fetch_sub(1);
      }
    }
  }

  int listen_;
  int pid_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t>* open_ = nullptr;
};

// ---- many clients on one thread --------------------------------------------------------

// Connections to a loopback port, driven together: each sends its opening
// bytes and reads until its answer is complete. A connection that is done
// either stays open (for a later round) or is closed at once.
class Swarm {
 public:
  // opening(i): the bytes connection i sends first. answer(i, got): 1 when
  // got is the whole answer, -1 when it is wrong, 0 while more must come.
  using Opening = std::function<std::string(size_t)>;
  using Answer = std::function<int(size_t, const std::string&)>;

  ~Swarm() { CloseAll(); }

  struct Outcome {
    size_t ok = 0, refused = 0, closed = 0, timed_out = 0;
    std::string first_failure;
  };

  // Runs n connections to port, at most in_flight at a time, until all are
  // done or limit passes. keep: the connections that succeed stay open.
  Outcome Run(uint16_t port, size_t n, size_t in_flight, bool keep, const Opening& opening, const Answer& answer,
              std::chrono::seconds limit) {
    Outcome out;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::map<int, Conn> live;
    size_t started = 0;
    const auto end = SteadyClock::now() + limit;
    auto fail = [&](int fd, size_t* counter, const std::string& why) {
      ++*counter;
      if (out.first_failure.empty()) out.first_failure = why;
      ::close(fd);
      live.erase(fd);
    };
    std::vector<epoll_event> evs(1024);
    while ((started < n || !live.empty()) && SteadyClock::now() < end) {
      while (started < n && live.size() < in_flight) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          if (out.first_failure.empty()) out.first_failure = std::string("socket: ") + std::strerror(errno);
          ++out.closed;
          ++started;
          continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
          if (out.first_failure.empty()) out.first_failure = std::string("connect: ") + std::strerror(errno);
          ::close(fd);
          ++out.closed;
          ++started;
          continue;
        }
        live[fd] = Conn{started++, false, {}};
        epoll_event ev{};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      }
      int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 200);
      for (int i = 0; i < k; ++i) {
        const int fd = evs[i].data.fd;
        auto it = live.find(fd);
        if (it == live.end()) continue;
        Conn& c = it->second;
        if (!c.sent) {
          if (!(evs[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) continue;
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          const std::string first = opening(c.index);
          if (err != 0 || ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(first.size())) {
            fail(fd, &out.closed, std::string("connect to the port: ") + std::strerror(err ? err : errno));
            continue;
          }
          c.sent = true;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
          continue;
        }
        char buf[4096];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EAGAIN) continue;
        if (r <= 0) {
          fail(fd, &out.closed, "closed after " + std::to_string(c.got.size()) + " bytes of the answer");
          continue;
        }
        c.got.append(buf, static_cast<size_t>(r));
        const int verdict = answer(c.index, c.got);
        if (verdict == 0) continue;
        if (verdict < 0) {
          fail(fd, &out.refused, "wrong answer: " + Printable(c.got));
          continue;
        }
        ++out.ok;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        if (keep) {
          kept_.push_back(fd);
        } else {
          ::close(fd);
        }
        live.erase(it);
      }
    }
    for (auto& [fd, c] : live) {
      ++out.timed_out;
      ::close(fd);
    }
    if (!live.empty() && out.first_failure.empty()) out.first_failure = "no answer in time";
    ::close(ep);
    return out;
  }

  // Every kept connection sends payload(i) and reads the same back, all at
  // once; returns how many did within limit.
  size_t EchoRound(const Opening& payload, std::chrono::seconds limit) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::map<int, std::pair<std::string, std::string>> want_got;
    for (size_t i = 0; i < kept_.size(); ++i) {
      std::string p = payload(i);
      if (::send(kept_[i], p.data(), p.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(p.size())) continue;
      want_got[kept_[i]] = {p, ""};
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = kept_[i];
      ::epoll_ctl(ep, EPOLL_CTL_ADD, kept_[i], &ev);
    }
    size_t done = 0, pending = want_got.size();
    const auto end = SteadyClock::now() + limit;
    std::vector<epoll_event> evs(1024);
    while (pending > 0 && SteadyClock::now() < end) {
      int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 200);
      for (int i = 0; i < k; ++i) {
        const int fd = evs[i].data.fd;
        auto& [want, got] = want_got[fd];
        char buf[256];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EAGAIN) continue;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        --pending;
        if (r <= 0) continue;
        got.append(buf, static_cast<size_t>(r));
        if (got == want) {
          ++done;
        } else if (want.rfind(got, 0) == 0) {
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &evs[i]);
          ++pending;
        }
      }
    }
    ::close(ep);
    return done;
  }

  size_t kept() const { return kept_.size(); }
  void CloseAll() {
    for (int fd : kept_) ::close(fd);
    kept_.clear();
  }

 private:
  struct Conn {
    size_t index = 0;
    bool sent = false;
    std::string got;
  };
  static std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s.substr(0, 64)) {
      char b[8];
      std::snprintf(b, sizeof b, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
      out += b;
    }
    return out;
  }
  std::vector<int> kept_;
};

// Eight bytes of a connection's own.
std::string Tag(size_t i, char round) {
  char b[16];
  std::snprintf(b, sizeof b, "%c%07zu", round, i % 10000000);
  return b;
}

// The SOCKS5 greeting and CONNECT request for dest:port with the first
// payload bytes behind them, in one write (as clients with optimistic data
// do); the answer is the method choice, the 10-byte reply and the echo.
std::string SocksOpening(const std::string& dest, uint16_t port, const std::string& payload) {
  std::string s = {5, 1, 0, 5, 1, 0, 1};
  in_addr a{};
  ::inet_pton(AF_INET, dest.c_str(), &a);
  s.append(reinterpret_cast<const char*>(&a), 4);
  s.push_back(static_cast<char>(port >> 8));
  s.push_back(static_cast<char>(port & 0xff));
  return s + payload;
}

int SocksAnswer(const std::string& got, const std::string& payload) {
  if (got.size() >= 4 && (got[0] != 5 || got[1] != 0 || got[2] != 5 || got[3] != 0)) return -1;
  if (got.size() < 12 + payload.size()) return 0;
  return got.compare(12, std::string::npos, payload) == 0 ? 1 : -1;
}

// ---- one hop: a coordinator, an exit, a consumer ---------------------------------------

class ProxyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every process holds one descriptor per proxied connection: the test
    // (the clients), the destination, the consumer and the exit, which
    // inherit the test's limit.
    const rlim_t want = EnvCount("EMBERLANE_LOAD_CONCURRENT", 10000) + 1000;
    if (!RaiseFileLimit(want)) GTEST_SKIP() << "the descriptor limit cannot be raised to " << want;
    std::string err;
    ns_ = NetNamespace::Create(&err);
    if (!ns_) GTEST_SKIP() << "no network namespace for the destination (" << err << ")";
    // The namespace is the test's own: a wide port range and reuse of
    // ports in TIME_WAIT let the exit make a hundred thousand connections
    // to one destination in a row.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535";
    std::ofstream("/proc/sys/net/ipv4/tcp_tw_reuse") << "1";
    int fd = ns_->ListenInside(0, &err);
    ASSERT_GE(fd, 0) << err;
    dest_ = std::make_unique<EchoServer>(fd);
    coord_ = std::make_unique<testing::CoordinatorProc>(dir_ / "coordinator.db");
    ASSERT_FALSE(coord_->url().empty()) << coord_->Stderr();
    auto link = coord_->Invite(10);
    ASSERT_FALSE(link.invite.empty()) << coord_->Stderr();
    ASSERT_FALSE(exitHome_.Join(link).empty());
    ASSERT_FALSE(consumerHome_.Join(link).empty());
    ASSERT_EQ(exitHome_.Run({"consent", "--accept"}).exit_code, 0);
    exit_ = exitHome_.Up({"-provide"}, kReady, &err);
    ASSERT_TRUE(err.empty()) << err;
    socks_ = testing::FreePort();
    consumer_ = consumerHome_.Up({"-exit", exitHome_.peer_id(), "-socks", "127.0.0.1:" + std::to_string(socks_)},
                                 "SOCKS5 proxy on", &err);
    ASSERT_TRUE(err.empty()) << err;
    // Until the exit carries a first connection.
    ASSERT_TRUE(testing::WaitUntil([&] { return Short(1, 1).ok == 1; }, 60s)) << consumer_->Stderr();
  }

  // n proxied connections, in_flight at a time, each sending and reading
  // back eight bytes and then closing.
  Swarm::Outcome Short(size_t n, size_t in_flight, std::chrono::seconds limit = 60s) {
    Swarm s;
    return s.Run(
        socks_, n, in_flight, false,
        [&](size_t i) { return SocksOpening(ns_->inside_addr(), dest_->port(), Tag(i, 'a')); },
        [&](size_t i, const std::string& got) { return SocksAnswer(got, Tag(i, 'a')); }, limit);
  }

  std::vector<Figures> Processes() {
    return {{"consumer", consumer_->pid(), UsageOf(consumer_->pid()), {}, {}},
            {"exit", exit_->pid(), UsageOf(exit_->pid()), {}, {}}};
  }

  std::string Logs() { return "consumer:\n" + consumer_->Stderr() + "\nexit:\n" + exit_->Stderr(); }

  testing::TempDir dir_;
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<EchoServer> dest_;
  std::unique_ptr<testing::CoordinatorProc> coord_;
  MemberHome exitHome_, consumerHome_;
  std::unique_ptr<BackgroundProcess> exit_, consumer_;
  uint16_t socks_ = 0;
};

void Report(const Swarm::Outcome& o, size_t n) {
  std::printf("  %zu of %zu served; refused %zu, closed %zu, no answer %zu%s%s\n", o.ok, n, o.refused, o.closed,
              o.timed_out, o.first_failure.empty() ? "" : "; first failure: ", o.first_failure.c_str());
}

TEST_F(ProxyLoad, TenThousandConcurrentConnectionsAreServedAndGiveBackWhatTheyTook) {
  const size_t n = EnvCount("EMBERLANE_LOAD_CONCURRENT", 10000);
  // A first round of the same load, whose figures are printed too: the
  // memory a first load leaves behind (allocator pages still holding a few
  // live blocks, tables grown to the peak) stays, but a second load must
  // give back all it takes.
  auto first = Processes();
  {
    Swarm warm;
    auto o = warm.Run(
        socks_, n, 1000, true,
        [&](size_t i) { return SocksOpening(ns_->inside_addr(), dest_->port(), Tag(i, 'a')); },
        [&](size_t i, const std::string& got) { return SocksAnswer(got, Tag(i, 'a')); }, 300s);
    ASSERT_EQ(o.ok, n) << o.first_failure << "\n" << Logs();
    for (auto& f : first) f.peak = UsageOf(f.pid);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return dest_->open() == 0; }, 60s));
  std::this_thread::sleep_for(kTrimWait);
  for (auto& f : first) f.after = UsageOf(f.pid);
  Print("first round: " + std::to_string(n) + " concurrent proxied connections", first, n);
  auto figures = Processes();

  const auto start = SteadyClock::now();
  Swarm swarm;
  auto o = swarm.Run(
      socks_, n, 1000, true,
      [&](size_t i) { return SocksOpening(ns_->inside_addr(), dest_->port(), Tag(i, 'a')); },
      [&](size_t i, const std::string& got) { return SocksAnswer(got, Tag(i, 'a')); }, 300s);
  const double open_s = std::chrono::duration<double>(SteadyClock::now() - start).count();
  // All of them open at once, each carries a second exchange.
  const size_t echoed = swarm.EchoRound([](size_t i) { return Tag(i, 'b'); }, 120s);
  const size_t at_dest = dest_->open();
  for (auto& f : figures) f.peak = UsageOf(f.pid);
  swarm.CloseAll();
  Settle(
      figures, [](const Figures& f) { return Within(f.before.fds, f.after.fds) && Within(f.before.rss_kib, f.after.rss_kib); },
      120s);

  Print(std::to_string(n) + " concurrent proxied connections through one hop (opened in " +
            std::to_string(static_cast<int>(open_s)) + " s)",
        figures, n);
  Report(o, n);
  std::printf("  %zu of them carried a second exchange with all open; %zu open at the destination\n", echoed, at_dest);
  EXPECT_EQ(o.ok, n) << o.first_failure << "\n" << Logs();
  EXPECT_EQ(echoed, n);
  EXPECT_EQ(at_dest, n);
  for (const auto& f : figures) {
    EXPECT_TRUE(Within(f.before.fds, f.after.fds)) << f.name << " kept descriptors: " << f.after.fds;
    EXPECT_TRUE(Within(f.before.rss_kib, f.after.rss_kib)) << f.name << " kept memory: " << f.after.rss_kib << " KiB";
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return dest_->open() == 0; }, 60s)) << dest_->open() << " still open";
}

TEST_F(ProxyLoad, ShortConnectionsInARowLeaveNoDescriptorsBehind) {
  const size_t n = EnvCount("EMBERLANE_LOAD_SHORT", 10000);
  ASSERT_EQ(Short(200, 4).ok, 200u);
  ASSERT_TRUE(testing::WaitUntil([&] { return dest_->open() == 0; }, 60s));
  std::this_thread::sleep_for(2s);
  auto figures = Processes();

  // In slices, to see the peak on the way.
  const size_t slices = 10;
  Swarm::Outcome total;
  const auto start = SteadyClock::now();
  for (size_t s = 0; s < slices; ++s) {
    const size_t k = n / slices + (s < n % slices ? 1 : 0);
    auto o = Short(k, 4, 600s);
    total.ok += o.ok;
    total.refused += o.refused;
    total.closed += o.closed;
    total.timed_out += o.timed_out;
    if (total.first_failure.empty()) total.first_failure = o.first_failure;
    for (auto& f : figures) {
      Usage u = UsageOf(f.pid);
      f.peak.fds = std::max(f.peak.fds, u.fds);
      f.peak.rss_kib = std::max(f.peak.rss_kib, u.rss_kib);
    }
  }
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  Settle(figures, [](const Figures& f) { return f.after.fds <= f.before.fds; }, 60s);

  Print(std::to_string(n) + " short proxied connections in a row, four at a time (" +
            std::to_string(static_cast<int>(secs)) + " s, " + std::to_string(static_cast<int>(n / secs)) +
            " per second)",
        figures);
  Report(total, n);
  EXPECT_EQ(total.ok, n) << total.first_failure << "\n" << Logs();
  for (const auto& f : figures) {
    EXPECT_LE(f.after.fds, f.before.fds) << f.name << " kept descriptors";
  }
}

// ---- the coordinator's event streams ---------------------------------------------------

TEST(CoordinatorLoad, TenThousandEventStreams) {
  const size_t n = EnvCount("EMBERLANE_LOAD_STREAMS", 10000);
  if (!RaiseFileLimit(n + 1000)) GTEST_SKIP() << "the descriptor limit cannot be raised to " << n + 1000;
  testing::TempDir dir;
  testing::CoordinatorProc coord(dir / "coordinator.db");
  ASSERT_FALSE(coord.url().empty()) << coord.Stderr();
  auto link = coord.Invite(1);
  MemberHome member;
  ASSERT_FALSE(member.Join(link).empty());
  auto st = client::LoadState(member.state_path());
  ASSERT_TRUE(st) << st.error().message();
  const uint16_t port = static_cast<uint16_t>(std::stoi(coord.url().substr(coord.url().rfind(':') + 1)));
  const std::string request = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              st->member_token + "\r\n\r\n";
  auto opening = [&](size_t) { return request; };
  auto answer = [](size_t, const std::string& got) {
    if (got.size() >= 12 && got.rfind("HTTP/1.1 200", 0) != 0) return -1;
    return got.find(": connected\n\n") != std::string::npos ? 1 : 0;
  };
  // A first round of the same load, as for the proxied connections.
  std::vector<Figures> first = {{"coordinator", coord.pid(), UsageOf(coord.pid()), {}, {}}};
  {
    Swarm warm;
    ASSERT_EQ(warm.Run(port, n, 1000, true, opening, answer, 300s).ok, n);
    first[0].peak = UsageOf(coord.pid());
  }
  std::this_thread::sleep_for(kTrimWait);
  first[0].after = UsageOf(coord.pid());
  Print("first round: " + std::to_string(n) + " event streams", first, n);
  std::vector<Figures> figures = {{"coordinator", coord.pid(), UsageOf(coord.pid()), {}, {}}};

  Swarm swarm;
  auto o = swarm.Run(port, n, 1000, true, opening, answer, 300s);
  std::this_thread::sleep_for(1s);
  figures[0].peak = UsageOf(figures[0].pid);
  swarm.CloseAll();
  Settle(
      figures, [](const Figures& f) { return Within(f.before.fds, f.after.fds) && Within(f.before.rss_kib, f.after.rss_kib); },
      120s);
  Print(std::to_string(n) + " event streams open on the coordinator", figures, n);
  Report(o, n);
  EXPECT_EQ(o.ok, n) << o.first_failure << "\n" << coord.Stderr();
  EXPECT_TRUE(Within(figures[0].before.fds, figures[0].after.fds)) << "descriptors kept: " << figures[0].after.fds;
  EXPECT_TRUE(Within(figures[0].before.rss_kib, figures[0].after.rss_kib))
      << "memory kept: " << figures[0].after.rss_kib << " KiB";
}

}  // namespace
}  // namespace emberlane
