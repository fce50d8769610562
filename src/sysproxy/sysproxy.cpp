/*
 * Points the desktop's SOCKS proxy at an address, or turns it off, by running gsettings as a child
 * process. Enabling splits the address first, so one that does not split fails before any setting
 * is touched, then writes host, port and mode through one child each. Every run blocks the caller
 * until its child has ended.
 */
#include "sysproxy/sysproxy.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/hostport.h"
#include "common/signals.h"

extern char** environ;

namespace emberlane::sysproxy {

namespace {

constexpr const char* kGsettings = "gsettings";
constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kSocksSchema = "org.gnome.system.proxy.socks";

}  // namespace

Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args) {
  // The entries point into program and args without copying, so both must stay unchanged until the
  // spawn returns. The program's name goes first as argv[0], and a null pointer has to end the
  // list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The child starts with the default signal handling, not the daemon's
  // blocked stop signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  DefaultSignalsForChild(&attr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is what gets translated, not errno.
  // Attributes and file actions are already released here, on success and failure alike.
  if (rc != 0) return Fail("exec: \"" + program + "\": " + ErrnoText(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal arriving during the wait gives EINTR while the child still runs, so the wait is
    // repeated.
    if (errno != EINTR) return Fail("wait " + program + ": " + ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return Fail("exit status unknown");
}

Result<void> LinuxManager::Enable(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  (void)RunProgram(kGsettings, {"set", kSocksSchema, "host", hp->first});
  (void)RunProgram(kGsettings, {"set", kSocksSchema, "port", hp->second});
  // The mode comes last, so that the desktop switches to manual only after the attempts to write
  // the new host and port.
  return RunProgram(kGsettings, {"set", kProxySchema, "mode", "manual"});
}

Result<void> LinuxManager::Disable() { return RunProgram(kGsettings, {"set", kProxySchema, "mode", "none"}); }

std::shared_ptr<ProxyApplier> NewLinux() { return std::make_shared<LinuxManager>(); }

}  // namespace emberlane::sysproxy
