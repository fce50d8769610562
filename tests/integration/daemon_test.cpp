// emberlane daemon as a process: the control token file at every start,
// the log line and the fatal path of an occupied control address, an
// unjoined daemon, and a join through the control API with an invite link
// from the coordinator, a connect and a fetch through the daemon's SOCKS5
// port to a destination in a network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "api/invite.h"
#include "integration/node_network.h"
#include "support/http_client.h"

namespace emberlane {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundProcess;
using testing::HttpDo;
using testing::HttpHeaders;
using testing::HttpReply;
using testing::MemberHome;
using testing::WaitUntil;

constexpr const char* kUnjoinedStatus = "{\"joined\":false,\"connected\":false,\"providing\":false,\"proxy_applied\":false}\n";

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

HttpHeaders Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// The environment in which gsettings keeps the desktop settings in a file
// under the member's HOME, where a test can read them back.
std::map<std::string, std::string> DesktopEnv(const MemberHome& home) {
  auto env = home.Env();
  env["GSETTINGS_BACKEND"] = "keyfile";
  env["DBUS_SESSION_BUS_ADDRESS"] = "<unset>";
  return env;
}

std::string Gsettings() {
  for (const char* path : {"/usr/bin/gsettings", "/bin/gsettings", "/usr/local/bin/gsettings"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// The desktop proxy mode in the member's settings file, as gsettings prints it.
std::string ProxyMode(const MemberHome& home) {
  auto r = testing::RunProcess({Gsettings(), "get", "org.gnome.system.proxy", "mode"}, DesktopEnv(home));
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool Listening(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A daemon under a member's HOME. The desktop proxy setting of the machine
// is never touched: gsettings gets a settings store in memory (or, with
// keyfile, a file under the member's HOME), or is not found at all.
class Daemon {
 public:
  Daemon(const MemberHome& home, uint16_t control_port, uint16_t socks_port, bool without_gsettings = false,
         const std::string& gsettings_backend = "memory")
      : control_port_(control_port) {
    auto env = DesktopEnv(home);
    env["GSETTINGS_BACKEND"] = gsettings_backend;
    if (without_gsettings) env["PATH"] = "/nonexistent";
    proc_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{testing::BinDir() + "/emberlane", "daemon", "-control",
                                 "127.0.0.1:" + std::to_string(control_port), "-socks",
                                 "127.0.0.1:" + std::to_string(socks_port)},
        env, env.at("HOME"));
  }

  // Waits for the log line; returns the token file's path from it.
  std::string WaitForLogLine() {
    static const std::regex kLine(
        R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} control API on http://127\.0\.0\.1:(\d+) \(token at (.+)\)\n)");
    std::string path;
    WaitUntil(
        [&] {
          std::smatch m;
          std::string err = proc_->Stderr();
          if (!std::regex_search(err, m, kLine)) return false;
          EXPECT_EQ(m[2], std::to_string(control_port_));
          path = m[3];
          return true;
        },
        30s);
    return path;
  }
  // Waits until the control address answers.
  bool WaitServing() {
    return WaitUntil([&] { return HttpDo(control_port_, "GET", "/").status == 200; }, 30s);
  }

  HttpReply Get(const std::string& path, const std::string& token) {
    return HttpDo(control_port_, "GET", path, Bearer(token));
  }
  HttpReply Post(const std::string& path, const std::string& token, const std::string& body) {
    return HttpDo(control_port_, "POST", path, Bearer(token), body);
  }
  BackgroundProcess& proc() { return *proc_; }

 private:
  uint16_t control_port_;
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST(DaemonProcess, AFreshTokenAtEveryStartAndTheEarlierOneRefused) {
  MemberHome home;
  const std::string token_path = home.state_path().substr(0, home.state_path().rfind('/')) + "/control-token";
  std::string first;
  {
    // Also: without gsettings anywhere on PATH the daemon starts as usual.
    uint16_t port = testing::FreePort();
    Daemon d(home, port, testing::FreePort(), /*without_gsettings=*/true);
    EXPECT_EQ(d.WaitForLogLine(), token_path);
    ASSERT_TRUE(d.WaitServing()) << d.proc().Stderr();
    first = ReadWhole(token_path);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
    EXPECT_EQ(ModeOf(token_path), 0600u);

    // Unjoined: the page, and the status saying so.
    HttpReply page = HttpDo(port, "GET", "/");
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    HttpReply status = d.Get("/api/status", first);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, kUnjoinedStatus);
    HttpReply peers = d.Get("/api/peers", first);
    EXPECT_EQ(peers.status, 502);
    EXPECT_EQ(peers.body, "not joined\n");
    EXPECT_EQ(d.proc().Stop(SIGTERM, 5s), 0) << d.proc().Stderr();
    EXPECT_TRUE(d.proc().lines().empty()) << "nothing on standard output";
  }

  // A token file left readable by others is made private again before the
  // new token goes in.
  ASSERT_EQ(::chmod(token_path.c_str(), 0644), 0);
  uint16_t port = testing::FreePort();
  Daemon d(home, port, testing::FreePort());
  d.WaitForLogLine();
  ASSERT_TRUE(d.WaitServing()) << d.proc().Stderr();
  std::string second = ReadWhole(token_path);
  EXPECT_TRUE(std::regex_match(second, std::regex("[0-9a-f]{32}"))) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(ModeOf(token_path), 0600u);

  HttpReply old = d.Get("/api/status", first);
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.body, "unauthorized\n");
  EXPECT_EQ(d.Get("/api/status", second).body, kUnjoinedStatus);
}

TEST(DaemonProcess, ASecondNodeOnTheSameFolderEndsAtOnce) {
  MemberHome home;
  const std::string folder = home.state_path().substr(0, home.state_path().rfind('/'));
  uint16_t port = testing::FreePort();
  Daemon first(home, port, testing::FreePort());
  first.WaitForLogLine();
  ASSERT_TRUE(first.WaitServing()) << first.proc().Stderr();
  const std::string token = ReadWhole(folder + "/control-token");

  Daemon second(home, testing::FreePort(), testing::FreePort());
  auto code = second.proc().Wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  std::regex want(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} another emberlane node is using .+\n$)");
  EXPECT_TRUE(std::regex_match(second.proc().Stderr(), want)) << second.proc().Stderr();
  // The first one keeps its token file and goes on serving.
  EXPECT_EQ(ReadWhole(folder + "/control-token"), token);
  EXPECT_EQ(first.Get("/api/status", token).body, kUnjoinedStatus);
}

TEST(DaemonProcess, AnOccupiedControlPortIsFatalAfterTheLogLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  MemberHome home;
  Daemon d(home, port, testing::FreePort());
  auto code = d.proc().Wait(60s);
  ::close(fd);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  std::string p = std::to_string(port);
  std::regex want(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} control API on http://127\.0\.0\.1:)" + p +
                  R"( \(token at .+/control-token\)\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} listen tcp 127\.0\.0\.1:)" + p +
                  R"(: bind: address already in use\n$)");
  EXPECT_TRUE(std::regex_match(d.proc().Stderr(), want)) << d.proc().Stderr();
}

// A network with an exit and a destination the default exit policy allows
// (in a network namespace, so root only).
TEST(DaemonProcess, JoinWithAnInviteLinkThenConnectAndFetchThroughTheSocksPort) {
  std::string err;
  // A /24 of the benchmarking range that no other test's namespace uses,
  // so that one up at the same time on this machine cannot take the
  // destination's route.
  auto ns = testing::NetNamespace::Create(&err, "198.19.211");
  if (!ns) GTEST_SKIP() << "no network namespace for the destination (" << err << ")";
  int dest_fd = ns->ListenInside(0, &err);
  ASSERT_GE(dest_fd, 0) << err;
  testing::DestServer dest(dest_fd);

  testing::TempDir dir;
  testing::CoordinatorProc coord(dir / "coordinator.db");
  ASSERT_FALSE(coord.url().empty()) << coord.Stderr();
  MemberHome exit;
  ASSERT_FALSE(exit.Join(coord.Invite(1)).empty());
  ASSERT_EQ(exit.Run({"consent", "--accept"}).exit_code, 0);

  // The link exactly as the coordinator prints it.
  auto invite = testing::RunProcess(
      {testing::BinDir() + "/emberlane-coordinator", "invite", "-db", dir / "coordinator.db"});
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  std::string link = invite.out.substr(0, invite.out.find('\n'));

  MemberHome home;
  uint16_t port = testing::FreePort(), socks_port = testing::FreePort();
  Daemon d(home, port, socks_port);
  std::string token_path = d.WaitForLogLine();
  ASSERT_TRUE(d.WaitServing()) << d.proc().Stderr();
  std::string token = ReadWhole(token_path);

  HttpReply joined = d.Post("/api/join", token, "{\"link\":\"" + link + "\"}");
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_TRUE(std::regex_match(joined.body,
                               std::regex(R"(\{"joined":true,"network_id":"default","virtual_ip":"100\.64\.\d+\.\d+",)"
                                          R"("connected":false,"providing":false,"proxy_applied":false\}\n)")))
      << joined.body;
  // The exit starts once the daemon is a member, so that its first read of
  // the directory already allows it (a join while the exit is still
  // subscribing to the coordinator's events would reach it only at its
  // next periodic refresh).
  auto exit_proc = exit.Up({"-provide"}, "running. Ctrl-C to stop.", &err);
  ASSERT_TRUE(err.empty()) << err;

  HttpReply peers = d.Get("/api/peers", token);
  EXPECT_EQ(peers.status, 200);
  EXPECT_NE(peers.body.find(exit.peer_id()), std::string::npos) << peers.body;

  auto t0 = std::chrono::steady_clock::now();
  HttpReply connected = d.Post("/api/connect", token, "{\"exit_peer_id\":\"" + exit.peer_id() + "\",\"hops\":1}");
  ASSERT_EQ(connected.status, 200) << connected.body;
  EXPECT_NE(connected.body.find("\"connected\":true,\"current_exit\":\"" + exit.peer_id() + "\""), std::string::npos)
      << connected.body;
  EXPECT_NE(connected.body.find("\"socks_addr\":\"127.0.0.1:" + std::to_string(socks_port) + "\""),
            std::string::npos)
      << connected.body;
  EXPECT_NE(connected.body.find("\"hops\":1"), std::string::npos) << connected.body;

  std::string got;
  int reply = -2;
  std::chrono::steady_clock::duration first_byte{};
  WaitUntil(
      [&] {
        testing::SocksClient c;
        reply = c.Connect(socks_port, ns->inside_addr(), dest.port());
        if (reply != 0) {
          std::this_thread::sleep_for(200ms);
          return false;
        }
        if (!c.SendLine("GET 4096\n")) return false;
        got = c.ReadAll();
        if (got.empty()) return false;
        first_byte = std::chrono::steady_clock::now() - t0;
        return true;
      },
      60s);
  std::string want(4096, '\0');
  testing::Pattern(1).Fill(reinterpret_cast<uint8_t*>(want.data()), want.size());
  EXPECT_EQ(got.size(), want.size()) << "last SOCKS5 reply " << reply << "\nexit:\n"
                                     << exit_proc->Stderr() << "\ndaemon:\n" << d.proc().Stderr();
  EXPECT_TRUE(got == want) << "the destination's bytes, unchanged";
  std::printf("connect request to first proxied byte: %.0f ms\n",
              std::chrono::duration<double, std::milli>(first_byte).count());

  HttpReply metrics = d.Get("/api/metrics", token);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.body.find("\"consumer_total\":0"), std::string::npos) << metrics.body;

  HttpReply off = d.Post("/api/disconnect", token, "");
  EXPECT_EQ(off.status, 200);
  EXPECT_NE(off.body.find("\"connected\":false"), std::string::npos) << off.body;
  EXPECT_NE(off.body.find("\"socks_addr\":\"127.0.0.1:" + std::to_string(socks_port) + "\""), std::string::npos)
      << "the listener stays: " << off.body;
}

// Whether reply answered within bound.
bool AnsweredWithin(std::future<HttpReply>& reply, std::chrono::milliseconds bound) {
  return WaitUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, bound);
}

