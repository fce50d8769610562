// emberlane-coordinator: the reference coordinator of an Emberlane network.
// It admits members with invite links and serves the member directory,
// announcements and the event stream; it also runs the network's relay.
// The operator's commands list, name and remove members and list and
// revoke invites; migrate copies a SQLite database into PostgreSQL.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emberlane-coordinator/commands.h"

namespace emberlane::cmd {

const char* const kCoordinatorUsage =
    "usage:\n"
    "  emberlane-coordinator serve   [-listen 127.0.0.1:8080] [-db coordinator.db] [-relay-port 4001]\n"
    "                                [-public-url URL] [-behind-proxy] [-relay-key FILE] [-relay-host HOST]\n"
    "  emberlane-coordinator invite  [-db coordinator.db] [-network default] [-uses 1] [-expires DURATION]\n"
    "                                [-public-url URL]\n"
    "  emberlane-coordinator members [-db coordinator.db] [-network NAME]\n"
    "  emberlane-coordinator label   [-db coordinator.db] [-network NAME] PEERID TEXT\n"
    "  emberlane-coordinator remove  [-db coordinator.db] [-network NAME] PEERID\n"
    "  emberlane-coordinator invites [-db coordinator.db]\n"
    "  emberlane-coordinator revoke  [-db coordinator.db] DIGEST-PREFIX\n"
    "  emberlane-coordinator migrate -from FILE -to postgres://USER@HOST/DB\n"
    "-db takes a SQLite database file or a postgres:// URI";

void CoordinatorUsageExit() {
  std::printf("%s\n", kCoordinatorUsage);
  std::fflush(stdout);
  std::exit(2);
}

}  // namespace emberlane::cmd

int main(int argc, char** argv) {
  using namespace emberlane::cmd;
  if (argc < 2) CoordinatorUsageExit();
  std::string sub = argv[1];
  Args rest(argv + 2, argv + argc);
  if (sub == "serve") {
    CmdServe(rest);
  } else if (sub == "invite") {
    CmdInvite(rest);
  } else if (sub == "members") {
    CmdMembers(rest);
  } else if (sub == "label") {
    CmdLabel(rest);
  } else if (sub == "remove") {
    CmdRemove(rest);
  } else if (sub == "invites") {
    CmdInvites(rest);
  } else if (sub == "revoke") {
    CmdRevoke(rest);
  } else if (sub == "migrate") {
    CmdMigrate(rest);
  } else {
    CoordinatorUsageExit();
  }
  std::fflush(stdout);
  return 0;
}
