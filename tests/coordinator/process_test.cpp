// emberlane-coordinator run as an operator runs it, with the emberlane node
// commands of new members against it: each member has its own HOME.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sqlite3.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "api/invite.h"
#include "client/coord/http.h"
#include "client/coord/identity.h"
#include "client/coord/coordinator.h"
#include "client/coord/state.h"
#include "common/context.h"
#include "common/files.h"
#include "coordinator/netaddr.h"
#include "common/runtime.h"
#include "p2p/host/host.h"
#include "p2p/protocols/relay/reservation.h"
#include "support/process.h"

namespace emberlane {
namespace {

using testing::BackgroundProcess;
using testing::BinDir;
using testing::Fields;
using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;

// A running "emberlane-coordinator serve" on the loopback interface.
class Coordinator {
 public:
  // With port 0 the kernel picks a free port, and the real one is learned from the log line that
  // serve prints. A test that restarts serve passes the earlier port, because the members' saved
  // state holds the URL with that port.
  Coordinator(const std::string& db, int port = 0)
      : proc_({BinDir() + "/emberlane-coordinator", "serve", "-listen", "127.0.0.1:" + std::to_string(port), "-db", db,
               "-relay-port", "0"}) {
    static const std::regex kListening(R"(listening on 127\.0\.0\.1:(\d+), public URL (\S+))");
    // Polls standard error for up to 500 × 20 ms, about 10 seconds. On a timeout the constructor
    // records a failure and leaves port_ at 0 and url_ empty, so a test that must not go on checks
    // one of them itself.
    for (int i = 0; i < 500; ++i) {
      std::smatch m;
      // The text needs a named variable that outlives m, since the match holds iterators into it
      // rather than copies.
      std::string err = proc_.Stderr();
      if (std::regex_search(err, m, kListening)) {
        port_ = std::stoi(m[1]);
        url_ = m[2];
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "coordinator did not start: " << proc_.Stderr();
  }
  int port() const { return port_; }
  const std::string& url() const { return url_; }
  // Sends sig and waits at most grace for the exit status.
  int Stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    return proc_.Stop(sig, grace);
  }
  std::string Stderr() const { return proc_.Stderr(); }

 private:
  BackgroundProcess proc_;
  int port_ = 0;
  std::string url_;
};

// Hands back the raw result without checking it, so that the error cases can look at exit code and
// output themselves. MustInvite is the variant for links that have to work.
ProcessResult Invite(const std::string& db, std::vector<std::string> flags = {}) {
  std::vector<std::string> argv{BinDir() + "/emberlane-coordinator", "invite", "-db", db};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return RunProcess(argv);
}

// An invite link printed by the invite command, taken apart.
api::InviteLink MustInvite(const std::string& db, std::vector<std::string> flags = {}) {
  // The checks here are EXPECT because ASSERT cannot be used in a function that returns a value.
  // After a failure the caller gets whatever parsed, or an empty link.
  auto r = Invite(db, std::move(flags));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The first newline must also be the last character, which rules out a second line and a missing
  // line end. That newline is cut off before parsing.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  auto link = api::ParseInviteLink(r.out.substr(0, r.out.size() - 1));
  EXPECT_TRUE(link) << r.out;
  return link.value_or(api::InviteLink{});
}

// One of the operator's commands on the database: emberlane-coordinator
// CMD -db DB ARGS.
ProcessResult Admin(const std::string& cmd, const std::string& db, std::vector<std::string> args = {}) {
  // The database flag comes straight after the command, so args may begin with further flags such
  // as -network and end with the positional arguments.
  std::vector<std::string> argv{BinDir() + "/emberlane-coordinator", cmd, "-db", db};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// Every row of every table, as text: what a command must leave alone.
std::string DumpDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "cannot open";
  std::string out;
  // The lambda captures nothing, so it converts to the plain function pointer that sqlite3_exec
  // takes; the output string travels through the void pointer instead. A SQL NULL arrives as a
  // null pointer and is written as NULL. Returning anything but 0 would abort the query.
  auto append = [](void* to, int n, char** values, char**) {
    auto* s = static_cast<std::string*>(to);
    for (int i = 0; i < n; ++i) s->append(values[i] ? values[i] : "NULL").append("|");
    s->append("\n");
    return 0;
  };
  // The names are gathered first and in sorted order, so that two dumps of an unchanged database
  // come out as equal strings.
  std::vector<std::string> tables;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
      [](void* to, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(to)->push_back(values[0]);
        return 0;
      },
      &tables, nullptr);
  for (const auto& t : tables) {
    out += "== " + t + "\n";
    // Table names come from the database's own catalogue.
    std::string sql = "SELECT quote(hex(t.rowid)), * FROM \"" + t + "\" AS t ORDER BY rowid";
    // This table holds the counters of AUTOINCREMENT columns. Dumping it too reveals a row that
    // was inserted and deleted again, which the table itself would no longer show.
    if (t == "sqlite_sequence") sql = "SELECT * FROM sqlite_sequence ORDER BY name";
    sqlite3_exec(db, sql.c_str(), append, &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

// The data lines of a table that a command printed, split at runs of two
// or more blanks (labels may hold single blanks).
std::vector<std::vector<std::string>> TableRows(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  // Takes one line per newline found; text after the last newline is not a row.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    std::vector<std::string> cells;
    size_t p = 0;
    while (p < line.size()) {
      // For "ab  c d" the first gap is at 2, giving the cell "ab"; p moves to 4, no further double
      // blank is found, and "c d" is the last cell. An empty cell would merge with the gap around
      // it and shift the later columns, so the tests rely on the "-" that members prints for
      // missing values.
      size_t gap = line.find("  ", p);
      cells.push_back(line.substr(p, gap == std::string::npos ? std::string::npos : gap - p));
      if (gap == std::string::npos) break;
      // Skips a padding run of whatever length. If the line ends in blanks this gives npos, which
      // ends the loop without an empty last cell.
      p = line.find_first_not_of(' ', gap);
    }
    rows.push_back(std::move(cells));
  }
  // A one-line answer such as "no invites" is dropped here as if it were a header and yields no
  // rows, so tests of such messages compare the raw output.
  if (!rows.empty()) rows.erase(rows.begin());  // the header
  return rows;
}

// A new user with a HOME of their own.
class Member {
 public:
  // State and KeyPath look below .config/emberlane in this HOME, so the command must not follow an
  // XDG_CONFIG_HOME from the environment of the test run.
  ProcessResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), BinDir() + "/emberlane");
    return RunProcess(args, {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", "<unset>"}}, home_.path());
  }
  ProcessResult Join(const api::InviteLink& link) const { return Run({"join", "-coord", link.coord, "-invite", link.invite}); }
  // A state file that cannot be loaded gives an empty State, so a member that failed to join shows
  // up as empty fields in the comparisons and not as an error here.
  client::State State() const { return client::LoadState(home_ / ".config/emberlane/state.json").value_or(client::State{}); }
  std::string KeyPath() const { return home_ / ".config/emberlane/id.key"; }
  ProcessResult RawPeers() const { return Run({"peers"}); }
  std::string PeerID() const {
    // Reads the same key file that the node commands use, so the ID can be compared with what the
    // coordinator stored and prints.
    auto id = client::LoadOrCreateIdentity(KeyPath());
    return id ? id->PeerID().ToString() : std::string();
  }
  // The "peers" listing as (virtual IP, peer ID) pairs.
  std::vector<std::pair<std::string, std::string>> Peers() const {
    auto r = Run({"peers"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto f = Fields(r.out.substr(start, nl - start));
      // Keeps the first two fields and ignores a label after them. Lines with fewer than two
      // fields are skipped.
      if (f.size() >= 2) out.emplace_back(f[0], f[1]);
    }
    return out;
  }

 private:
  TempDir home_;
};

bool InVirtualRange(const std::string& ip) {
  auto v = coordinator::ParseIPv4(ip);
  return v && (*v >> 22) == (coordinator::kVirtualBase >> 22);
}

// db_ is built from dir_, so dir_ must stay declared first. Every test gets its own directory, and
// no database file exists in it until a command or serve makes one.
class CoordinatorProcess : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string db_ = dir_ / "coordinator.db";
};

TEST_F(CoordinatorProcess, MembersJoinWithAnInviteLinkAndSeeEachOther) {
  Coordinator coord(db_);
  EXPECT_EQ(coord.url(), "http://127.0.0.1:" + std::to_string(coord.port()));
  // No -public-url is given, so invite depends on the URL that a serve has recorded in this
  // database; the coordinator has to be up before this call.
  api::InviteLink link = MustInvite(db_, {"-uses", "2"});
  EXPECT_EQ(link.coord, coord.url()) << "the link carries the URL serve runs under";

  Member a, b;
  // Group 1 is the peer ID and group 2 the virtual IP. The match below has to cover the whole
  // output including the newline, so extra lines fail it.
  std::regex joined(R"(joined network default as (\S+) \(virtual IP (\S+)\)\n)");
  std::smatch ma, mb;
  auto ja = a.Join(link), jb = b.Join(link);
  ASSERT_EQ(ja.exit_code, 0) << ja.err;
  ASSERT_EQ(jb.exit_code, 0) << jb.err;
  ASSERT_TRUE(std::regex_match(ja.out, ma, joined)) << ja.out;
  ASSERT_TRUE(std::regex_match(jb.out, mb, joined)) << jb.out;
  EXPECT_NE(ma[2], mb[2]);
  EXPECT_TRUE(InVirtualRange(ma[2])) << ma[2];
  EXPECT_TRUE(InVirtualRange(mb[2])) << mb[2];

  // Peers gives the IP before the ID, the reverse of the join message. The two joins ran one after
  // the other, and both members must see the same list in that order, themselves included.
  std::vector<std::pair<std::string, std::string>> both{{ma[2], ma[1]}, {mb[2], mb[1]}};
  EXPECT_EQ(a.Peers(), both);
  EXPECT_EQ(b.Peers(), both);

  // The relay in the join answer is the coordinator's own libp2p host.
  client::State st = a.State();
  EXPECT_FALSE(st.relay.peer_id.empty());
  ASSERT_TRUE(st.relay.addrs && !st.relay.addrs->empty());
  for (const auto& addr : *st.relay.addrs) EXPECT_NE(addr.find("/p2p/" + st.relay.peer_id), std::string::npos) << addr;

  // The multi-use invite is used up now, and a single-use one works once.
  Member c, d;
  // Members a and b took the two uses, so c is turned away. That refusal does not count against c,
  // who gets in with the next invite.
  auto refused = c.Join(link);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("join failed: HTTP 403"), std::string::npos) << refused.err;
  // Without -uses an invite admits one member: c takes it and d is refused.
  api::InviteLink single = MustInvite(db_);
  EXPECT_EQ(c.Join(single).exit_code, 0);
  auto again = d.Join(single);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("join failed: HTTP 403"), std::string::npos) << again.err;
}

TEST_F(CoordinatorProcess, AJoinWhosePeerIdIsNotItsKeysIsRefused) {
  Coordinator coord(db_);
  api::InviteLink link = MustInvite(db_);
  auto key = [] {
    auto k = p2p::crypto::PrivateKey::GenerateEd25519().value();
    return client::Identity(k, p2p::PeerId::FromPublicKey(k.GetPublic()).value());
  };
  client::Identity mine = key(), theirs = key();
  // The ID of one key is paired with the public key of another, which is the mismatch under test.
  // The proof is left empty.
  api::JoinRequest jr{link.invite, theirs.PeerID().ToString(), mine.PubKeyBase64().value(), std::nullopt, ""};
  client::HttpRequest req;
  req.method = "POST";
  req.url = coord.url() + "/v1/join";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = api::ToJSON(jr) + "\n";
  // Going through the HTTP client directly gives the bare status and body, which are compared
  // exactly.
  auto r = client::HttpClient::Default().Do(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"peer_id does not match pubkey\"}");
  // The invite is still good for an honest join.
  EXPECT_TRUE(client::Enroll(coord.url(), link.invite, mine, {}));
}

TEST_F(CoordinatorProcess, RestartKeepsMembersTokensAddressesAndInvites) {
  std::unique_ptr<Coordinator> coord = std::make_unique<Coordinator>(db_);
  int port = coord->port();
  // The uses are counted through the whole test: a takes the first, b the second after the
  // restart, a joining again takes none, c takes the third, and d finds none left.
  api::InviteLink link = MustInvite(db_, {"-uses", "3", "-expires", "1h"});
  Member a, b;
  ASSERT_EQ(a.Join(link).exit_code, 0);
  client::State before = a.State();
  // The old process must be gone before the next one starts, since one database admits one serve
  // at a time and the port is reused.
  EXPECT_EQ(coord->Stop(), 0) << coord->Stderr();

  // The state of a and the invite link both name the old URL, so the new process has to listen on
  // the same port for them to reach it.
  coord = std::make_unique<Coordinator>(db_, port);
  ASSERT_EQ(coord->port(), port);
  // The member's token still works, and the invite has its two uses left.
  auto peers = a.Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].first, before.virtual_ip);
  ASSERT_EQ(b.Join(link).exit_code, 0);
  EXPECT_NE(b.State().virtual_ip, before.virtual_ip);
  // Joining again keeps the address; the relay kept its key.
  ASSERT_EQ(a.Join(link).exit_code, 0);
  client::State after = a.State();
  EXPECT_EQ(after.virtual_ip, before.virtual_ip);
  EXPECT_EQ(after.relay.peer_id, before.relay.peer_id);
  // Joining again issues a fresh token, while the address stays tied to the peer ID.
  EXPECT_NE(after.member_token, before.member_token);
  EXPECT_EQ(a.Peers().size(), 2u);
  // Joining again took no use: a third member still gets in, a fourth not.
  Member c, d;
  EXPECT_EQ(c.Join(link).exit_code, 0);
  EXPECT_NE(d.Join(link).exit_code, 0) << "three uses, three members";
}

