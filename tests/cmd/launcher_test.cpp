// emberlane-app run as the desktop runs it: a copy of the launcher in a
// folder of its own (it starts the "emberlane" beside it), a stand-in
// xdg-open on PATH that records the URL it was asked to open, and the fixed
// control address 127.0.0.1:8765. As root every test gets a network
// namespace of its own, so nothing else on the machine can hold that port.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

const std::string kPageBase = "http://127.0.0.1:8765/?token=";

// Moves this test process into a fresh network namespace with loopback up.
// Only root can; others share the machine's loopback (CTest never runs two
// of these tests at once).
void EnterPrivateNetwork() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

// A listener on the control address held by the test itself: "some program
// already answers there".
class ControlListener {
 public:
  ControlListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8765);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
  }
  ~ControlListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    EnterPrivateNetwork();
    fs::create_directories(app_dir_);
    fs::create_directories(path_dir_);
    fs::copy_file(testing::BinDir() + "/emberlane-app", app_dir_ + "/emberlane-app");
    std::string opener = "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s' \"$1\" > '" + dir_.path() +
                         "/opened.tmp' && mv '" + dir_.path() + "/opened.tmp' '" + dir_.path() + "/opened'\n";
    ASSERT_TRUE(WriteFile(path_dir_ + "/xdg-open", opener, 0755));
  }

  void TearDown() override {
    // The stand-in daemon outlives the launcher, as the real one does.
    if (auto pid = ReadFile(app_dir_ + "/daemon-pid")) ::kill(std::stoi(*pid), SIGKILL);
  }

  // Places the stand-in daemon beside the launcher as "emberlane".
  void PlaceStandInDaemon() {
    fs::copy_file(std::string(EMBERLANE_TEST_DIR) + "/stand_in_daemon", app_dir_ + "/emberlane");
  }

  void WriteToken(const std::string& token) {
    ASSERT_TRUE(MkdirAll(Folder(), 0700));
    ASSERT_TRUE(WriteFile(Folder() + "/control-token", token));
  }

  ProcessResult Run(std::vector<std::string> extra = {}, bool with_opener = true) {
    std::vector<std::string> argv{app_dir_ + "/emberlane-app"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProcess(argv,
                      {{"HOME", home_.path()},
                       {"XDG_CONFIG_HOME", "<unset>"},
                       {"PATH", with_opener ? path_dir_ : empty_dir_.path()}},
                      home_.path());
  }

  // The URL handed to xdg-open; empty when none came within a generous wait.
  std::string Opened() {
    for (int i = 0; i < 200 && !FileExists(dir_ / "opened"); ++i) std::this_thread::sleep_for(100ms);
    return ReadFile(dir_ / "opened").value_or("");
  }

  std::string Folder() const { return home_ / ".config/emberlane"; }

  TempDir dir_, home_, empty_dir_;
  std::string app_dir_ = dir_ / "app";
  std::string path_dir_ = dir_ / "path";
};

TEST_F(Launcher, StartsTheDaemonBesideItAndOpensThePageWithItsToken) {
  PlaceStandInDaemon();
  WriteToken("token-of-an-earlier-run");

  // Arguments to the launcher change nothing.
  auto r = Run({"--help", "-control", "127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(ReadFile(app_dir_ + "/daemon-args").value_or("<none>"), "daemon\n-control\n127.0.0.1:8765\n");
  // The page carries the token the started daemon wrote, not the earlier one:
  // the launcher reads the file only once the daemon answers.
  auto token = ReadFile(Folder() + "/control-token");
  ASSERT_TRUE(token);
  EXPECT_NE(*token, "token-of-an-earlier-run");
  EXPECT_EQ(Opened(), kPageBase + *token);

  struct stat st{};
  ASSERT_EQ(::stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Launcher, AnythingListeningOnTheControlAddressCountsAsTheDaemon) {
  // Nothing sits beside the launcher: trying to start a daemon would fail
  // with status 1, so a clean run shows that no second daemon was started.
  ControlListener listener;
  ASSERT_TRUE(listener.ok());

  {
    SCOPED_TRACE("with a token file");
    WriteToken("0123456789abcdef0123456789abcdef");
    auto r = Run();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Opened(), kPageBase + "0123456789abcdef0123456789abcdef");
  }
  {
    SCOPED_TRACE("without a token file");
    fs::remove(dir_ / "opened");
    fs::remove(Folder() + "/control-token");
    auto r = Run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "could not read control token: open " + Folder() +
                         "/control-token: no such file or directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(FileExists(dir_ / "opened"));
  }
}

TEST_F(Launcher, DaemonThatCannotStart) {
  struct Case {
    const char* name;
    const char* content;  // of the file beside the launcher; null: no file
    unsigned mode;
    const char* cause;
  } cases[] = {
      {"missing", nullptr, 0, "no such file or directory"},
      {"not executable", "#!/bin/sh\n", 0644, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(app_dir_ + "/emberlane");
    if (c.content) ASSERT_TRUE(WriteFile(app_dir_ + "/emberlane", c.content, c.mode));
    WriteToken("0123456789abcdef0123456789abcdef");
    auto r = Run();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "could not start daemon: start " + app_dir_ + "/emberlane: " + c.cause + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(FileExists(dir_ / "opened"));
  }
}

TEST_F(Launcher, WithoutXdgOpenThePageUrlIsPrinted) {
  ControlListener listener;
  ASSERT_TRUE(listener.ok());
  WriteToken("0123456789abcdef0123456789abcdef");
  auto r = Run({}, false);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Open this in your browser: " + kPageBase + "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Launcher, DaemonThatNeverAnswersLeavesTheTokenFileAsItIs) {
  // The daemon starts but ends before listening. After its full wait the
  // launcher goes on with whatever token file is there.
  ASSERT_TRUE(WriteFile(app_dir_ + "/emberlane", "#!/bin/sh\nexit 1\n", 0755));
  WriteToken("token-of-an-earlier-run");
  auto r = Run();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Opened(), kPageBase + "token-of-an-earlier-run");
}

// A stop signal while the launcher waits for a daemon that never answers
// ends it with status 0 at once, without opening anything.
TEST_F(Launcher, EitherStopSignalEndsTheWaitWithStatusZero) {
  ASSERT_TRUE(WriteFile(app_dir_ + "/emberlane", "#!/bin/sh\n: > '" + dir_.path() + "/started'\n", 0755));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    fs::remove(dir_ / "started");
    testing::BackgroundProcess app(
        {app_dir_ + "/emberlane-app"},
        {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", "<unset>"}, {"PATH", path_dir_}}, home_.path());
    // The daemon has been started: the launcher is in its wait.
    ASSERT_TRUE(testing::WaitUntil([&] { return FileExists(dir_ / "started"); }, 10s));
    EXPECT_EQ(app.Stop(sig, 5s), 0) << app.Stderr();
    EXPECT_FALSE(FileExists(dir_ / "opened"));
  }
}

}  // namespace
}  // namespace emberlane
