// emberlane-app: the desktop launcher. Makes sure the daemon listens on the
// fixed control address, starting it from the launcher's own folder when
// nothing answers there, and opens the control page with the token in its URL.
// Takes no arguments; the daemon it starts outlives it. SIGINT or SIGTERM
// while it waits for the daemon ends it with status 0 within a moment; a
// second one at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/files.h"

extern char** environ;

namespace emberlane::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kControlHost = "127.0.0.1";
constexpr int kControlPort = 8765;
constexpr const char* kControlAddr = "127.0.0.1:8765";
constexpr auto kProbeTimeout = 500ms;
constexpr auto kStartWait = 10s;
constexpr auto kProbePause = 200ms;

// The first stop signal taken, 0 before one.
volatile sig_atomic_t g_stopping = 0;

void OnStopSignal(int sig) {
  if (g_stopping != 0) ::_exit(1);
  g_stopping = sig;
}

void TakeStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a waiting poll returns at once
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// True when a TCP connection to the control address succeeds within the
// probe time-out. The connection is closed at once.
bool Probe() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kControlPort);
  ::inet_pton(AF_INET, kControlHost, &sa.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(kProbeTimeout.count()));
    } while (n < 0 && errno == EINTR && g_stopping == 0);
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// The resolved path of this executable.
Result<std::string> OwnPath() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) == buf.size()) return Fail("readlink /proc/self/exe: path too long");
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string Dirname(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Starts a program without waiting for it. search looks the name up in PATH;
// null_stdio connects the child's standard streams to the null device. The
// child stays in our process group and session: an ordinary child.
Result<void> Start(const std::vector<std::string>& argv, bool search, bool null_stdio) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (null_stdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // glibc reports a failed exec (missing file, no execute permission) as the
  // spawn's own result, so a daemon that cannot start is known here.
  int rc = search ? ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                  : ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(PathError("start", argv[0], rc));
  return {};
}

// The program and arguments that open url in the user's browser on the
// system this launcher is built for.
Result<std::vector<std::string>> BrowserCommand(const std::string& url) {
#if defined(__linux__)
  return std::vector<std::string>{"xdg-open", url};
#elif defined(__APPLE__)
  return std::vector<std::string>{"open", url};
#elif defined(_WIN32)
  return std::vector<std::string>{"rundll32", "url.dll,FileProtocolHandler", url};
#else
  return Fail("unsupported OS: unknown");
#endif
}

int Main() {
  TakeStopSignals();
  std::string folder = ConfigFolder();
  (void)MkdirAll(folder, 0700);  // a missing folder shows up as an unreadable token file
  std::string token_path = JoinPath(folder, "control-token");

  if (!Probe()) {
    auto own = OwnPath();
    Result<void> started = own ? Start({JoinPath(Dirname(*own), "emberlane"), "daemon", "-control", kControlAddr},
                                       false, true)
                               : Fail(own.error());
    if (!started) {
      std::fprintf(stderr, "could not start daemon: %s\n", started.error().message().c_str());
      return 1;
    }
    // The daemon writes its token file before it listens, so the first
    // successful probe means the file is ready. A daemon that never answers
    // is not an error here: the token file may still be there from an
    // earlier run.
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline && g_stopping == 0) {
      if (Probe()) break;
      std::this_thread::sleep_for(kProbePause);
    }
    if (g_stopping != 0) return 0;
  }

  auto token = ReadFile(token_path);
  if (!token) {
    std::fprintf(stderr, "could not read control token: %s\n", token.error().message().c_str());
    return 1;
  }
  // The token goes into the URL exactly as the daemon wrote it.
  std::string url = std::string("http://") + kControlAddr + "/?token=" + *token;

  auto browser = BrowserCommand(url);
  if (!browser || !Start(*browser, true, false)) {
    std::printf("Open this in your browser: %s\n", url.c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace
}  // namespace emberlane::app

int main() { return emberlane::app::Main(); }
