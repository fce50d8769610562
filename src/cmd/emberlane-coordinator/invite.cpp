// emberlane-coordinator invite: creates an invite and prints its link.
#include <cstdio>
#include <ctime>

#include "api/invite.h"
#include "common/flags.h"
#include "common/log.h"
#include "coordinator/pg_store.h"
#include "coordinator/tokens.h"
#include "emberlane-coordinator/commands.h"

namespace emberlane::cmd {
namespace {

// Network names travel as network IDs and show up in logs: keep them to
// letters, digits and "-_." so that they need no escaping anywhere.
bool ValidNetworkName(const std::string& s) {
  // The ranges are spelled out instead of using isalnum, whose answer depends on the locale; bytes
  // of non-ASCII letters are refused.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void CmdInvite(const Args& args) {
  FlagSet fs("invite");
  auto* db = fs.String("db", kDefaultDB, "database file, or a postgres:// URI");
  auto* network = fs.String("network", kDefaultNetwork, "network the invite admits to");
  auto* uses = fs.Int("uses", 1, "how many members the invite admits");
  auto* expires = fs.Duration("expires", std::chrono::nanoseconds(0), "validity from now, such as 72h (0: no expiry)");
  auto* public_url = fs.String("public-url", "", "coordinator URL in the link (default: the URL serve last ran with)");
  fs.ParseOrExit(args);
  if (!fs.Args().empty()) CoordinatorUsageExit();
  if (!ValidNetworkName(*network)) log::Fatal("invalid network name: use 1 to 64 letters, digits, '-', '_' or '.'");
  if (*uses < 1) log::Fatal("-uses must be at least 1");
  if (expires->count() < 0) log::Fatal("-expires must not be negative");

  // Unlike the operator's other commands, this one does not insist that the database file already
  // exists.
  auto store = coordinator::OpenStore(*db);
  if (!store) log::Fatal(store.error().message());
  std::string url = *public_url;
  if (url.empty()) {
    // Three outcomes are kept apart: the lookup failed, the setting was never stored, or it holds
    // the URL. The first two end the command before a token is made.
    auto stored = (*store)->Setting(coordinator::kPublicURLSetting);
    if (!stored) log::Fatal(stored.error().message());
    if (!*stored) log::Fatal("no public URL known yet: pass -public-url or run serve once with this database");
    url = **stored;
  }

  auto token = coordinator::NewToken();
  if (!token) log::Fatal(token.error().message());
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  coordinator::InviteTerms terms;
  terms.network = *network;
  terms.uses = *uses;
  // Adding 999999999 before dividing rounds up to whole seconds: 1.5 s gives 2499999999 /
  // 1000000000 = 2, while exactly 1 s stays 1. With 0, expires_at is left as InviteTerms sets it.
  if (expires->count() > 0) {
    // Round up: an invite never expires earlier than asked.
    terms.expires_at = now + (expires->count() + 999999999) / 1000000000;
  }
  // The store receives only the token's hash, so the link printed below is the one place the token
  // appears and cannot be shown again later. It is printed after the invite is stored, so a
  // failure yields no dead link.
  if (auto r = (*store)->CreateInvite(coordinator::HashToken(*token), terms, now); !r) log::Fatal(r.error().message());
  std::printf("%s\n", api::FormatInviteLink(url, *token).c_str());
}

}  // namespace emberlane::cmd