TEST_F(CoordinatorProcess, OneServePerDatabaseWithInviteBesideIt) {
  Coordinator first(db_);
  // A non-empty URL shows that the first serve is up and has the database before the second one
  // starts; otherwise the second might win.
  ASSERT_FALSE(first.url().empty());
  // Started without the Coordinator class, which would wait for a listening line and report its
  // absence as a failure. The free port rules out a port clash as the reason for the exit.
  BackgroundProcess second(
      {BinDir() + "/emberlane-coordinator", "serve", "-listen", "127.0.0.1:0", "-db", db_, "-relay-port", "0"});
  auto status = second.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "a second serve on the same database kept running: " << second.Stderr();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.Stderr().find("database " + db_ + " is in use by another emberlane-coordinator serve"),
            std::string::npos)
      << second.Stderr();
  // The links still name the first serve, and invite runs beside it.
  EXPECT_EQ(MustInvite(db_).coord, first.url());
}

// What PRAGMA integrity_check says of the database: "ok" when it is sound.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite normally hands out a handle even when opening fails, and it has to be closed all the
    // same.
    sqlite3_close(db);
    return "cannot open";
  }
  std::string out;
  // A sound database yields the single row "ok". Several findings are joined without a separator,
  // and a query that fails leaves the text empty; neither equals "ok", so callers compare with
  // exactly that.
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* to, int, char** values, char**) {
        static_cast<std::string*>(to)->append(values[0] ? values[0] : "NULL");
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

// Either stop signal, with a member's event stream open and a join just
// written: serve ends with status 0 and leaves a sound database that the
// next serve opens with the member in it.
TEST_F(CoordinatorProcess, ServeEndsCleanlyOnEitherStopSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    // Each round has its own database, so the second signal is not tested against what the first
    // one left behind.
    TempDir dir;
    const std::string db = dir / "coordinator.db";
    auto coord = std::make_unique<Coordinator>(db);
    const int port = coord->port();
    Member m;
    ASSERT_EQ(m.Join(MustInvite(db)).exit_code, 0);
    client::State st = m.State();
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The thread refers to st, so it must be joined before st goes out of scope. The context is
    // copied in under its own name because it comes from a structured binding.
    std::thread events([&st, ctx = ctx] { client::HttpCoordinator(st).SubscribeEvents(ctx, [] {}); });

    // The stream is still subscribed at this point: cancel comes only after the stop, so serve has
    // to end within the default five seconds of grace without the client's help.
    EXPECT_EQ(coord->Stop(sig), 0) << coord->Stderr();
    EXPECT_NE(coord->Stderr().find("stopped"), std::string::npos) << coord->Stderr();
    // Cancelling is the test's way to tell the event thread to end, so it has to come before the
    // join.
    cancel();
    events.join();
    EXPECT_EQ(IntegrityCheck(db), "ok");
    coord = std::make_unique<Coordinator>(db, port);
    EXPECT_EQ(m.Peers().size(), 1u);
  }
}