// Stops pid with SIGSTOP and waits until every thread of it has stopped:
// the stop reaches a process thread by thread.
bool StopProcess(int pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  return WaitUntil(
      [&] {
        std::error_code ec;
        for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
          std::ifstream in(t.path() / "stat");
          std::string line;
          std::getline(in, line);
          auto close = line.rfind(')');
          if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
        }
        return !ec;
      },
      5s);
}

// A network on loopback: the coordinator and an exit, and a member whose
// daemon connects to the exit with the desktop proxy in a settings file of
// its own.
class DaemonStop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Gsettings().empty()) GTEST_SKIP() << "gsettings is not installed";
    coord_ = std::make_unique<testing::CoordinatorProc>(dir_ / "coordinator.db");
    ASSERT_FALSE(coord_->url().empty()) << coord_->Stderr();
    ASSERT_FALSE(home_.Join(coord_->Invite(1)).empty());
    ASSERT_FALSE(exit_.Join(coord_->Invite(1)).empty());
    ASSERT_EQ(exit_.Run({"consent", "--accept"}).exit_code, 0);
    std::string err;
    exit_proc_ = exit_.Up({"-provide"}, "running. Ctrl-C to stop.", &err);
    ASSERT_TRUE(err.empty()) << err;
  }

  // A daemon of the member, connected to the exit with the proxy applied.
  std::unique_ptr<Daemon> ConnectedDaemon() {
    auto d = std::make_unique<Daemon>(home_, port_, testing::FreePort(), false, "keyfile");
    token_ = ReadWhole(d->WaitForLogLine());
    EXPECT_TRUE(d->WaitServing()) << d->proc().Stderr();
    HttpReply r = d->Post("/api/connect", token_, ConnectBody());
    EXPECT_EQ(r.status, 200) << r.body << d->proc().Stderr();
    EXPECT_NE(r.body.find("\"proxy_applied\":true"), std::string::npos) << r.body;
    EXPECT_EQ(ProxyMode(home_), "'manual'");
    return d;
  }
  // A single-hop connect to the exit, or to the one the daemon chooses.
  std::string ConnectBody(bool automatic = false) const {
    return "{\"exit_peer_id\":\"" + (automatic ? std::string("auto") : exit_.peer_id()) + "\",\"hops\":1}";
  }

  // Stops the daemon with sig and checks that it ended well: status 0
  // within five seconds, the proxy off, the control port closed.
  void ExpectCleanStop(Daemon& d, int sig) {
    EXPECT_EQ(d.proc().Stop(sig, 5s), 0) << d.proc().Stderr();
    EXPECT_EQ(ProxyMode(home_), "'none'");
    EXPECT_FALSE(Listening(port_));
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::CoordinatorProc> coord_;
  MemberHome home_, exit_;
  std::unique_ptr<BackgroundProcess> exit_proc_;
  uint16_t port_ = testing::FreePort();
  std::string token_;
};

