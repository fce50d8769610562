// The operator's commands on a network's database: members, label, remove,
// invites and revoke. They work whether serve runs or not: every change is
// one transaction, and the change log it writes tells a running serve what
// to pass on (event streams, the relay).
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "common/files.h"
#include "common/flags.h"
#include "common/log.h"
#include "coordinator/label.h"
#include "coordinator/pg_store.h"
#include "emberlane-coordinator/commands.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::cmd {
namespace {

// Longer than kMinDigestDigits, so a digest copied from the invites table is accepted by CmdRevoke
// as it stands.
constexpr size_t kShownDigestDigits = 8;
constexpr size_t kMinDigestDigits = 4;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// These commands look at a network that exists: a mistyped path must not
// leave a new, empty database behind.
std::unique_ptr<coordinator::Store> OpenExisting(const std::string& db) {
  // A database URI names no local file, so the existence check applies to paths only.
  if (!coordinator::IsDatabaseURI(db) && !FileExists(db)) log::Fatal("no database at " + db);
  auto store = coordinator::OpenStore(db);
  if (!store) log::Fatal(store.error().message());
  return std::move(*store);
}

// "45s", "12m", "5h", "3d": the largest unit that fits, rounded down.
std::string Span(int64_t seconds) {
  // Integer division drops the remainder: 3599 seconds gives "59m" and 90000 gives "1d". Callers
  // pass no negative spans; Ago clamps them and CmdInvites tests the order first.
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

// A time later than now, as when another machine's clock wrote it, is shown as "0s ago" and not as
// a negative span.
std::string Ago(int64_t now, int64_t t) { return Span(now > t ? now - t : 0) + " ago"; }

// Characters, not bytes, for the column widths of UTF-8 text.
size_t Width(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the top bits 10 and are skipped, so the two bytes C3 A9 of one
  // accented letter count as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Prints rows in columns two blanks apart; the last column is not padded.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  // Two passes are needed because a column's width is known only after its last row. Rows may
  // differ in length: the widths grow to the longest one.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The padding is computed from Width and not left to printf's field width, which counts
      // bytes. In a column 10 wide, a cell of 7 characters gets 5 blanks: 3 to fill it and 2 as
      // the gap.
      if (i + 1 < row.size()) line += std::string(widths[i] - Width(row[i]) + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
}

std::string Roles(const api::MemberInfo& m) {
  std::string out;
  auto add = [&](const char* role) { out += (out.empty() ? "" : ",") + std::string(role); };
  if (m.is_exit) add("exit");
  if (m.is_relay) add("relay");
  if (m.subnets && !m.subnets->empty()) add("subnets");
  // The dash keeps the column visibly filled for a member with no role; with several, the result
  // reads like "exit,relay".
  return out.empty() ? "-" : out;
}

// The member a label or remove command names: PEERID and an optional
// -network for a peer that is a member of several networks.
coordinator::MemberRef MemberArg(const std::string& peer, const std::string& network) {
  // Checked before the database is opened, so a mistyped ID ends the command without touching the
  // store. The rejected text goes through TerminalText because it could hold anything.
  if (auto id = p2p::PeerId::Decode(peer); !id) {
    log::Fatal("invalid peer ID " + coordinator::TerminalText(peer));
  }
  return coordinator::MemberRef{peer, network};
}

// Treats kInvalid from the store as a peer found in several networks and so adds the hint about
// -network; other errors are printed as they are.
[[noreturn]] void FailMember(const Error& e) {
  if (e.is(ErrorKind::kInvalid)) log::Fatal(e.message() + ": choose one with -network");
  log::Fatal(e.message());
}

std::string ShortDigest(const coordinator::Digest& d) {
  return HexEncode(ByteSpan(d.data(), d.size())).substr(0, kShownDigestDigits);
}

}  // namespace

void CmdMembers(const Args& args) {
  FlagSet fs("members");
  auto* db = fs.String("db", kDefaultDB, "database file, or a postgres:// URI");
  auto* network = fs.String("network", "", "list only this network's members");
  fs.ParseOrExit(args);
  if (!fs.Args().empty()) CoordinatorUsageExit();
  auto store = OpenExisting(*db);
  auto members = store->ListMembers(*network);
  if (!members) log::Fatal(members.error().message());
  if (members->empty()) {
    // The temporary string behind c_str() lives until the end of the whole printf statement, so
    // the pointer stays valid during the call.
    std::printf("no members%s\n", network->empty() ? "" : (" in network " + *network).c_str());
    return;
  }
  // Taken once, so the ages in all rows are measured from the same moment.
  int64_t now = Now();
  std::vector<std::vector<std::string>> rows{{"NETWORK", "VIRTUAL IP", "PEER ID", "LABEL", "ROLES", "LAST SEEN"}};
  for (const auto& m : *members) {
    const api::MemberInfo& i = m.info;
    // Labels are free text and pass through TerminalText before they reach the operator's
    // terminal. A last_seen of 0 means the member has not been seen.
    rows.push_back({m.network, i.virtual_ip, i.peer_id, i.label.empty() ? "-" : coordinator::TerminalText(i.label),
                    Roles(i), i.last_seen > 0 ? Ago(now, i.last_seen) : "never"});
  }
  PrintTable(rows);
}

void CmdLabel(const Args& args) {
  FlagSet fs("label");
  auto* db = fs.String("db", kDefaultDB, "database file, or a postgres:// URI");
  auto* network = fs.String("network", "", "the member's network, for a peer in several networks");
  fs.ParseOrExit(args);
  if (fs.Args().size() != 2) CoordinatorUsageExit();
  const std::string& label = fs.Args()[1];
  // The label is checked before the store is opened, so a refused one changes nothing. An empty
  // label is the way to clear the present one, hence the two messages below.
  if (auto problem = coordinator::LabelProblem(label)) log::Fatal("invalid label: " + *problem);
  auto who = MemberArg(fs.Args()[0], *network);
  auto store = OpenExisting(*db);
  auto m = store->SetLabel(who, label, Now());
  if (!m) FailMember(m.error());
  if (label.empty()) {
    std::printf("cleared the label of %s in network %s\n", who.peer_id.c_str(), m->network.c_str());
  } else {
    std::printf("labelled %s in network %s: %s\n", who.peer_id.c_str(), m->network.c_str(), label.c_str());
  }
}

void CmdRemove(const Args& args) {
  FlagSet fs("remove");
  auto* db = fs.String("db", kDefaultDB, "database file, or a postgres:// URI");
  auto* network = fs.String("network", "", "the member's network, for a peer in several networks");
  fs.ParseOrExit(args);
  if (fs.Args().size() != 1) CoordinatorUsageExit();
  auto who = MemberArg(fs.Args()[0], *network);
  auto store = OpenExisting(*db);
  // The returned record is what the message prints: the member's address and network are no longer
  // there to look up after the removal.
  auto m = store->RemoveMember(who, Now());
  if (!m) FailMember(m.error());
  std::printf("removed %s (virtual IP %s) from network %s\n", who.peer_id.c_str(), m->info.virtual_ip.c_str(),
              m->network.c_str());
}

void CmdInvites(const Args& args) {
  FlagSet fs("invites");
  auto* db = fs.String("db", kDefaultDB, "database file, or a postgres:// URI");
  fs.ParseOrExit(args);
  if (!fs.Args().empty()) CoordinatorUsageExit();
  auto store = OpenExisting(*db);
  auto invites = store->Invites();
  if (!invites) log::Fatal(invites.error().message());
  if (invites->empty()) {
    std::printf("no invites\n");
    return;
  }
  int64_t now = Now();
  std::vector<std::vector<std::string>> rows{{"DIGEST", "NETWORK", "USES LEFT", "EXPIRES", "CREATED"}};
  for (const auto& inv : *invites) {
    // Zero stands for no expiry and must be tested first, or it would count as long past. The
    // second of expiry itself already counts as expired and shows "expired 0s ago"; with 7200
    // seconds left the text is "in 2h".
    std::string expires = inv.expires_at == 0        ? "never"
                          : inv.expires_at <= now ? "expired " + Ago(now, inv.expires_at)
                                                  : "in " + Span(inv.expires_at - now);
    rows.push_back({ShortDigest(inv.digest), inv.network, std::to_string(inv.uses_left), expires,
                    Ago(now, inv.created_at)});
  }
  PrintTable(rows);
}

void CmdRevoke(const Args& args) {
  FlagSet fs("revoke");
  auto* db = fs.String("db", kDefaultDB, "database file, or a postgres:// URI");
  fs.ParseOrExit(args);
  if (fs.Args().size() != 1) CoordinatorUsageExit();
  std::string prefix = fs.Args()[0];
  // Each digest byte is two hexadecimal digits, so the upper bound is a full digest. The lower
  // bound keeps a very short prefix from naming an invite by accident.
  bool hex = prefix.size() >= kMinDigestDigits && prefix.size() <= 2 * sizeof(coordinator::Digest);
  for (char& c : prefix) {
    // The prefix is lowered in place, so "AB12" and "ab12" select the same invite. The message
    // below therefore quotes the argument again and not the altered copy.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!hex) {
    log::Fatalf("invalid digest prefix %s: give %zu to 64 hexadecimal digits, as the invites command shows them",
                coordinator::TerminalText(fs.Args()[0]).c_str(), kMinDigestDigits);
  }
  auto store = OpenExisting(*db);
  auto inv = store->RevokeInvite(prefix);
  if (!inv) {
    // Here kInvalid means that the prefix fits more than one invite, so the advice is to lengthen
    // it.
    if (inv.error().is(ErrorKind::kInvalid)) log::Fatal(inv.error().message() + ": give more digits");
    log::Fatal(inv.error().message());
  }
  std::printf("revoked invite %s to network %s (uses left: %lld)\n", ShortDigest(inv->digest).c_str(),
              inv->network.c_str(), static_cast<long long>(inv->uses_left));
}

}  // namespace emberlane::cmd

namespace emberlane::cmd {

void CmdMigrate(const Args& args) {
  FlagSet fs("migrate");
  auto* from = fs.String("from", "", "the SQLite database file to copy");
  auto* to = fs.String("to", "", "the postgres:// URI of an empty database to copy into");
  fs.ParseOrExit(args);
  if (!fs.Args().empty() || from->empty() || to->empty()) CoordinatorUsageExit();
  // The two checks fix the direction of the copy: swapped arguments stop here, before either
  // database is opened.
  if (!coordinator::IsDatabaseURI(*to)) log::Fatal("-to must be a postgres:// or postgresql:// URI");
  if (coordinator::IsDatabaseURI(*from)) log::Fatal("-from must be a SQLite database file");
  auto copied = coordinator::CopySqliteToPg(*from, *to);
  if (!copied) log::Fatal(copied.error().message());
  // The target is printed through RedactURI because a postgres URI can carry a password.
  std::printf("copied %lld networks, %lld members and %lld invites from %s to %s\n",
              static_cast<long long>(copied->networks), static_cast<long long>(copied->members),
              static_cast<long long>(copied->invites), from->c_str(), coordinator::RedactURI(*to).c_str());
}

}  // namespace emberlane::cmd