TEST_F(CoordinatorProcess, InviteCommandErrors) {
  // No serve has run on this database, which is what the first case needs. Exit code 1 stands for
  // a request that was understood and refused, 2 for a flag value that does not parse.
  struct Case {
    std::vector<std::string> flags;
    int exit_code;
    std::string err;  // contained in standard error
  } cases[] = {
      {{}, 1, "no public URL known yet"},
      {{"-public-url", "https://c.example", "-uses", "0"}, 1, "-uses must be at least 1"},
      {{"-public-url", "https://c.example", "-network", "a b"}, 1, "invalid network name"},
      {{"-public-url", "https://c.example", "-expires", "soon"}, 2, "invalid value \"soon\" for flag -expires"},
  };
  for (const auto& c : cases) {
    auto r = Invite(db_, c.flags);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Nothing may reach standard output on an error, so that a script reading the link from there
    // gets no text it could mistake for one.
    EXPECT_EQ(r.out, "");
  }
  auto ok = MustInvite(db_, {"-public-url", "https://c.example/base", "-network", "lab"});
  EXPECT_EQ(ok.coord, "https://c.example/base");
  EXPECT_EQ(ok.invite.size(), 43u);
}

TEST_F(CoordinatorProcess, TheOperatorLabelsAndRemovesMembersAndRevokesInvites) {
  auto coord = std::make_unique<Coordinator>(db_);
  int port = coord->port();
  // Of the four uses a, b and c take three. The one left over appears in the invite listing and in
  // the revoke message below, which also shows that removing b gave no use back.
  api::InviteLink link = MustInvite(db_, {"-uses", "4"});
  Member a, b, c;
  ASSERT_EQ(a.Join(link).exit_code, 0);
  ASSERT_EQ(b.Join(link).exit_code, 0);
  std::string va = a.State().virtual_ip, vb = b.State().virtual_ip;

  auto members = Admin("members", db_);
  ASSERT_EQ(members.exit_code, 0) << members.err;
  // The ID column is as wide as an ID, so its seven-letter heading is padded by the difference: 45
  // blanks for an ID of 52 characters, then the two blanks between columns.
  EXPECT_EQ(members.out.substr(0, members.out.find('\n')),
            "NETWORK  VIRTUAL IP  PEER ID" + std::string(a.PeerID().size() - 7, ' ') + "  LABEL  ROLES  LAST SEEN");
  using Row = std::vector<std::string>;
  EXPECT_EQ(TableRows(members.out), (std::vector<Row>{{"default", va, a.PeerID(), "-", "-", "never"},
                                                       {"default", vb, b.PeerID(), "-", "-", "never"}}));
  // Gives b roles and a last-seen time, which the second row must show below, while a has
  // announced nothing.
  ASSERT_TRUE(client::HttpCoordinator(b.State()).Announce(
      {.addrs = {"/ip4/192.0.2.1/tcp/1"}, .exit = true, .relay = true, .label = "", .subnets = {"10.9.0.0/16"}}));

  // A label shows in the directory at once, for every member.
  auto labelled = Admin("label", db_, {a.PeerID(), "Alice's laptop \xE2\x9C\x88"});
  ASSERT_EQ(labelled.exit_code, 0) << labelled.err;
  EXPECT_EQ(labelled.out, "labelled " + a.PeerID() + " in network default: Alice's laptop \xE2\x9C\x88\n");
  auto peers = b.RawPeers();
  EXPECT_NE(peers.out.find(va + "  " + a.PeerID() + "  Alice's laptop \xE2\x9C\x88\n"), std::string::npos)
      << peers.out;
  auto rows = TableRows(Admin("members", db_, {"-network", "default"}).out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][3], "Alice's laptop \xE2\x9C\x88");
  EXPECT_EQ(rows[1][4], "exit,relay,subnets");
  // The age varies from run to run, so just the ending is compared.
  EXPECT_EQ(rows[1][5].substr(rows[1][5].size() - 4), " ago") << rows[1][5];
  EXPECT_EQ(Admin("members", db_, {"-network", "elsewhere"}).out, "no members in network elsewhere\n");

  // A removed member's token stops working at once; the others no longer
  // see it.
  auto removed = Admin("remove", db_, {b.PeerID()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed " + b.PeerID() + " (virtual IP " + vb + ") from network default\n");
  auto refused = b.RawPeers();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("directory failed: HTTP 401"), std::string::npos) << refused.err;
  EXPECT_EQ(a.Peers(), (std::vector<std::pair<std::string, std::string>>{{va, a.PeerID()}}));
  EXPECT_EQ(TableRows(Admin("members", db_).out).size(), 1u);

  // Its address goes to no newcomer.
  ASSERT_EQ(c.Join(link).exit_code, 0);
  EXPECT_NE(c.State().virtual_ip, vb);

  // A revoked invite admits nobody.
  auto invites = Admin("invites", db_);
  ASSERT_EQ(invites.exit_code, 0) << invites.err;
  auto inv = TableRows(invites.out);
  ASSERT_EQ(inv.size(), 1u) << invites.out;
  // The listing shows the first eight digits of the digest.
  EXPECT_EQ(inv[0][0].size(), 8u);
  EXPECT_EQ(inv[0][1], "default");
  EXPECT_EQ(inv[0][2], "1");
  EXPECT_EQ(inv[0][3], "never");
  // Six of the eight digits shown are enough to pick the invite; the answer names it by all eight.
  auto revoked = Admin("revoke", db_, {inv[0][0].substr(0, 6)});
  ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked invite " + inv[0][0] + " to network default (uses left: 1)\n");
  Member d;
  auto late = d.Join(link);
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_NE(late.err.find("join failed: HTTP 403"), std::string::npos) << late.err;
  EXPECT_EQ(Admin("invites", db_).out, "no invites\n");

  // The commands work on a database no server runs on as well.
  EXPECT_EQ(coord->Stop(), 0) << coord->Stderr();
  // With serve stopped these commands change the database file alone. The restarted serve has to
  // honour both changes: a has no label any more and the token of c is refused.
  ASSERT_EQ(Admin("remove", db_, {c.PeerID()}).exit_code, 0);
  ASSERT_EQ(Admin("label", db_, {a.PeerID(), ""}).exit_code, 0);
  coord = std::make_unique<Coordinator>(db_, port);
  // An empty label leaves the two blanks of the column gap at the end of the line.
  EXPECT_EQ(a.RawPeers().out, va + "  " + a.PeerID() + "  \n");
  EXPECT_NE(c.RawPeers().err.find("directory failed: HTTP 401"), std::string::npos);
}

