// The coordinator's SQLite store: what survives a restart, how virtual IPs
// are handed out, and how invites run out; the operator's labels, removals
// and revocations, and the change log that tells a running server of them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "coordinator/label.h"
#include "coordinator/netaddr.h"
#include "coordinator/pg_store.h"
#include "coordinator/sqlite_store.h"
#include "support/postgres.h"
#include "support/process.h"

namespace emberlane::coordinator {
namespace {

using testing::TempDir;

// The store takes the time as an argument, so tests step past an expiry or a rest period by adding
// seconds to this constant instead of sleeping.
constexpr int64_t kNow = 1'700'000'000;

// Invites and members are looked up by digest. Tests name a token in clear text and hash it here
// on each use, so equal text gives an equal digest.
Digest D(std::string_view token) { return HashToken(token); }

// Writes two lowercase hex digits per byte, high half first: the byte 0xa5 becomes "a5". The first
// 8 characters therefore cover the first four bytes of the digest, which is how the revocation
// test cuts its prefixes.
std::string HexOf(const Digest& d) {
  static const char* k_hex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += k_hex[b >> 4];
    out += k_hex[b & 15];
  }
  return out;
}

// The public key text is built from the token, so a rejoin with a new token brings a new key text
// too. Key proof is on by default; a test that needs an unproven join clears the flag afterwards.
JoinRecord Rec(std::string_view invite, std::string peer, std::string_view token, int64_t now = kNow) {
  return JoinRecord{D(invite), std::move(peer), "pubkey-of-" + std::string(token), D(token), now, /*key_proven=*/true};
}

enum class Backend { kSqlite, kPostgres };
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Backend.
// Without it the parameter would be printed as raw bytes.
void PrintTo(Backend b, std::ostream* os) { *os << (b == Backend::kSqlite ? "SQLite" : "PostgreSQL"); }

// Not derived from testing::Test on purpose of inheritance: the suites below add either Test or
// TestWithParam, which is itself a Test, and a second Test base here would make its members
// ambiguous.
class StoreFixture {
 protected:
  // GTEST_SKIP and the ASSERT macros only return from the function they stand in. Callers must
  // therefore do nothing with store_ after this returns; GoogleTest itself leaves out the test
  // body once SetUp has skipped or failed fatally.
  void SetUpStore(Backend backend) {
    backend_ = backend;
    if (backend == Backend::kPostgres) {
      std::string missing;
      pg_ = testing::TestPostgres::Shared(&missing);
      if (!pg_) GTEST_SKIP() << missing;
      location_ = pg_->NewDatabase();
    } else {
      location_ = dir_ / "coordinator.db";
    }
    Open();
  }
  // Serves both as first opening and as the restart in the middle of a test: location_ stays the
  // same, so the new store finds what the old one left.
  void Open() {
    // The old store has to be gone before the next one opens, or the test would have two stores on
    // one database and prove nothing about a restart.
    store_.reset();
    auto s = OpenStore(location_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // Changes the database behind the store's back.
  void Poke(const std::string& sql) {
    // Uses a connection of its own for either backend, so the store under test stays open and has
    // to cope with the change. An SQL error fails the test and is reported together with the
    // statement or SQLite's message.
    if (backend_ == Backend::kPostgres) {
      ASSERT_EQ(testing::TestPostgres::Exec(location_, sql), "") << sql;
      return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // An expires_at of 0 means the invite does not run out by time, only by uses.
  void Invite(std::string_view token, std::string network, int64_t uses, int64_t expires_at = 0) {
    ASSERT_TRUE(store_->CreateInvite(D(token), InviteTerms{std::move(network), uses, expires_at}, kNow));
  }
  // Returns a value, so it cannot use ASSERT. A refused join is recorded as a failure and yields
  // an empty Joined, which lets the test go on to its other checks.
  Joined MustJoin(const JoinRecord& r) {
    auto j = store_->Join(r);
    EXPECT_TRUE(j) << j.error().message();
    return j.value_or(Joined{});
  }
  // Reads changes until n have come: another server's arrive a moment
  // after its commit.
  std::vector<Change> ChangesUntil(Store& s, size_t n) {
    std::vector<Change> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
      // Continues after the last id received, starting from 0, so an entry is not collected twice.
      // This relies on ids rising within the list.
      auto more = s.ChangesSince(out.empty() ? 0 : out.back().id);
      EXPECT_TRUE(more) << more.error().message();
      if (!more) break;
      out.insert(out.end(), more->begin(), more->end());
      if (out.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // May hold fewer than n entries after the ten seconds or an error, or more than n if the last
    // read brought several. Callers that need an exact count check the size themselves.
    return out;
  }

  Backend backend_ = Backend::kSqlite;
  // Borrowed from the shared server object and not deleted here; stays null for SQLite.
  testing::TestPostgres* pg_ = nullptr;
  TempDir dir_;
  std::string location_;  // the file or the URI
  // Declared last so that it is destroyed first: the store closes while the temporary directory
  // that holds its file still exists.
  std::unique_ptr<Store> store_;
};

// The behaviour every store shares, run against each.
class StoreTest : public StoreFixture, public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { SetUpStore(GetParam()); }
};

// The lambda gives readable test name endings. GoogleTest accepts only letters, digits and
// underscores there, and the names must differ between parameters.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return info.param == Backend::kSqlite ? "SQLite" : "PostgreSQL"; });

// What only a database server shows.
class PgStoreTest : public StoreFixture, public ::testing::Test {
 protected:
  void SetUp() override { SetUpStore(Backend::kPostgres); }
};

// The database server ended the store's session (a restart, a failover):
// the statement that notices fails, the next one runs on a new connection,
// and since notifications sent meanwhile are lost, every network's streams
// are told to read their directories again.
TEST_F(PgStoreTest, ALostConnectionIsOpenedAgain) {
  Invite("inv1", "one", 5);
  Invite("inv2", "two", 5);
  ASSERT_TRUE(store_->LastChange());
  // Ends only sessions with the store's application name in this test's own database, so other
  // databases on the same server keep their connections.
  Poke("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
       "WHERE application_name = 'emberlane-coordinator' AND datname = current_database()");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The signal to end a session takes effect a moment later, so statements may still succeed at
  // first. The loop runs until one fails; that failure uses up the broken connection, and the next
  // call is the one expected to work.
  while (store_->Invites() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto again = store_->Invites();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->size(), 2u);
  auto changes = ChangesUntil(*store_, 2);
  // One change is expected for each of the two networks. A set is compared because their order
  // does not matter.
  std::set<std::string> networks;
  for (const auto& c : changes) networks.insert(c.network);
  EXPECT_EQ(networks, (std::set<std::string>{"one", "two"}));
  // Nobody has joined before, so the first address is still free. This shows that writes work on
  // the new connection as well as reads.
  EXPECT_TRUE(MustJoin(Rec("inv1", "peerA", "tokA")).virtual_ip == "100.64.0.1");
}

// What only the SQLite file shows.
class SqliteStoreTest : public StoreFixture, public ::testing::Test {
 protected:
  void SetUp() override { SetUpStore(Backend::kSqlite); }
};

// The invite starts with 3 uses and two joins before the reopening leave 1. Afterwards peerC takes
// that one and peerD is refused, so neither a reset nor a lost count would pass.
TEST_P(StoreTest, RestartKeepsMembersTokensAddressesInvitesAndSettings) {
  Invite("inv", "home", 3);
  Joined a = MustJoin(Rec("inv", "peerA", "tokA"));
  MustJoin(Rec("inv", "peerB", "tokB"));
  api::AnnounceRequest ann;
  ann.addrs = std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001"};
  ann.is_exit = true;
  ann.label = "laptop";
  ann.subnets = std::vector<std::string>{"10.1.0.0/16"};
  // Announce names the member by its row id. In a new database the first to join gets 1, here
  // peerA.
  ASSERT_TRUE(store_->Announce(1, ann, kNow + 5));
  ASSERT_TRUE(store_->SetSetting(kPublicURLSetting, "https://coord.example"));
  auto before = store_->Members("home");
  ASSERT_TRUE(before);

  Open();

  auto after = store_->Members("home");
  ASSERT_TRUE(after);
  // Comparing whole lists catches any field lost on reopening; the single checks after it make
  // sure that the values were right to begin with and not merely equal.
  EXPECT_EQ(*after, *before);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].peer_id, "peerA");
  EXPECT_EQ((*after)[0].addrs, ann.addrs);
  EXPECT_TRUE((*after)[0].is_exit);
  EXPECT_EQ((*after)[0].subnets, ann.subnets);
  EXPECT_EQ((*after)[0].last_seen, kNow + 5);
  EXPECT_EQ((*after)[1].addrs, std::nullopt);  // never announced: null, not []

  auto m = store_->MemberByToken(D("tokA"));
  // Two levels to test: the outer result says whether the query worked, the inner optional whether
  // a member has that token.
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->network, "home");
  EXPECT_EQ((*m)->info.virtual_ip, a.virtual_ip);
  EXPECT_EQ(*store_->Setting(kPublicURLSetting), "https://coord.example");
  // The invite kept its one remaining use.
  MustJoin(Rec("inv", "peerC", "tokC"));
  EXPECT_EQ(store_->Join(Rec("inv", "peerD", "tokD")).error().message(), "invite used up");

  // The permission check below needs a file, so it ends here for PostgreSQL. The store is still
  // open at this point, which is why the write-ahead log exists next to the database.
  if (GetParam() != Backend::kSqlite) return;
  // Only the owner may read the file and its write-ahead log.
  for (const std::string& file : {location_, location_ + "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_P(StoreTest, VirtualIPsAreUniquePerNetworkAndStableOnRejoin) {
  Invite("inv1", "one", 10);
  Invite("inv2", "two", 10);
  Joined a = MustJoin(Rec("inv1", "peerA", "tokA"));
  Joined b = MustJoin(Rec("inv1", "peerB", "tokB"));
  Joined a2 = MustJoin(Rec("inv2", "peerA", "tokA2"));  // the same peer in another network
  // Numbering starts anew in each network: peerA holds .1 in "one" and again .1 in "two", because
  // an address has to be unique only within its network.
  EXPECT_EQ(a.virtual_ip, "100.64.0.1");
  EXPECT_EQ(b.virtual_ip, "100.64.0.2");
  EXPECT_EQ(a2.virtual_ip, "100.64.0.1");
  EXPECT_EQ(a2.network, "two");

  // Without a proof of the key, a join under a member's peer ID changes nothing.
  JoinRecord unproven = Rec("inv1", "peerA", "tokA-taken", kNow + 50);
  // Peer IDs are known to other members, so the ID alone must not be enough to take over a
  // membership. Both halves are checked: the old token still works and the one offered was not
  // stored.
  unproven.key_proven = false;
  auto taken = store_->Join(unproven);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(ErrorKind::kRefused));
  EXPECT_EQ(taken.error().message(), kNotProven);
  ASSERT_TRUE(store_->MemberByToken(D("tokA")).value()) << "the member's token still works";
  EXPECT_FALSE(store_->MemberByToken(D("tokA-taken")).value());

  // With the key proven, the same peer ID finds its existing membership: the address stays and the
  // token is exchanged, so the old one stops working at once.
  Joined again = MustJoin(Rec("inv1", "peerA", "tokA-new", kNow + 100));
  EXPECT_TRUE(again.rejoined);
  EXPECT_EQ(again.virtual_ip, a.virtual_ip);
  auto old_token = store_->MemberByToken(D("tokA"));
  ASSERT_TRUE(old_token);
  EXPECT_FALSE(*old_token) << "a rejoin replaces the member's token";
  auto new_token = store_->MemberByToken(D("tokA-new"));
  ASSERT_TRUE(new_token && *new_token);
  EXPECT_EQ((*new_token)->info.peer_id, "peerA");
  // The token of the same peer in the other network is another member.
  EXPECT_EQ((*store_->MemberByToken(D("tokA2")))->network, "two");

  auto members = store_->Members("one");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].peer_id, "peerA") << "a rejoin keeps the member's place";
  EXPECT_EQ((*members)[1].peer_id, "peerB");
}

// The expiry time itself is already too late: with expires_at at kNow + 60, a join at kNow + 59 is
// admitted and one at kNow + 60 is refused.
TEST_P(StoreTest, InviteUsesAndExpiry) {
  struct Case {
    const char* name;
    int64_t uses;
    int64_t expires_at;
    // One entry per join attempt; results, and peers where given, must be at least as long because
    // the loop indexes them with the same i.
    std::vector<int64_t> join_times;
    std::vector<std::string> results;  // "" for success, else the error text
    // With 2 uses and peers 0, 0, 1, 2, the first join leaves 1 use, peer 0's return still leaves
    // 1, peer 1 takes it, and peer 2 is refused.
    std::vector<int> peers = {};       // who joins each time; empty: a new peer every time
  } cases[] = {
      {"single use", 1, 0, {kNow, kNow}, {"", "invite used up"}},
      {"three uses", 3, 0, {kNow, kNow, kNow, kNow}, {"", "", "", "invite used up"}},
      {"valid until the second before expiry", 5, kNow + 60, {kNow + 59, kNow + 60}, {"", "invite expired"}},
      {"used up before expiry", 1, kNow + 60, {kNow, kNow + 1}, {"", "invite used up"}},
      {"a member joining again uses nothing", 2, 0, {kNow, kNow, kNow, kNow}, {"", "", "", "invite used up"},
       {0, 0, 1, 2}},
      {"a used-up invite admits nobody, not even its member again", 1, 0, {kNow, kNow}, {"", "invite used up"},
       {0, 0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // All cases share one network, so invite, peer and token names carry the case number.
    // Otherwise a peer of an earlier case would count as a rejoin and use up nothing.
    std::string inv = "invite-" + std::to_string(n++);
    Invite(inv, "net", c.uses, c.expires_at);
    for (size_t i = 0; i < c.join_times.size(); ++i) {
      size_t peer = c.peers.empty() ? i : static_cast<size_t>(c.peers[i]);
      // The token follows the attempt, not the peer, so a returning peer presents a new token each
      // time.
      auto r = store_->Join(Rec(inv, inv + "-peer" + std::to_string(peer), inv + "-tok" + std::to_string(i),
                                c.join_times[i]));
      std::string got = r ? "" : r.error().message();
      EXPECT_EQ(got, c.results[i]) << c.name << " join " << i;
      if (!r) {
        // An expired or used-up invite is a refusal, while one that was never issued is reported
        // below as not found. Callers can tell them apart by kind, without reading the text.
        EXPECT_TRUE(r.error().is(ErrorKind::kRefused)) << c.name;
      }
    }
  }
  auto unknown = store_->Join(Rec("never-issued", "p", "t"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown invite");
  EXPECT_TRUE(unknown.error().is(ErrorKind::kNotFound));
}

// A database the first schema version wrote: members with their announced
// labels, an invite. Opening it brings it up to date and keeps all of it.
TEST_F(SqliteStoreTest, ADatabaseOfTheFirstSchemaIsBroughtUpToDate) {
  // SetUp has already created a database with the current schema. It must be closed and its file
  // deleted, so that the old tables are built in an empty one.
  store_.reset();
  ASSERT_EQ(::unlink(location_.c_str()), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(location_.c_str(), &db), SQLITE_OK);
  // The next_ip of 3 matches the two members at .1 and .2, and user_version 1 is what tells the
  // store which upgrade to run. One-byte token hashes suffice, since these members are not looked
  // up by token.
  const char* v1 = R"sql(
    CREATE TABLE networks (name TEXT PRIMARY KEY, next_ip INTEGER NOT NULL, created_at INTEGER NOT NULL);
    CREATE TABLE invites (token_hash BLOB PRIMARY KEY, network TEXT NOT NULL REFERENCES networks(name),
      uses_left INTEGER NOT NULL, expires_at INTEGER NOT NULL, created_at INTEGER NOT NULL);
    CREATE TABLE members (id INTEGER PRIMARY KEY AUTOINCREMENT, network TEXT NOT NULL REFERENCES networks(name),
      peer_id TEXT NOT NULL, pubkey TEXT NOT NULL, virtual_ip TEXT NOT NULL, token_hash BLOB NOT NULL UNIQUE,
      addrs TEXT, is_exit INTEGER NOT NULL DEFAULT 0, is_relay INTEGER NOT NULL DEFAULT 0,
      label TEXT NOT NULL DEFAULT '', subnets TEXT, last_seen INTEGER NOT NULL DEFAULT 0,
      joined_at INTEGER NOT NULL, UNIQUE (network, peer_id), UNIQUE (network, virtual_ip));
    CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO networks VALUES ('home', 3, 1);
    INSERT INTO members (network, peer_id, pubkey, virtual_ip, token_hash, label, joined_at)
      VALUES ('home', 'peerA', 'k', '100.64.0.1', x'01', 'announced', 1),
             ('home', 'peerB', 'k', '100.64.0.2', x'02', '', 1);
    PRAGMA user_version = 1;
  )sql";
  ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  Open();
  Invite("inv", "home", 1);
  auto members = store_->ListMembers("home");
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 2u);
  // The old label column held what the member announced, so it must come through as such and not
  // be taken for one the operator set.
  EXPECT_EQ((*members)[0].info.label, "announced");
  EXPECT_FALSE((*members)[0].labelled);
  // Both calls need data the old tables had no place for: an operator's label beside the announced
  // one, and a removed member's address that must rest.
  ASSERT_TRUE(store_->SetLabel({"peerA", ""}, "Ana", kNow));
  ASSERT_TRUE(store_->RemoveMember({"peerB", ""}, kNow));
  EXPECT_EQ(store_->Members("home").value().at(0).label, "Ana");
  // The counter continued from the stored 3. The .2 that peerB has just given up is not handed
  // out.
  EXPECT_EQ(MustJoin(Rec("inv", "peerC", "tokC")).virtual_ip, "100.64.0.3");
}

TEST_P(StoreTest, RefusesADatabaseOfANewerSchema) {
  store_.reset();
  bool sqlite = GetParam() == Backend::kSqlite;
  // SQLite keeps the schema version in the file header through user_version, PostgreSQL in a table
  // of its own.
  Poke(sqlite ? "PRAGMA user_version = 99" : "UPDATE emberlane_schema SET version = 99");
  auto s = OpenStore(location_);
  ASSERT_FALSE(s);
  // A PostgreSQL location is a URI that may carry a password, so the error text is expected to
  // show its redacted form; a file path appears as it is.
  std::string name = sqlite ? location_ : RedactURI(location_);
  EXPECT_EQ(s.error().message(), "open database " + name + ": database schema version 99 is newer than this program's (" +
                                     std::to_string(sqlite ? kSchemaVersion : kPgSchemaVersion) + ")");
}

TEST_P(StoreTest, TheOperatorsLabelShowsWhateverTheMemberAnnounces) {
  Invite("inv1", "one", 5);
  Invite("inv2", "two", 5);
  MustJoin(Rec("inv1", "peerA", "tokA"));
  MustJoin(Rec("inv1", "peerB", "tokB"));
  MustJoin(Rec("inv2", "peerB", "tokB2"));
  auto label_of = [&](const std::string& net, const std::string& peer) {
    auto members = store_->ListMembers(net).value();
    for (const auto& m : members)
      if (m.info.peer_id == peer) return std::make_pair(m.info.label, m.labelled);
    return std::make_pair(std::string("<none>"), false);
  };
  api::AnnounceRequest ann;
  ann.label = "announced";
  ASSERT_TRUE(store_->Announce(1, ann, kNow));
  EXPECT_EQ(label_of("one", "peerA"), std::make_pair(std::string("announced"), false));

  // An empty network in the reference means "wherever this peer is", which works only while the
  // peer belongs to a single network.
  auto set = store_->SetLabel({"peerA", ""}, "Alice's laptop", kNow);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->network, "one");
  // The announcement is hidden, not dropped: "changed" is stored behind the operator's label and
  // appears once that label is cleared.
  ann.label = "changed";
  ASSERT_TRUE(store_->Announce(1, ann, kNow + 1));
  EXPECT_EQ(label_of("one", "peerA"), std::make_pair(std::string("Alice's laptop"), true));
  auto by_token = store_->MemberByToken(D("tokA")).value();
  ASSERT_TRUE(by_token);
  EXPECT_EQ(by_token->info.label, "Alice's laptop");
  EXPECT_TRUE(by_token->labelled);
  EXPECT_EQ(store_->Members("one").value()[0].label, "Alice's laptop");

  // Clearing gives the member's own label back.
  ASSERT_TRUE(store_->SetLabel({"peerA", "one"}, "", kNow));
  EXPECT_EQ(label_of("one", "peerA"), std::make_pair(std::string("changed"), false));

  struct Case {
    MemberRef who;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {{"peerZ", ""}, "no member with peer ID peerZ", ErrorKind::kNotFound},
      {{"peerA", "two"}, "no member with peer ID peerA in network two", ErrorKind::kNotFound},
      {{"peerB", ""}, "peer peerB is a member of several networks (one, two)", ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    // Labelling and removing must resolve a member by the same rules. As each call here is
    // refused, the members are unchanged for the next case.
    for (bool remove : {false, true}) {
      auto r = remove ? store_->RemoveMember(c.who, kNow) : store_->SetLabel(c.who, "x", kNow);
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().is(c.kind)) << c.error;
    }
  }
  ASSERT_TRUE(store_->SetLabel({"peerB", "two"}, "bee", kNow));
  EXPECT_EQ(label_of("two", "peerB").first, "bee");
  EXPECT_EQ(label_of("one", "peerB").first, "");
  // An empty network lists the members of all networks: peerA and peerB in "one" and peerB in
  // "two" make 3.
  EXPECT_EQ(store_->ListMembers("").value().size(), 3u);
}

TEST_P(StoreTest, ARemovedMemberLosesItsTokenAndItsAddressRestsBeforeReuse) {
  Invite("inv", "home", 10);
  Joined a = MustJoin(Rec("inv", "peerA", "tokA"));
  MustJoin(Rec("inv", "peerB", "tokB"));
  auto removed = store_->RemoveMember({"peerA", ""}, kNow);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(removed->info.virtual_ip, a.virtual_ip);
  EXPECT_FALSE(*store_->MemberByToken(D("tokA")));
  EXPECT_FALSE(*store_->IsMember("peerA"));
  auto left = store_->Members("home").value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].peer_id, "peerB");

