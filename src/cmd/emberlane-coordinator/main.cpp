// emberlane-coordinator: the reference coordinator of an Emberlane network.
// It admits members with invite links and serves the member directory,
// announcements and the event stream; it also runs the network's relay.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "emberlane-coordinator/commands.h"

namespace emberlane::cmd {

const char* const kCoordinatorUsage =
    "usage:\n"
    "  emberlane-coordinator serve  [-listen 127.0.0.1:8080] [-db coordinator.db] [-relay-port 4001] [-public-url URL]\n"
    "                               [-behind-proxy]\n"
    "  emberlane-coordinator invite [-db coordinator.db] [-network default] [-uses 1] [-expires DURATION]\n"
    "                               [-public-url URL]";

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
    cmdServe(rest);
  } else if (sub == "invite") {
    cmdInvite(rest);
  } else {
    CoordinatorUsageExit();
  }
  std::fflush(stdout);
  return 0;
}