TEST_F(CoordinatorProcess, OperatorCommandErrorsAreClearAndChangeNothing) {
  Coordinator coord(db_);
  Member a, b;
  ASSERT_EQ(a.Join(MustInvite(db_)).exit_code, 0);
  ASSERT_EQ(b.Join(MustInvite(db_)).exit_code, 0);
  // With the same key b is now in two networks, default and lab, so a command naming just the peer
  // ID is ambiguous for b but not for a.
  ASSERT_EQ(b.Join(MustInvite(db_, {"-network", "lab"})).exit_code, 0);
  MustInvite(db_);
  // A well-formed peer ID that belongs to nobody, so the lookup fails rather than the parsing.
  std::string stranger =
      p2p::PeerId::FromPublicKey(p2p::crypto::PrivateKey::GenerateEd25519().value().GetPublic()).value().ToString();
  // Taken after the whole setup, since the last comparison demands that nothing differs from here
  // on.
  std::string before = DumpDatabase(db_);
  // Guards the comparison at the end: two dumps that both failed to open the database would be
  // equal as well.
  ASSERT_NE(before.find("== members"), std::string::npos) << before;

  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // contained in standard error
  } cases[] = {
      {"label", {stranger, "x"}, 1, "no member with peer ID " + stranger},
      {"remove", {stranger}, 1, "no member with peer ID " + stranger},
      {"remove", {"-network", "lab", a.PeerID()}, 1, "no member with peer ID " + a.PeerID() + " in network lab"},
      {"label", {"12D3KooWnot-a-peer", "x"}, 1, "invalid peer ID 12D3KooWnot-a-peer"},
      {"label", {b.PeerID(), "x"}, 1,
       "peer " + b.PeerID() + " is a member of several networks (default, lab): choose one with -network"},
      {"remove", {b.PeerID()}, 1, "is a member of several networks (default, lab): choose one with -network"},
      {"label", {a.PeerID(), "\x1B[31mred"}, 1, "invalid label: holds the unprintable character U+001B"},
      {"label", {a.PeerID(), std::string(65, 'x')}, 1, "invalid label: longer than 64 characters"},
      {"label", {a.PeerID(), "caf\xE9"}, 1, "invalid label: not UTF-8 text"},
      {"label", {a.PeerID()}, 2, "usage:"},
      {"revoke", {"abc"}, 1, "invalid digest prefix abc: give 4 to 64 hexadecimal digits"},
      {"revoke", {"wxyz"}, 1, "invalid digest prefix wxyz"},
      {"revoke", {"00000000000000000000000000000000000000000000000000000000000000000"}, 1, "invalid digest prefix"},
      {"revoke", {}, 2, "usage:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd + " " + (c.args.empty() ? "" : c.args[0]));
    auto r = Admin(c.cmd, db_, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Both streams are searched, so a usage text may appear on either. For refusals with exit code
    // 1 standard output must be empty.
    EXPECT_NE((r.err + r.out).find(c.err), std::string::npos) << r.err << r.out;
    if (c.exit_code == 1) {
      EXPECT_EQ(r.out, "");
    }
  }
  // A prefix that no invite's digest begins with.
  std::set<char> used;
  for (const auto& row : TableRows(Admin("invites", db_).out)) used.insert(row[0][0]);
  std::string unused;
  // Takes the last hex digit that begins no listed digest and repeats it eight times. If the
  // digests began with 1, 3, a and f, this would give eeeeeeee. The four invites made above can
  // occupy at most four of the sixteen digits, so one is left.
  for (char ch : std::string("0123456789abcdef")) {
    if (!used.count(ch)) unused = std::string(8, ch);
  }
  auto none = Admin("revoke", db_, {unused});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("no invite with digest prefix " + unused), std::string::npos) << none.err;
  // Covers the failed commands as well as the listing in between, which must not write either.
  EXPECT_EQ(DumpDatabase(db_), before);

  std::string missing = dir_ / "missing.db";
  // Opening a missing file with SQLite's default flags would create it, so a listing on a mistyped
  // path has to fail before that; the check after the loop looks for the file.
  for (const char* cmd : {"members", "invites"}) {
    auto r = Admin(cmd, missing);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no database at " + missing), std::string::npos) << r.err;
  }
  EXPECT_FALSE(FileExists(missing)) << "no empty database left behind";
}