  // A removed peer may be invited again: it comes back as a new member, on
  // a new address.
  Joined again = MustJoin(Rec("inv", "peerA", "tokA2"));
  EXPECT_FALSE(again.rejoined);
  // The counter moves on past .1 and .2 even though .1 is vacant, so that old peers do not soon
  // reach a newcomer under the removed member's address.
  EXPECT_EQ(again.virtual_ip, "100.64.0.3");

  // Only the last address of the range is still new; after it, the
  // retired one comes back once its time out of use has passed.
  Poke("UPDATE networks SET next_ip = " + std::to_string(kVirtualSize - 2));
  // Offset kVirtualSize - 2 is the last one that can be assigned. Once peerC has it, the counter
  // has nothing left and only the retired .1 can serve.
  EXPECT_EQ(MustJoin(Rec("inv", "peerC", "tokC")).virtual_ip, "100.127.255.254");
  // The address was retired at kNow, so one second before the rest period ends the network still
  // counts as full. At exactly kNow + kRetiredIPSeconds it may be given out again.
  auto full = store_->Join(Rec("inv", "peerD", "tokD", kNow + kRetiredIPSeconds - 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "network is full");
  EXPECT_EQ(MustJoin(Rec("inv", "peerD", "tokD", kNow + kRetiredIPSeconds)).virtual_ip, a.virtual_ip);
}

TEST_P(StoreTest, TheChangeLogReportsWhatAnotherConnectionChanged) {
  Invite("inv1", "one", 5);
  Invite("inv2", "two", 5);
  MustJoin(Rec("inv1", "peerA", "tokA"));
  MustJoin(Rec("inv1", "peerB", "tokB"));
  MustJoin(Rec("inv2", "peerB", "tokB2"));
  // Invites and joins write no entries; the log carries what an operator changes. An empty log
  // answers with 0, which is also where a reader starts.
  EXPECT_EQ(*store_->LastChange(), 0);
  EXPECT_TRUE(store_->ChangesSince(0).value().empty());

  // A second store on the same database plays the part of another process, such as an operator's
  // command beside a running server.
  auto other = OpenStore(location_);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->SetLabel({"peerA", ""}, "alice", kNow + 1));
  ASSERT_TRUE((*other)->RemoveMember({"peerA", ""}, kNow + 2));
  ASSERT_TRUE((*other)->RemoveMember({"peerB", "one"}, kNow + 3));

