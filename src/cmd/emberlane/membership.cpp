// The one-shot membership commands: join, link, peers, consent.
#include <cstdio>
#include <cstdlib>

#include "api/invite.h"
#include "client/coord/coordinator.h"
#include "client/coord/identity.h"
#include "client/coord/state.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "emberlane/commands.h"

namespace emberlane::cmd {

const char* const kUsage =
    "usage:\n"
    "  emberlane join     -coord URL -invite TOKEN\n"
    "  emberlane up       [-socks 127.0.0.1:1080] [-exit PEERID] [-provide] [-mesh] [-subnet CIDRs] [-ui 127.0.0.1:8765]\n"
    "                     [-member-rate RATE]\n"
    "  emberlane consent  [--accept]\n"
    "  emberlane daemon   [-control 127.0.0.1:8765] [-socks 127.0.0.1:1080]\n"
    "  emberlane link     -coord URL -invite TOKEN\n"
    "  emberlane peers\n"
    "  emberlane usage    [-control 127.0.0.1:8765]";

// Shown by consent without --accept, and by up when -provide is given but no consent file exists.
const char* const kConsentNotice =
    "Emberlane exit consent\n"
    "-----------------------\n"
    "Running as an EXIT means other members of your network send their internet\n"
    "traffic out through YOUR connection, appearing to come from YOUR IP address.\n"
    "\n"
    "Understand that:\n"
    "  - Destinations you exit to will see your IP, not the originating member's.\n"
    "  - The default exit policy blocks SMTP and private/loopback ranges, but you\n"
    "    are still relaying other members' traffic out of your connection.\n"
    "  - Only members of your invite-gated network can use your exit.\n"
    "\n"
    "If you understand and accept this, run:  emberlane consent --accept";

void UsageExit() {
  std::printf("%s\n", kUsage);
  std::fflush(stdout);
  std::exit(2);
}

namespace {

struct CoordInvite {
  std::string coord, invite;
};

// Flags that were not given come back as empty strings without complaint, because join may still
// fill in the coordinator from a link. Each caller makes its own check for missing values.
CoordInvite ParseFlags(const char* name, const Args& args) {
  FlagSet fs(name);
  auto* coord = fs.String("coord", "", "coordinator URL");
  auto* invite = fs.String("invite", "", "invite token");
  fs.ParseOrExit(args);
  return {*coord, *invite};
}

CoordInvite ParseCoordInvite(const char* name, const Args& args) {
  auto ci = ParseFlags(name, args);
  if (ci.coord.empty() || ci.invite.empty()) UsageExit();
  return ci;
}

// The invite of join may be a whole invite link, as "emberlane-coordinator
// invite" prints it: then the link names the coordinator as well. Tokens
// never hold "://", so nothing else is taken for a link.
CoordInvite ParseJoinFlags(const Args& args) {
  auto ci = ParseFlags("join", args);
  // The link is unpacked before the check for empty values, so join with -invite LINK and no
  // -coord passes: coord is empty here and filled from the link below.
  if (ci.invite.find("://") != std::string::npos) {
    auto link = api::ParseInviteLink(ci.invite);
    if (!link) log::Fatal("invite link: " + link.error().message());
    // A -coord beside a link is allowed only when it matches. The texts are compared exactly, so
    // two spellings of one URL that differ by a final slash count as different.
    if (!ci.coord.empty() && ci.coord != link->coord) {
      log::Fatal("-coord " + ci.coord + " is not the coordinator of the invite link (" + link->coord + ")");
    }
    ci = {link->coord, link->invite};
  }
  if (ci.coord.empty() || ci.invite.empty()) UsageExit();
  return ci;
}

}  // namespace

void CmdJoin(const std::string& key_path, const std::string& state_path, const Args& args) {
  // Flags are checked first, so a usage error or a bad link ends the command before the identity
  // is loaded or created.
  auto [coord, invite] = ParseJoinFlags(args);
  // Enrolment needs the identity, so it comes first. up loads its identity from the same path,
  // which must therefore stay the same for both.
  auto id = client::LoadOrCreateIdentity(key_path);
  if (!id) log::Fatal(id.error().message());
  auto st = client::Enroll(coord, invite, *id, {});
  if (!st) log::Fatal(st.error().message());
  // Reached only after the coordinator has accepted the member. A failed save is fatal and comes
  // before the success line, so that line is printed only once the state is saved.
  if (auto r = st->Save(state_path); !r) log::Fatal(r.error().message());
  std::printf("joined network %s as %s (virtual IP %s)\n", st->network_id.c_str(),
              id->PeerID().ToString().c_str(), st->virtual_ip.c_str());
}

void CmdLink(const Args& args) {
  auto [coord, invite] = ParseCoordInvite("link", args);
  // Needs neither identity nor state, so it also works in a folder that has never joined. Its
  // output is what join accepts as -invite.
  std::printf("%s\n", api::FormatInviteLink(coord, invite).c_str());
}

void CmdPeers(const std::string& state_path) {
  auto st = client::LoadState(state_path);
  if (!st) log::Fatal("not joined yet:" + st.error().message());
  auto dir = client::HttpCoordinator(*st).Directory();
  if (!dir) log::Fatal(dir.error().message());
  // The member list is optional: a directory without one prints nothing and still counts as
  // success.
  if (!dir->members) return;
  for (const auto& m : *dir->members) {
    // An exit labelled "home" ends in "home [exit]"; with an empty label the line keeps the
    // separating spaces and ends in "[exit]".
    std::printf("%s  %s  %s%s\n", m.virtual_ip.c_str(), m.peer_id.c_str(), m.label.c_str(),
                m.is_exit ? " [exit]" : "");
  }
}

void CmdConsent(const std::string& folder, const Args& args) {
  FlagSet fs("consent");
  auto* accept = fs.Bool("accept", false, "record acceptance of the exit-operator consent");
  fs.ParseOrExit(args);
  // Without --accept the command only shows the notice and returns normally, recording nothing.
  if (!*accept) {
    std::printf("%s\n", kConsentNotice);
    return;
  }
  // up -provide looks for this same file name in the same folder and exits with status 1 when it
  // is absent, so the two names must change together.
  if (auto r = client::RecordConsent(JoinPath(folder, "exit-consent.json")); !r) {
    log::Fatal(r.error().message());
  }
  std::printf("exit consent recorded.\n");
}

}  // namespace emberlane::cmd