// One event stream connection driven by the epoll loop below.
struct Stream {
  int fd = -1;
  // Set once the whole request has been written; from then on the loop only waits for input on
  // this socket.
  bool sent = false;
  // Everything received so far, response headers included. It is never cut, so a text split over
  // two reads is still found.
  std::string in;
};

TEST_F(CoordinatorProcess, AThousandEventStreamsHearOfAnAnnouncement) {
  constexpr int kStreams = 1000;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Each stream costs a descriptor in this process and another in the coordinator. The 200 on top
  // are for whatever else the two have open.
  if (lim.rlim_max < kStreams + 200) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_max;
  // The soft limit may be raised to the hard one without privileges. This has to happen before the
  // coordinator is started.
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);  // the coordinator inherits it

  Coordinator coord(db_);
  api::InviteLink link = MustInvite(db_, {"-uses", "2"});
  Member watcher, speaker;
  ASSERT_EQ(watcher.Join(link).exit_code, 0);
  ASSERT_EQ(speaker.Join(link).exit_code, 0);
  // All the streams use the token of one member; the announcement comes from the other.
  std::string request = "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                        watcher.State().member_token + "\r\n\r\n";

  int ep = epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  std::vector<Stream> streams(kStreams);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(coord.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kStreams; ++i) {
    Stream& s = streams[i];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s.fd, 0) << "socket " << i;
    int rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A connect on a non-blocking socket usually returns at once with EINPROGRESS. The socket
    // becomes writable when the connection stands, which is why EPOLLOUT is asked for first.
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << "connect " << i << ": " << errno;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    // The event carries the index into streams, through which the loop finds the stream again.
    ev.data.u32 = static_cast<uint32_t>(i);
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev), 0);
  }
  // Runs the loop until every stream has seen what, or the deadline passes.
  auto pump = [&](std::string_view what, std::chrono::steady_clock::time_point deadline) {
    auto count = [&] {
      int n = 0;
      for (const auto& s : streams) n += s.in.find(what) != std::string::npos;
      return n;
    };
    int have = count();
    epoll_event evs[256];
    while (have < kStreams && std::chrono::steady_clock::now() < deadline) {
      // The wait of at most 50 ms lets the loop look at the deadline even when nothing arrives. An
      // interrupted wait returns -1, which skips the inner loop and tries again.
      int n = epoll_wait(ep, evs, 256, 50);
      for (int k = 0; k < n; ++k) {
        Stream& s = streams[evs[k].data.u32];
        if ((evs[k].events & EPOLLOUT) && !s.sent) {
          ssize_t w = ::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL);
          if (w == static_cast<ssize_t>(request.size())) {
            s.sent = true;
            epoll_event ev{};
            // Stops asking for EPOLLOUT. An idle connection is nearly always writable, and with
            // level-triggered epoll each wait would return at once and the loop would spin.
            ev.events = EPOLLIN;
            ev.data.u32 = evs[k].data.u32;
            epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
          }
        }
        if (evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
          char buf[1024];
          ssize_t r;
          while ((r = ::recv(s.fd, buf, sizeof buf, 0)) > 0) s.in.append(buf, static_cast<size_t>(r));
          // End of stream: a closed connection stays readable, so it is taken out of the epoll set
          // or it would be reported every round. The descriptor itself is closed at the end of the
          // test.
          if (r == 0) epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        }
      }
      have = count();
    }
    return have;
  };

  auto now = std::chrono::steady_clock::now;
  // Waits for the opening comment line on every stream before announcing, because a stream not yet
  // subscribed could miss the event.
  EXPECT_EQ(pump(": connected\n\n", now() + std::chrono::seconds(60)), kStreams) << coord.Stderr();
  for (const auto& s : streams) ASSERT_EQ(s.in.find("\ndata:"), std::string::npos) << "no event before the announcement";

  // Read before the announcement is sent, so the time printed includes the request itself.
  auto announced = now();
  ASSERT_TRUE(client::HttpCoordinator(speaker.State()).Announce(
      {.addrs = {"/ip4/127.0.0.1/tcp/4001"}, .exit = true, .relay = false, .label = "", .subnets = {}}));
  // Every stream is told within a second; the bound here leaves room for a
  // loaded test machine.
  EXPECT_EQ(pump("\ndata: {\"changed\":", announced + std::chrono::seconds(5)), kStreams);
  std::printf("all %d streams had the event %lld ms after the announcement was sent\n", kStreams,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now() - announced).count()));

  for (auto& s : streams) ::close(s.fd);
  ::close(ep);
  EXPECT_EQ(coord.Stop(), 0) << coord.Stderr();
}