  auto changes = std::optional<std::vector<Change>>(ChangesUntil(*store_, 3));
  ASSERT_EQ(changes->size(), 3u);
  // An empty peer means that nobody was removed and only the directory changed. The last flag
  // tells whether a removed peer still belongs to another network.
  auto want = [](const Change& c, std::string net, int64_t at, std::string peer, bool still) {
    EXPECT_EQ(c.network, net);
    EXPECT_EQ(c.at, at);
    EXPECT_EQ(c.removed_peer, peer);
    EXPECT_EQ(c.still_member, still);
  };
  want((*changes)[0], "one", kNow + 1, "", false);
  want((*changes)[1], "one", kNow + 2, "peerA", false);
  want((*changes)[2], "one", kNow + 3, "peerB", true);  // still in network two
  EXPECT_TRUE(store_->ChangesSince((*changes)[2].id).value().empty());
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(*store_->LastChange(), (*changes)[2].id);
    // Entries a day old go when the next one is written.
    ASSERT_TRUE((*other)->SetLabel({"peerB", ""}, "bee", kNow + 24 * 3600 + 3));
    // The new entry is written at kNow + 86403. Those from kNow + 1 and kNow + 2 are more than
    // 86400 seconds old and go; peerB's removal at kNow + 3 is exactly a day old and stays, so two
    // remain.
    auto later = store_->ChangesSince(0).value();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].removed_peer, "peerB");
    return;
  }
  // Where servers share the database, a store hears what the others
  // publish and never its own changes: its server passed those on already.
  ASSERT_TRUE(store_->SetLabel({"peerB", ""}, "own", kNow + 4));
  ASSERT_TRUE(store_->Publish("two", kNow + 4));
  ASSERT_TRUE((*other)->Publish("two", kNow + 5));
  // The store's own changes carry kNow + 4 and came first, the other's carries kNow + 5. An echo
  // of its own would thus show up in the time or the count.
  auto published = ChangesUntil(*store_, 1);
  ASSERT_EQ(published.size(), 1u);
  want(published[0], "two", kNow + 5, "", false);
}

