// emberlane: the node. One executable with sub-commands.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "emberlane/commands.h"

namespace emberlane::cmd {
namespace {

// The user's configuration directory: $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config; empty when neither works.
std::string UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return {};
    return xdg;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return JoinPath(home, ".config");
}

// Joins and tidies a path: no doubled or trailing slashes.
std::string CleanJoin(const std::string& dir, const std::string& name) {
  std::string joined = dir.empty() ? name : dir + "/" + name;
  std::string out;
  for (char c : joined) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) UsageExit();
  std::string folder = CleanJoin(UserConfigDir(), "emberlane");
  (void)MkdirAll(folder, 0700);  // a failure shows up in the file operations that follow
  std::string key_path = JoinPath(folder, "id.key");
  std::string state_path = JoinPath(folder, "state.json");

  std::string sub = argv[1];
  Args rest(argv + 2, argv + argc);
  if (sub == "join") {
    cmdJoin(key_path, state_path, rest);
  } else if (sub == "link") {
    cmdLink(rest);
  } else if (sub == "peers") {
    cmdPeers(state_path);
  } else if (sub == "consent") {
    cmdConsent(folder, rest);
  } else if (sub == "up") {
    cmdUp(folder, key_path, state_path, rest);
  } else if (sub == "daemon") {
    log::Fatal("emberlane " + sub + ": not available in this build");
  } else {
    UsageExit();
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace emberlane::cmd

int main(int argc, char** argv) { return emberlane::cmd::Main(argc, argv); }