// The network's relay serves members: one reserves a slot, the other
// reaches it through the relay with an ordinary (unlimited) connection and
// moves more data than a public relay would allow; a stranger is refused.
TEST_F(CoordinatorProcess, MembersReachEachOtherThroughTheEmbeddedRelay) {
  using namespace p2p;
  Coordinator coord(db_);
  api::InviteLink link = MustInvite(db_, {"-uses", "2"});
  Member a, b;
  ASSERT_EQ(a.Join(link).exit_code, 0);
  ASSERT_EQ(b.Join(link).exit_code, 0);
  client::State st = a.State();
  auto relay_id = PeerId::Decode(st.relay.peer_id);
  ASSERT_TRUE(relay_id) << st.relay.peer_id;
  // The variable shares its name with the namespace. Calls such as relay::Reserve still work,
  // since a name before :: is looked up among namespaces and types and not among variables.
  PeerInfo relay{*relay_id, {}};
  for (const auto& text : st.relay.addrs.value_or(std::vector<std::string>{})) {
    auto m = Multiaddr::Parse(text);
    // Keeps the loopback addresses and drops the others, so the test does not depend on the
    // machine's network interfaces.
    if (m && m->ValueForProtocol(ma::kIp4) == "127.0.0.1") relay.addrs.push_back(*m);
  }
  ASSERT_FALSE(relay.addrs.empty());

  Runtime rt(2);
  auto new_host = [&](crypto::PrivateKey key) {
    HostConfig cfg;
    cfg.identity = std::move(key);
    cfg.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    return Host::Create(rt.executor(), cfg).value();
  };
  // These two hosts use the keys the members joined with, so the relay meets them under peer IDs
  // the coordinator knows. The stranger gets a new key that never joined.
  auto ha = new_host(client::LoadOrCreateIdentity(a.KeyPath()).value().PrivKey());
  auto hb = new_host(client::LoadOrCreateIdentity(b.KeyPath()).value().PrivKey());
  auto stranger = new_host(crypto::PrivateKey::GenerateEd25519().value());
  auto ca = relay::RelayClient::Enable(ha, {});
  auto cb = relay::RelayClient::Enable(hb, {});
  hb->SetStreamHandler("/echo/1.0.0", [](StreamPtr s) -> awaitable<void> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = co_await s->ReadSome(buf);
      // A failed read is the normal way out: it comes when the other side has closed its writing
      // end. The echo then closes its own, which ends the reader there.
      if (!n) break;
      if (!co_await s->Write(ByteSpan(buf.data(), *n))) co_return;
    }
    co_await s->CloseWrite();
  });

  auto rsvp = RunBlocking<relay::ReservationInfo>(rt.executor(), relay::Reserve(hb, relay));
  ASSERT_TRUE(rsvp) << rsvp.error().message();
  EXPECT_FALSE(rsvp->limit) << "the network's relay announces no limit";
  ASSERT_FALSE(rsvp->circuit_addrs.empty());

  // The circuit address is the one address given, so the connection has to go through the relay
  // although both hosts are on the same machine.
  PeerInfo target{hb->ID(), {rsvp->circuit_addrs.front()}};
  auto conn = RunBlocking<void>(rt.executor(), ha->Connect(target));
  ASSERT_TRUE(conn) << conn.error().message();
  auto conns = ha->ConnsToPeer(hb->ID());
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].remote_addr.IsCircuit()) << conns[0].remote_addr.ToString();
  EXPECT_FALSE(conns[0].limited);

  // 1 << 20 is 1,048,576 bytes, eight times 128 KiB.
  constexpr size_t kBytes = 1 << 20;  // well past a public relay's 128 KiB
  // Host and peer are parameters rather than captures, because parameters are copied into the
  // coroutine's frame while captures stay in the lambda object.
  auto echoed = RunBlocking<size_t>(rt.executor(), [](std::shared_ptr<Host> h, PeerId peer) -> awaitable<Result<size_t>> {
    auto s = co_await h->NewStream(peer, std::string("/echo/1.0.0"));
    if (!s) co_return Fail(s.error());
    StreamPtr st = *s;
    auto ex = co_await asio::this_coro::executor;
    // Writing runs beside reading. If the whole megabyte were written first, the echo could block
    // on replies nobody reads, stop reading itself, and leave both sides waiting. The lambda
    // object is gone once co_spawn returns, so the stream must be passed as a parameter.
    asio::co_spawn(ex, [](StreamPtr st) -> awaitable<void> {
      std::vector<uint8_t> out(kBytes);
      // The period 251 does not divide the buffer size, so data lost, repeated or moved by a whole
      // buffer is noticed: byte 65536 has the value 25 and not 0.
      for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i % 251);
      // Closing the writing end is what lets the echo finish; without it both read loops would
      // wait for more.
      if (co_await st->Write(out)) co_await st->CloseWrite();
    }(st), asio::detached);
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    for (;;) {
      auto n = co_await st->ReadSome(buf);
      if (!n) break;
      // Offsets count from the start of the stream, since a read may return any part of a buffer;
      // got is advanced after the comparison.
      for (size_t i = 0; i < *n; ++i)
        if (buf[i] != static_cast<uint8_t>((got + i) % 251)) co_return Fail("echo mismatch");
      got += *n;
    }
    co_return got;
  }(ha, hb->ID()));
  ASSERT_TRUE(echoed) << echoed.error().message();
  // The read loop ends on an error just as on a regular end, so the count is what reveals a
  // transfer that broke off early.
  EXPECT_EQ(*echoed, kBytes);

  auto refused = RunBlocking<relay::ReservationInfo>(rt.executor(), relay::Reserve(stranger, relay));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("PERMISSION_DENIED"), std::string::npos) << refused.error().message();

  // The relay clients are closed before the hosts they were enabled on, and the runtime whose
  // executor drives them is stopped last.
  ca->Close();
  cb->Close();
  for (auto& h : {ha, hb, stranger}) h->Close();
  rt.Stop();
}

}  // namespace
}  // namespace emberlane
