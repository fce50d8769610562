// emberlane daemon: the connection engine driven over the local control API,
// with the control page, until SIGINT or SIGTERM stops it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/rand.h>

#include "agent/engine.h"
#include "client/coord/state.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/net.h"
#include "common/runtime.h"
#include "common/signals.h"
#include "control/engine.h"
#include "control/handler.h"
#include "control/server.h"
#include "emberlane/commands.h"
#include "sysproxy/sysproxy.h"

namespace emberlane::cmd {
namespace {

// Threads that carry the control API's engine calls. A connect can take
// half a minute and the exit list measures every exit, so a few calls may
// be in flight at once; more wait their turn.
constexpr size_t kControlCallThreads = 16;

// The engine as the control API sees it.
class ControlEngine final : public control::Engine {
 public:
  explicit ControlEngine(agent::Engine& eng) : eng_(eng) {}

  Result<void> Connect(const std::string& exit) override { return eng_.Connect(exit); }
  Result<void> ConnectVia(const std::string& exit, int64_t hops) override {
    // A hop count beyond int is as impossible a path as INT_MAX hops.
    return eng_.ConnectVia(exit, static_cast<int>(std::min<int64_t>(hops, INT_MAX)));
  }
  Result<void> Disconnect() override { return eng_.Disconnect(); }
  Result<std::vector<api::ExitHealth>> Exits() override { return eng_.Exits(); }
  Result<void> Join(const std::string& coordinator_url, const std::string& invite) override {
    return eng_.Join(coordinator_url, invite);
  }
  Result<api::Metrics> Metrics() override { return eng_.Metrics(); }
  Result<api::List<api::MemberInfo>> Peers() override {
    auto members = eng_.Peers();
    if (!members) return Fail(members.error());
    return api::List<api::MemberInfo>(std::move(*members));
  }
  Result<bool> SetProvide(bool enabled, std::optional<int64_t> member_rate) override {
    return eng_.SetProvide(enabled, member_rate);
  }
  Result<api::Usage> Usage() override { return eng_.Usage(); }
  api::Status Status() override { return eng_.Status(); }

 private:
  agent::Engine& eng_;
};

// 16 bytes from the system's random source as 32 lower-case hex digits.
Result<std::string> NewControlToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail("crypto/rand: random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0xf]);
  }
  return token;
}

// Writes the token file in place. The token is a credential: the file is
// made readable by its owner alone before the token goes in, also when an
// earlier file had wider permissions.
Result<void> WriteTokenFile(const std::string& path, const std::string& token) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto fail = [&](const char* op) {
    int err = errno;
    ::close(fd);
    return Fail(PathError(op, path, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < token.size()) {
    ssize_t n = ::write(fd, token.data() + off, token.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(PathError("close", path, errno));
  return {};
}

}  // namespace

void CmdDaemon(const std::string& folder, const Args& args) {
  FlagSet fs("daemon");
  auto* control_addr = fs.String("control", "127.0.0.1:8765", "control API listen address");
  auto* socks = fs.String("socks", "127.0.0.1:1080", "local SOCKS5 listen address");
  fs.ParseOrExit(args);
  // Before any thread starts, so that every thread leaves the stop signals
  // to the one that takes them.
  StopSignals signals;

  // Held until the process ends: a second node on this folder would be the
  // same peer and take this one's connections away. The folder may not exist
  // yet on a machine that has never joined.
  if (auto made = MkdirAll(folder); !made) log::Fatal(made.error().message());
  auto folder_lock = client::LockConfigFolder(folder);
  if (!folder_lock) log::Fatal(folder_lock.error().message());

  // A desktop proxy that an earlier run left pointing at its listener goes
  // first; whether gsettings exists or succeeds does not matter here.
  (void)sysproxy::RunProgram("gsettings", {"set", "org.gnome.system.proxy", "mode", "none"});
  auto proxy = sysproxy::NewLinux();

  Runtime runtime;
  HeapTrimmer trimmer;
  agent::Config cfg;
  cfg.dir = folder;
  cfg.socks_addr = *socks;
  cfg.proxy = proxy;
  cfg.loops = &runtime;
  auto eng = agent::Engine::New(std::move(cfg));
  if (!eng) log::Fatal(eng.error().message());
  (*eng)->Start();

  auto token = NewControlToken();
  if (!token) log::Fatal(token.error().message());
  std::string token_path = JoinPath(folder, "control-token");
  if (auto w = WriteTokenFile(token_path, *token); !w) log::Fatal(w.error().message());

  ControlEngine api_engine(**eng);
  auto handler = control::NewHandler(api_engine, std::move(*token));
  log::Printf("control API on http://%s (token at %s)", control_addr->c_str(), token_path.c_str());

  auto acceptor = ListenTCP(runtime.executor(), *control_addr);
  if (!acceptor) log::Fatal(acceptor.error().message());
  auto ln = std::make_shared<tcp::acceptor>(std::move(*acceptor));
  // The first signal closes the listener on its own loop, which ends the
  // serving below.
  signals.stopping().OnCancel([ln] {
    asio::post(ln->get_executor(), [ln] {
      boost::system::error_code ignored;
      ln->close(ignored);
    });
  });
  asio::thread_pool calls(kControlCallThreads);
  auto served = RunBlocking<void>(runtime.executor(), control::Serve(*ln, handler, calls.get_executor()));
  if (!signals.stopping().Done()) {
    log::Fatal(served ? std::string("control API: serving ended") : served.error().message());
  }

  // Stopping: the engine supersedes what it is doing and turns the desktop
  // proxy off when it turned it on; the calls in flight then return at once,
  // and the event loops go last.
  (void)(*eng)->Close();
  calls.join();
  runtime.Stop();
  log::Print("stopped");
}

}  // namespace emberlane::cmd