TEST_F(DaemonStop, EitherStopSignalTurnsTheProxyOffAndEndsWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    auto d = ConnectedDaemon();
    ExpectCleanStop(*d, sig);
    EXPECT_NE(d->proc().Stderr().find("stopped"), std::string::npos) << d->proc().Stderr();
  }
}

// A connect to an exit named by its peer ID or chosen by the daemon ("auto"),
// and what ends it when the coordinator accepts and never answers: the
// connect's own bound (with a few seconds of room) and the error it gives.
struct SilentCoordinatorCase {
  const char* name;
  bool automatic;
  std::chrono::seconds bound;
  const char* error;  // the start of the reply's body
};
void PrintTo(const SilentCoordinatorCase& c, std::ostream* os) { *os << c.name; }

// A named exit: the 30-second deadline of reaching the exit, coordinator
// requests included. "auto": the directory and the measurements, 8 seconds
// each, then the same 30 seconds for the chosen exit; without a directory
// there is nothing to measure.
const SilentCoordinatorCase kSilentCoordinatorCases[] = {
    {"NamedExit", false, 35s, "connect to exit: "},
    {"Auto", true, 8s + 8s + 30s + 5s, "no healthy exit available"},
};

class DaemonSilentCoordinator : public DaemonStop, public ::testing::WithParamInterface<SilentCoordinatorCase> {
 protected:
  std::string Body() const { return ConnectBody(GetParam().automatic); }
  // The connect, on a thread of its own.
  std::future<HttpReply> StartConnect(Daemon& d) {
    return std::async(std::launch::async, [this, &d] { return d.Post("/api/connect", token_, Body()); });
  }
  // Fails the test when the connect answered within a second, as it cannot
  // while it waits for the coordinator.
  static void ExpectStillWaiting(std::future<HttpReply>& connect, Daemon& d) {
    if (AnsweredWithin(connect, 1s)) {
      HttpReply early = connect.get();
      ADD_FAILURE() << "the connect answered at once: " << early.status << " " << early.body << d.proc().Stderr();
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Connect, DaemonSilentCoordinator, ::testing::ValuesIn(kSilentCoordinatorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The coordinator stops answering (SIGSTOP: the kernel still accepts its
// connections) while the daemon is connected. A connect then waits for the
// coordinator; status and disconnect answer within a second meanwhile, the
// disconnect supersedes the connect, and a stop signal ends the daemon with
// the proxy off. Once the coordinator answers again, a connect goes through.
TEST_P(DaemonSilentCoordinator, HoldsNeitherTheControlApiNorTheStop) {
  auto d = ConnectedDaemon();
  ASSERT_TRUE(StopProcess(coord_->pid()));
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{coord_->pid()};

  auto waiting = StartConnect(*d);
  ExpectStillWaiting(waiting, *d);
  auto status = std::async(std::launch::async, [&] { return d->Get("/api/status", token_); });
  ASSERT_TRUE(AnsweredWithin(status, 1s)) << "status waited for the connect";
  HttpReply st = status.get();
  EXPECT_EQ(st.status, 200);
  EXPECT_NE(st.body.find("\"connected\":true"), std::string::npos) << st.body;
  auto disconnect = std::async(std::launch::async, [&] { return d->Post("/api/disconnect", token_, ""); });
  ASSERT_TRUE(AnsweredWithin(disconnect, 1s)) << "disconnect waited for the connect";
  HttpReply off = disconnect.get();
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(ProxyMode(home_), "'none'");
  ASSERT_TRUE(AnsweredWithin(waiting, 1s)) << "the disconnect left the connect waiting";
  HttpReply superseded = waiting.get();
  EXPECT_EQ(superseded.body, "connect superseded\n") << superseded.status;

  // Answering again: the next connect goes through.
  ::kill(coord_->pid(), SIGCONT);
  HttpReply again = d->Post("/api/connect", token_, Body());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ProxyMode(home_), "'manual'");
  if (GetParam().automatic) {
    EXPECT_NE(again.body.find("\"auto\":true"), std::string::npos) << again.body;
  }

  // Silent again, a stop signal during the waiting connect.
  ASSERT_TRUE(StopProcess(coord_->pid()));
  auto stuck = StartConnect(*d);
  ExpectStillWaiting(stuck, *d);
  ExpectCleanStop(*d, SIGTERM);
  stuck.wait();
}

// A coordinator that accepts and never answers cannot hold a connect past
// its bound: the connect fails with its error, and the daemon still answers
// and stops cleanly. Once the coordinator answers again, a connect goes
// through.
TEST_P(DaemonSilentCoordinator, FailsAConnectByItsBound) {
  auto d = ConnectedDaemon();
  ASSERT_TRUE(StopProcess(coord_->pid()));
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{coord_->pid()};

  auto waiting = StartConnect(*d);
  ASSERT_TRUE(AnsweredWithin(waiting, GetParam().bound)) << "the connect outlived its bound";
  HttpReply failed = waiting.get();
  EXPECT_NE(failed.status, 200);
  EXPECT_EQ(failed.body.rfind(GetParam().error, 0), 0u) << failed.status << " " << failed.body;
  EXPECT_EQ(d->Get("/api/status", token_).status, 200);

  ::kill(coord_->pid(), SIGCONT);
  HttpReply again = d->Post("/api/connect", token_, Body());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ProxyMode(home_), "'manual'");
  ExpectCleanStop(*d, SIGTERM);
}

}  // namespace
}  // namespace emberlane
