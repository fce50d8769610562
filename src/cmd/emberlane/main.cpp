// emberlane: the node. One executable with sub-commands.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log.h"
#include "emberlane/commands.h"

namespace emberlane::cmd {

int Main(int argc, char** argv) {
  // UsageExit does not return, so below this line argv[1] exists and argv + 2 is at most argv +
  // argc; a bare sub-command gets an empty list.
  if (argc < 2) UsageExit();
  std::string folder = ConfigFolder();
  (void)MkdirAll(folder, 0700);  // a failure shows up in the file operations that follow
  // Both paths are fixed here and handed down, so join writes the state to the very file that
  // peers and up load.
  std::string key_path = JoinPath(folder, "id.key");
  std::string state_path = JoinPath(folder, "state.json");

  std::string sub = argv[1];
  Args rest(argv + 2, argv + argc);
  if (sub == "join") {
    CmdJoin(key_path, state_path, rest);
  } else if (sub == "link") {
    CmdLink(rest);
  } else if (sub == "peers") {
    // Takes no arguments: words typed after peers are ignored.
    CmdPeers(state_path);
  } else if (sub == "consent") {
    CmdConsent(folder, rest);
  } else if (sub == "usage") {
    CmdUsage(folder, rest);
  } else if (sub == "up") {
    CmdUp(folder, key_path, state_path, rest);
  } else if (sub == "daemon") {
    CmdDaemon(folder, rest);
  } else {
    UsageExit();
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace emberlane::cmd

int main(int argc, char** argv) { return emberlane::cmd::Main(argc, argv); }