TEST_P(StoreTest, InvitesAreListedAndRevokedByDigestPrefix) {
  Invite("first", "one", 2, kNow + 3600);
  // Another invite whose digest begins with the same hex digit as the first's.
  std::string first_hex = HexOf(D("first"));
  std::string twin;
  // About one token in sixteen shares the first hex digit, so the search ends after a few tries,
  // and the fixed hash makes it find the same twin on each run.
  for (int i = 0; twin.empty(); ++i) {
    std::string t = "twin" + std::to_string(i);
    if (HexOf(D(t))[0] == first_hex[0]) twin = t;
  }
  Invite(twin, "two", 1);
  auto list = store_->Invites();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].digest, D("first"));
  EXPECT_EQ((*list)[0].network, "one");
  EXPECT_EQ((*list)[0].uses_left, 2);
  EXPECT_EQ((*list)[0].expires_at, kNow + 3600);
  EXPECT_EQ((*list)[0].created_at, kNow);
  EXPECT_EQ((*list)[1].network, "two");

  struct Case {
    std::string prefix, error;
    ErrorKind kind;
  } cases[] = {
      {first_hex.substr(0, 1), "digest prefix " + first_hex.substr(0, 1) + " matches 2 invites", ErrorKind::kInvalid},
      {"zz", "no invite with digest prefix zz", ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    auto r = store_->RevokeInvite(c.prefix);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(r.error().is(c.kind));
  }
  // Neither an ambiguous nor an unmatched prefix may delete anything.
  EXPECT_EQ(store_->Invites()->size(), 2u);
  auto revoked = store_->RevokeInvite(first_hex.substr(0, 8));
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(revoked->network, "one");
  // The invite still had both uses and an hour left, so only the revocation explains the refusal.
  // It reads like an invite that never existed.
  auto refused = store_->Join(Rec("first", "peerA", "tokA"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unknown invite");
  MustJoin(Rec(twin, "peerA", "tokA"));
}

// The limit counts characters, not bytes: 64 times a two-byte letter is 128 bytes and passes. Some
// literals are split in two because a hex escape takes in every hex digit after it; "\xAE"
// followed directly by "cba" would be read as one number.
TEST(Label, WhatAnOperatorMayCallAMember) {
  struct Case {
    std::string label;
    std::optional<std::string> problem;
  } cases[] = {
      {"", std::nullopt},
      {"Alice's laptop", std::nullopt},
      {"Zo\xC3\xAB \xE2\x9C\x88 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8F\xA0", std::nullopt},
      {std::string(64, 'x'), std::nullopt},
      {std::string(65, 'x'), "longer than 64 characters"},
      {[] { std::string s; for (int i = 0; i < 64; ++i) s += "\xC3\xA9"; return s; }(), std::nullopt},
      {"red\x1B[31m", "holds the unprintable character U+001B"},
      {"tab\there", "holds the unprintable character U+0009"},
      {"del\x7F", "holds the unprintable character U+007F"},
      {"c1\xC2\x9B", "holds the unprintable character U+009B"},
      {"abc\xE2\x80\xAE" "cba", "holds the unprintable character U+202E"},    // right-to-left override
      {"zero\xE2\x80\x8B" "width", "holds the unprintable character U+200B"},
      {"line\xE2\x80\xA8sep", "holds the unprintable character U+2028"},
      {"\xEF\xBB\xBF" "bom", "holds the unprintable character U+FEFF"},
      {"bad\xFF", "not UTF-8 text"},
      {"\xC0\xAF", "not UTF-8 text"},      // overlong "/"
      {"\xED\xA0\x80", "not UTF-8 text"},  // a surrogate
      {"cut\xE2\x82", "not UTF-8 text"},
      {std::string("nul\0", 4), "holds the unprintable character U+0000"},
  };
  // The label goes through TerminalText in the failure message too, or a failing case would send
  // its control characters to the terminal.
  for (const auto& c : cases) EXPECT_EQ(LabelProblem(c.label), c.problem) << TerminalText(c.label);

  EXPECT_EQ(TerminalText("Alice's \"work\" laptop"), "Alice's \"work\" laptop");
  // Once one character needs escaping, the whole text is put in quotes, and quotes and backslashes
  // inside it are escaped as well. The line before shows that quotes alone change nothing.
  EXPECT_EQ(TerminalText("a\x1B" "[2Jb\"\\"), "\"a\\u{001B}[2Jb\\\"\\\\\"");
  EXPECT_EQ(TerminalText("x\xFF" "y"), "\"x\\xFFy\"");
}

TEST(NetAddr, VirtualIPOffsets) {
  struct Case {
    uint32_t offset;
    std::optional<std::string> ip;
  } cases[] = {
      {0, std::nullopt},  // the network address
      {1, "100.64.0.1"},
      {254, "100.64.0.254"},
      {255, std::nullopt},
      {256, std::nullopt},
      {257, "100.64.1.1"},
      {kVirtualSize - 2, "100.127.255.254"},
      {kVirtualSize - 1, std::nullopt},  // broadcast
      {kVirtualSize, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VirtualIPAt(c.offset), c.ip) << c.offset;
}

TEST(NetAddr, IPv4Prefixes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"10.0.0.0/8", true},      {"192.168.1.0/24", true}, {"0.0.0.0/0", true},
      {"192.168.1.5/24", true},  {"1.2.3.4/32", true},     {"10.0.0.0/33", false},
      {"10.0.0.0", false},       {"10.0.0/8", false},      {"10.0.0.256/8", false},
      {"010.0.0.0/8", false},    {"10.0.0.0/08", false},   {"10.0.0.0/", false},
      {"fe80::/10", false},      {" 10.0.0.0/8", false},   {"10.0.0.0/8/8", false},
      {"10.0.0.0.0/8", false},   {"", false},              {"a.b.c.d/8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Prefix(c.text), c.ok) << c.text;
}

// User, port, path, query and fragment are cut away, and an IPv6 address loses its brackets. Text
// without a scheme gives an empty host instead of a guess.
TEST(NetAddr, URLHost) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://coord.example.com", "coord.example.com"},
      {"http://user:pw@coord.example:8080/base?x#y", "coord.example"},
      {"http://[2001:db8::1]:8080/", "2001:db8::1"},
      {"http://192.0.2.7:80", "192.0.2.7"},
      {"coord.example", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLHost(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace emberlane::coordinator
