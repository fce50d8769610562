/*
 * Stores the coordinator's networks, invites, members, retired addresses and settings in
 * PostgreSQL, over one libpq connection per store. Opening a URI connects, brings the schema up to
 * date and only then hands out the store. Writes made of several statements go through
 * InTransaction, which may run its body again after a lost race, while row locks make joins on
 * different servers wait for one another. Directory edits are announced with NOTIFY when they
 * commit; each store reads the notifications of the others and drops its own. A SQLite database
 * can be copied over in a single transaction.
 */
#include "coordinator/pg_store.h"

#include <libpq-fe.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/encoding.h"
#include "common/files.h"
#include "coordinator/netaddr.h"
#include "coordinator/sqlite_store.h"

namespace emberlane::coordinator {
namespace {

// Each entry brings the schema from version i to i + 1. Entries are never
// edited once released; a change of schema is a new entry.
constexpr const char* kPgMigrations[] = {
    // 1: everything the SQLite store keeps, and each network's relay.
    R"sql(
    CREATE TABLE networks (
      name        TEXT PRIMARY KEY,
      next_ip     BIGINT NOT NULL,   -- offset into 100.64.0.0/10 tried next
      created_at  BIGINT NOT NULL,
      relay_peer  TEXT,              -- the relay every member of the network uses
      relay_addrs TEXT               -- its addresses, a JSON array
    );
    CREATE TABLE invites (
      token_hash TEXT PRIMARY KEY,   -- SHA-256 of the invite token, lower-case hex
      network    TEXT NOT NULL REFERENCES networks(name),
      uses_left  BIGINT NOT NULL,
      expires_at BIGINT NOT NULL,    -- Unix seconds, 0 = never
      created_at BIGINT NOT NULL,
      seq        BIGSERIAL           -- creation order
    );
    CREATE TABLE members (
      id             BIGSERIAL PRIMARY KEY,  -- join order
      network        TEXT NOT NULL REFERENCES networks(name),
      peer_id        TEXT NOT NULL,
      pubkey         TEXT NOT NULL,
      virtual_ip     TEXT NOT NULL,
      token_hash     TEXT NOT NULL UNIQUE,   -- SHA-256 of the member token, lower-case hex
      addrs          TEXT,                   -- JSON array, NULL when never announced
      is_exit        BOOLEAN NOT NULL DEFAULT false,
      is_relay       BOOLEAN NOT NULL DEFAULT false,
      label          TEXT NOT NULL DEFAULT '',
      operator_label TEXT,                   -- NULL: the announced label shows
      subnets        TEXT,                   -- JSON array or NULL
      last_seen      BIGINT NOT NULL DEFAULT 0,
      joined_at      BIGINT NOT NULL,
      UNIQUE (network, peer_id),
      UNIQUE (network, virtual_ip)
    );
    CREATE INDEX members_peer ON members (peer_id);
    CREATE TABLE retired_ips (
      network    TEXT NOT NULL,
      virtual_ip TEXT NOT NULL,
      retired_at BIGINT NOT NULL,
      PRIMARY KEY (network, virtual_ip)
    );
    CREATE TABLE changes (
      id           BIGSERIAL PRIMARY KEY,
      network      TEXT NOT NULL,
      removed_peer TEXT,   -- the peer that left the network; NULL for other changes
      at           BIGINT NOT NULL
    );
    CREATE TABLE settings (
      key   TEXT PRIMARY KEY,
      value TEXT NOT NULL
    );
    )sql",
};
// A new migration compiles only together with a raised kPgSchemaVersion, so the loop in Migrate
// cannot index past the array or stop before its last entry.
static_assert(std::size(kPgMigrations) == kPgSchemaVersion);

// Keep this name in plain lower case: LISTEN takes it as an unquoted identifier, which PostgreSQL
// folds to lower case, while pg_notify takes it as text and does not fold it. With a capital in it
// the two would mean different channels.
constexpr const char* kChannel = "emberlane_changes";
// Serialises schema migrations of instances that start together.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7262737713294161920)";

// One day, 86400 seconds. LogChange drops older rows whenever it adds one, so the table is pruned
// by use and needs no separate job.
constexpr int64_t kChangeLogSeconds = 24 * 3600;
// How often a transaction that lost a race (a deadlock, a serialisation
// failure, a concurrent insert of the same key) is run again.
constexpr int kTransactionAttempts = 8;

// The member columns ReadMember reads, in its order.
constexpr std::string_view kMemberColumns =
    "peer_id, virtual_ip, addrs, is_exit, is_relay, COALESCE(operator_label, label), subnets, last_seen, "
    "operator_label IS NOT NULL";
// Must equal the number of columns in kMemberColumns. Queries that select more put them behind
// these, so the first extra column has index 9, the next 10, and so on; a column added above
// without raising this shifts all of those reads.
constexpr int kMemberColumnCount = 9;

// rest continues the select list or ends it: it starts with ", id, network FROM ..." when more
// columns are wanted, or with " FROM ..." when not.
std::string SelectMember(std::string_view rest) { return "SELECT " + std::string(kMemberColumns) + std::string(rest); }

std::string Hex(const Digest& d) { return HexEncode(ByteSpan(d.data(), d.size())); }

// Keeps an absent list apart from an empty one: nullopt becomes SQL NULL, an empty list the text
// "[]". DecodeList turns both back into what they were.
std::optional<std::string> EncodeList(const api::List<std::string>& list) {
  if (!list) return std::nullopt;
  return nlohmann::json(*list).dump();
}

// NULL gives nullopt. Text that does not parse, or is no array, gives an empty list instead of an
// error, because the parser reports failure as a value that is not an array. Elements that are not
// strings are left out: ["a",1,"b"] is read as a and b.
api::List<std::string> DecodeList(const char* text) {
  if (!text) return std::nullopt;
  auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// libpq's messages end in a line feed and may run over several lines.
std::string OneLine(const char* text) {
  std::string s = text ? text : "";
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::string out;
  for (char c : s) {
    // A blank is dropped when the last one kept was a blank too, so a line feed followed by a tab,
    // already turned into two blanks above, ends up as one.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

// A statement's parameters: text values or NULL.
using Param = std::optional<std::string>;
using Params = std::vector<Param>;

Param Int(int64_t v) { return std::to_string(v); }
Param Bool(bool v) { return std::string(v ? "true" : "false"); }

// Owns one PGresult and clears it exactly once: a move leaves nullptr behind, which PQclear
// ignores. The readers take a row and a column index, both from 0, and check neither against the
// result's size.
class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  // Swapping hands this object's old result to o, whose destructor clears it.
  PgResult& operator=(PgResult&& o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  PGresult* get() const { return r_; }
  int rows() const { return PQntuples(r_); }
  bool IsNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  // The one reader that tells NULL from empty text. Text uses PQgetvalue alone, which gives an
  // empty string for NULL, so a nullable column whose absence matters has to be read through here
  // or checked with IsNull.
  const char* Raw(int row, int col) const { return IsNull(row, col) ? nullptr : PQgetvalue(r_, row, col); }
  std::string Text(int row, int col) const { return std::string(PQgetvalue(r_, row, col)); }
  int64_t Int(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
  // Results are asked for in text form, where a boolean is "t" or "f".
  bool Bool(int row, int col) const { return PQgetvalue(r_, row, col)[0] == 't'; }

 private:
  PGresult* r_;
};

// A failure of the database with its SQLSTATE, for the retry decision.
struct DbFailure {
  Error error;
  std::string state;
};

// True for a serialisation failure, a deadlock and a unique violation, in that order. The last one
// counts because two servers can both find a row missing and both insert it; on the second run the
// loser finds the winner's row. A duplicate that is no race fails again on each attempt, and its
// error is returned after the last.
bool Retryable(const std::string& state) {
  return state == "40001" || state == "40P01" || state == "23505";
}

std::string NewOrigin() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    // Only the filter of a server's own notifications depends on it.
    std::memset(b, 0, sizeof b);
  }
  return HexEncode(ByteSpan(b, sizeof b));
}

// The Store on PostgreSQL. It owns the connection and closes it when destroyed. Nothing in here
// takes a lock, and both the connection and last_state_ are shared by all the methods, so calls on
// one store must not overlap. What several servers on one database do at the same time is kept in
// order by the database's row locks and unique keys.
class PgStore final : public Store {
 public:
  PgStore(PGconn* conn, std::string name) : conn_(conn), name_(std::move(name)), origin_(NewOrigin()) {}
  ~PgStore() override { PQfinish(conn_); }

  Result<void> Migrate() {
    return InTransaction([&]() -> Result<void> {
      // Taken before anything is read: an instance that starts at the same time waits here until
      // the first has committed, then reads the new version and finds nothing left to do. The lock
      // belongs to the transaction and goes away with it.
      EMB_CHECK(Exec(kMigrationLock, {}, "lock schema"));
      EMB_CHECK(Exec("CREATE TABLE IF NOT EXISTS emberlane_schema (version INTEGER NOT NULL)", {}, "read schema version"));
      EMB_TRY(q, Exec("SELECT version FROM emberlane_schema", {}, "read schema version"));
      int64_t version = q.rows() > 0 ? q.Int(0, 0) : 0;
      // A fresh database has no version row. It gets one with 0, since the UPDATE in the loop
      // below changes an existing row and would otherwise touch nothing.
      if (q.rows() == 0) EMB_CHECK(Exec("INSERT INTO emberlane_schema (version) VALUES (0)", {}, "write schema version"));
      // Stops an older program from working on tables whose layout it does not know.
      if (version > kPgSchemaVersion) {
        return Fail("database schema version " + std::to_string(version) + " is newer than this program's (" +
                    std::to_string(kPgSchemaVersion) + ")");
      }
      // Entry v leads from version v to v + 1, so a fresh database starts with entry 0 and then
      // records version 1. Schema changes are transactional in PostgreSQL: when a step fails, the
      // steps before it and the recorded version are rolled back too.
      for (int64_t v = version; v < kPgSchemaVersion; ++v) {
        auto r = ExecScript(kPgMigrations[v], "migrate");
        if (r) r = Exec("UPDATE emberlane_schema SET version = $1", {Int(v + 1)}, "migrate").map([](PgResult&&) {});
        if (!r) return Fail(r.error().Wrap("migrate to schema version " + std::to_string(v + 1)));
      }
      return {};
    });
  }

  Result<void> CreateInvite(const Digest& invite, const InviteTerms& terms, int64_t now) override {
    return InTransaction([&]() -> Result<void> {
      // The network has to exist first, because invites.network refers to it. Creating an invite
      // is thus also what creates a network.
      EMB_CHECK(EnsureNetwork(terms.network, now));
      return Exec(
                 "INSERT INTO invites (token_hash, network, uses_left, expires_at, created_at) "
                 "VALUES ($1, $2, $3, $4, $5)",
                 {Hex(invite), terms.network, Int(terms.uses), Int(terms.expires_at), Int(now)}, "create invite")
          .map([](PgResult&&) {});
    });
  }

  Result<Joined> Join(const JoinRecord& j) override {
    Joined out;
    auto r = InTransaction([&]() -> Result<void> {
      // The body may run more than once, so what an earlier attempt filled in, such as rejoined,
      // is cleared first.
      out = Joined{};
      // The invite's row stays locked to the end: a concurrent join with it
      // on any instance waits here and then sees the uses this one took.
      EMB_TRY(inv, Exec("SELECT network, uses_left, expires_at FROM invites WHERE token_hash = $1 FOR UPDATE",
                        {Hex(j.invite)}, "read invite"));
      if (inv.rows() == 0) return Fail("unknown invite", ErrorKind::kNotFound);
      out.network = inv.Text(0, 0);
      if (inv.Int(0, 1) <= 0) return Fail("invite used up", ErrorKind::kRefused);
      // 0 means no expiry. The expiry second itself is already too late: with expires_at 1000, a
      // join at 999 passes and one at 1000 is refused. These checks come before the member lookup,
      // so a member joining again also needs an invite that still has uses and has not expired.
      if (int64_t exp = inv.Int(0, 2); exp != 0 && j.now >= exp) return Fail("invite expired", ErrorKind::kRefused);

      // Two joins of the same peer with different invites can both find nothing here. The UNIQUE
      // (network, peer_id) key then fails the later insert, the transaction runs again, and this
      // time the peer is found and handled as joining again.
      EMB_TRY(find, Exec("SELECT id, virtual_ip FROM members WHERE network = $1 AND peer_id = $2",
                         {out.network, j.peer_id}, "find member"));
      if (find.rows() > 0) {
        // Without this check, anyone with an invite could name an existing peer ID and have that
        // member's token replaced by their own.
        if (!j.key_proven) return Fail(std::string(kNotProven), ErrorKind::kRefused);
        // A member joining again with its key is no new member: it keeps its
        // address, gets a new token and leaves the invite's uses alone.
        out.virtual_ip = find.Text(0, 1);
        out.rejoined = true;
        return Exec("UPDATE members SET token_hash = $1, pubkey = $2 WHERE id = $3",
                    {Hex(j.token), j.pubkey, find.Text(0, 0)}, "update member")
            .map([](PgResult&&) {});
      }
      // The use is taken in the same transaction as the new member row. If the network turns out
      // to be full, or the insert fails, the rollback gives it back.
      EMB_CHECK(Exec("UPDATE invites SET uses_left = uses_left - 1 WHERE token_hash = $1", {Hex(j.invite)},
                     "use invite"));
      EMB_TRY(ip, AllocateIP(out.network, j.now));
      out.virtual_ip = ip;
      return Exec(
                 "INSERT INTO members (network, peer_id, pubkey, virtual_ip, token_hash, joined_at) "
                 "VALUES ($1, $2, $3, $4, $5, $6)",
                 {out.network, j.peer_id, j.pubkey, ip, Hex(j.token), Int(j.now)}, "add member")
          .map([](PgResult&&) {});
    });
    if (!r) return Fail(r.error());
    return out;
  }

  Result<std::optional<Member>> MemberByToken(const Digest& token) override {
    // The extra columns follow the shared ones: token_hash is column 9, id 10 and network 11.
    EMB_TRY(q, Exec(SelectMember(", token_hash, id, network FROM members WHERE token_hash = $1"), {Hex(token)},
                    "find member"));
    if (q.rows() == 0) return std::optional<Member>();
    // The index found the row by its digest; compare once more in constant
    // time so that no code path depends on how the digests differ.
    auto stored = HexDecode(q.Text(0, kMemberColumnCount));
    Digest d{};
    // A stored digest that is not valid hex, or has the wrong length, counts as no match; the
    // length check also keeps the copy below within d.
    if (!stored || stored->size() != d.size()) return std::optional<Member>();
    std::memcpy(d.data(), stored->data(), d.size());
    if (!DigestEqual(d, token)) return std::optional<Member>();
    Member m = ReadMember(q, 0);
    m.id = q.Int(0, kMemberColumnCount + 1);
    m.network = q.Text(0, kMemberColumnCount + 2);
    return std::optional<Member>(std::move(m));
  }

  Result<bool> IsMember(const std::string& peer_id) override {
    // Looks across all networks, so a peer that was removed from one of them is still a member
    // while it has a row in another.
    EMB_TRY(q, Exec("SELECT 1 FROM members WHERE peer_id = $1 LIMIT 1", {peer_id}, "find member"));
    return q.rows() > 0;
  }

  Result<void> Announce(int64_t member_id, const api::AnnounceRequest& a, int64_t now) override {
    // Writes the announced label to its own column and leaves operator_label alone, so an
    // announcement never replaces a label the operator has set. No row matches if the member was
    // removed in the meantime; that is not reported as an error.
    return Exec(
               "UPDATE members SET addrs = $1, is_exit = $2, is_relay = $3, label = $4, subnets = $5, "
               "last_seen = $6 WHERE id = $7",
               {EncodeList(a.addrs), Bool(a.is_exit), Bool(a.is_relay), a.label, EncodeList(a.subnets), Int(now),
                Int(member_id)},
               "announce")
        .map([](PgResult&&) {});
  }

  Result<std::vector<api::MemberInfo>> Members(const std::string& network) override {
    // Ids are handed out as members are added, so this lists the members in join order.
    EMB_TRY(q, Exec(SelectMember(" FROM members WHERE network = $1 ORDER BY id"), {network}, "list members"));
    std::vector<api::MemberInfo> out;
    for (int i = 0; i < q.rows(); ++i) out.push_back(ReadMember(q, i).info);
    return out;
  }

  Result<std::vector<Member>> ListMembers(const std::string& network) override {
    // Byte order of the names, as the SQLite store sorts them.
    EMB_TRY(q, Exec(SelectMember(", id, network FROM members WHERE $1 = '' OR network = $1 "
                                 "ORDER BY network COLLATE \"C\", id"),
                    {network}, "list members"));
    // An empty network name selects the members of all networks. Here id is column 9 and network
    // column 10, one less than in MemberByToken, which also selects the digest.
    std::vector<Member> out;
    for (int i = 0; i < q.rows(); ++i) {
      Member m = ReadMember(q, i);
      m.id = q.Int(i, kMemberColumnCount);
      m.network = q.Text(i, kMemberColumnCount + 1);
      out.push_back(std::move(m));
    }
    return out;
  }

  Result<Member> SetLabel(const MemberRef& who, const std::string& label, int64_t now) override {
    Member m;
    auto r = InTransaction([&]() -> Result<void> {
      EMB_TRY(found, FindMember(who));
      // Read before the update, so the member handed back still carries the label it had until
      // now.
      m = std::move(found);
      // An empty label is stored as NULL, not as empty text: the COALESCE in kMemberColumns then
      // falls back to the label the member announced. Empty text would hide that label instead.
      EMB_CHECK(Exec("UPDATE members SET operator_label = $1 WHERE id = $2",
                     {label.empty() ? Param() : Param(label), Int(m.id)}, "set label"));
      return LogChange(m.network, "", now);
    });
    if (!r) return Fail(r.error());
    return m;
  }

  Result<Member> RemoveMember(const MemberRef& who, int64_t now) override {
    Member m;
    auto r = InTransaction([&]() -> Result<void> {
      EMB_TRY(found, FindMember(who));
      m = std::move(found);
      EMB_CHECK(Exec("DELETE FROM members WHERE id = $1", {Int(m.id)}, "remove member"));
      // Retired in the same transaction as the delete, so there is no moment at which the address
      // belongs to nobody and is not on record. If the address is already listed, its waiting time
      // starts again from now.
      EMB_CHECK(Exec("INSERT INTO retired_ips (network, virtual_ip, retired_at) VALUES ($1, $2, $3) "
                     "ON CONFLICT (network, virtual_ip) DO UPDATE SET retired_at = $3",
                     {m.network, m.info.virtual_ip, Int(now)}, "retire address"));
      return LogChange(m.network, m.info.peer_id, now);
    });
    if (!r) return Fail(r.error());
    return m;
  }

  Result<std::vector<InviteInfo>> Invites() override {
    // seq breaks ties between invites created in the same second, so the order is the same on each
    // call.
    EMB_TRY(q, Exec("SELECT token_hash, network, uses_left, expires_at, created_at FROM invites "
                    "ORDER BY created_at, seq",
                    {}, "list invites"));
    std::vector<InviteInfo> out;
    for (int i = 0; i < q.rows(); ++i) out.push_back(ReadInvite(q, i));
    return out;
  }

  Result<InviteInfo> RevokeInvite(const std::string& hex_prefix) override {
    InviteInfo found;
    auto r = InTransaction([&]() -> Result<void> {
      // Comparing the first characters with left() takes the prefix literally; with LIKE, a % or _
      // in it would act as a wildcard. The lock makes a join that uses the invite wait until the
      // delete has committed or been rolled back.
      EMB_TRY(q, Exec("SELECT token_hash, network, uses_left, expires_at, created_at FROM invites "
                      "WHERE left(token_hash, length($1)) = $1 FOR UPDATE",
                      {hex_prefix}, "find invite"));
      if (q.rows() == 0) return Fail("no invite with digest prefix " + hex_prefix, ErrorKind::kNotFound);
      // An ambiguous prefix deletes nothing; the count in the message tells the operator to give
      // more digits.
      if (q.rows() > 1) {
        return Fail("digest prefix " + hex_prefix + " matches " + std::to_string(q.rows()) + " invites",
                    ErrorKind::kInvalid);
      }
      found = ReadInvite(q, 0);
      return Exec("DELETE FROM invites WHERE token_hash = $1", {q.Text(0, 0)}, "revoke invite").map([](PgResult&&) {});
    });
    if (!r) return Fail(r.error());
    return found;
  }

  // Changes arrive as notifications: listening from now on, there is no
  // earlier one to skip.
  Result<int64_t> LastChange() override {
    EMB_CHECK(Listen());
    return int64_t{0};
  }

  // Taking a notification off the connection also removes it, so each is handed out once and the
  // caller's position is not needed. The ids are simply counted up in received_ and mean nothing
  // to another store or after a restart.
  Result<std::vector<Change>> ChangesSince(int64_t /*after*/) override {
    EMB_CHECK(Listen());
    std::vector<Change> out;
    if (reconnected_) {
      // Whatever was sent while the connection was down is lost: every
      // network's streams re-read their directories.
      reconnected_ = false;
      EMB_TRY(q, Exec("SELECT name FROM networks", {}, "read networks"));
      for (int i = 0; i < q.rows(); ++i) out.push_back(Change{++received_, q.Text(i, 0), 0, "", false});
    }
    // Reads what the server sent without waiting; a query in between has
    // collected notifications too.
    if (PQconsumeInput(conn_) == 0) return Fail(ConnError("read notifications"));
    while (PGnotify* n = PQnotifies(conn_)) {
      // Parsed before PQfreemem, which frees the payload together with the notification. Text that
      // is not JSON gives a value that is no object and is skipped below.
      auto v = nlohmann::json::parse(n->extra ? n->extra : "", nullptr, /*allow_exceptions=*/false);
      PQfreemem(n);
      // PostgreSQL sends a notification to the session that raised it as well, if that session
      // listens. The origin in the payload is how a store recognises those and leaves them out.
      if (!v.is_object() || v.value("origin", "") == origin_) continue;
      Change c;
      c.id = ++received_;
      c.network = v.value("network", "");
      c.at = v.value("at", int64_t{0});
      c.removed_peer = v.value("removed", "");
      c.still_member = v.value("still_member", false);
      if (!c.network.empty()) out.push_back(std::move(c));
    }
    return out;
  }

  // Notifications arrive on the connection's own socket.
  int ChangeSignal() override { return listening_ && PQstatus(conn_) == CONNECTION_OK ? PQsocket(conn_) : -1; }

  Result<void> Publish(const std::string& network, int64_t at) override {
    // Runs outside a transaction block, so the notification goes out at once. It writes no row to
    // the changes table.
    return Notify(network, at, "", false);
  }

  Result<api::AddrInfo> ClaimRelay(const std::string& network, const api::AddrInfo& mine) override {
    // The first claim wins. The condition and the write are one statement, so of two servers
    // claiming together the second waits for the row, finds relay_peer set and changes nothing.
    // The relay that already holds the claim matches the second half and may update its addresses.
    EMB_CHECK(Exec("UPDATE networks SET relay_peer = $2, relay_addrs = $3 "
                   "WHERE name = $1 AND (relay_peer IS NULL OR relay_peer = $2)",
                   {network, mine.peer_id, EncodeList(mine.addrs)}, "record relay"));
    // Reads back who holds the claim, which may be another relay than mine; the caller has to go
    // by the returned peer and not assume that its own claim succeeded.
    EMB_TRY(q, Exec("SELECT relay_peer, relay_addrs FROM networks WHERE name = $1", {network}, "read relay"));
    // A network that does not exist has no row to record a claim in, so the caller's own relay is
    // returned unrecorded.
    if (q.rows() == 0 || q.IsNull(0, 0)) return mine;
    return api::AddrInfo{q.Text(0, 0), DecodeList(q.Raw(0, 1))};
  }

  Result<void> SetSetting(std::string_view key, std::string_view value) override {
    return Exec("INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = $2",
                {std::string(key), std::string(value)}, "store setting")
        .map([](PgResult&&) {});
  }

  Result<std::optional<std::string>> Setting(std::string_view key) override {
    EMB_TRY(q, Exec("SELECT value FROM settings WHERE key = $1", {std::string(key)}, "read setting"));
    if (q.rows() == 0) return std::optional<std::string>();
    return std::optional<std::string>(q.Text(0, 0));
  }

  // Copies the tables of the SQLite database db into this empty one.
  Result<CopyCounts> CopyFrom(sqlite3* db) {
    CopyCounts counts;
    auto r = InTransaction([&]() -> Result<void> {
      counts = CopyCounts{};
      // Held until the end of the transaction. Other servers can still read these tables but not
      // write to them, so the count below stays true while the rows are copied.
      EMB_CHECK(Exec("LOCK TABLE networks, invites, members IN EXCLUSIVE MODE", {}, "lock tables"));
      EMB_TRY(q, Exec("SELECT (SELECT count(*) FROM networks) + (SELECT count(*) FROM invites) + "
                      "(SELECT count(*) FROM members)",
                      {}, "count rows"));
      if (q.Int(0, 0) != 0) {
        return Fail("database " + name_ + " already holds networks, invites or members: copy into an empty one",
                    ErrorKind::kRefused);
      }
      // Runs sql on the SQLite side and calls row for each result row, stopping at the first
      // failure. The statement is finalized on success and failure alike. It is prepared anew on
      // each call, so a transaction that is run again reads the source from its beginning.
      auto each = [&](const char* sql, auto&& row) -> Result<void> {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
          return Fail(std::string("read SQLite database: ") + sqlite3_errmsg(db));
        }
        int rc;
        Result<void> out;
        while (out && (rc = sqlite3_step(st)) == SQLITE_ROW) out = row(st);
        // Only when no row failed: the first error is kept, not overwritten. The message is
        // fetched before sqlite3_finalize, while it still belongs to this step.
        if (out && rc != SQLITE_DONE) out = Fail(std::string("read SQLite database: ") + sqlite3_errmsg(db));
        sqlite3_finalize(st);
        return out;
      };
      // NULL stays NULL, which matters for addrs, subnets and operator_label, where it means
      // something else than empty text. The length comes from SQLite, not from a search for the
      // end of the string.
      auto text = [](sqlite3_stmt* st, int col) -> Param {
        if (sqlite3_column_type(st, col) == SQLITE_NULL) return std::nullopt;
        auto* p = sqlite3_column_text(st, col);
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, col)));
      };
      auto integer = [](sqlite3_stmt* st, int col) { return Int(sqlite3_column_int64(st, col)); };
      // Digests are stored as raw bytes in SQLite and as hex text here, the same form Hex gives,
      // so tokens and invites handed out before the copy are still found.
      auto blob = [](sqlite3_stmt* st, int col) -> Param {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
        return HexEncode(ByteSpan(p, static_cast<size_t>(sqlite3_column_bytes(st, col))));
      };
      // Networks go first, because the rows of invites and members refer to them by name.
      EMB_CHECK(each("SELECT name, next_ip, created_at FROM networks", [&](sqlite3_stmt* st) -> Result<void> {
        ++counts.networks;
        return Exec("INSERT INTO networks (name, next_ip, created_at) VALUES ($1, $2, $3)",
                    {text(st, 0), integer(st, 1), integer(st, 2)}, "copy network")
            .map([](PgResult&&) {});
      }));
      // seq is not copied but numbered by the inserts, so reading in creation order, with rowid
      // for ties, keeps the order Invites lists them in.
      EMB_CHECK(each("SELECT token_hash, network, uses_left, expires_at, created_at FROM invites "
                     "ORDER BY created_at, rowid",
                     [&](sqlite3_stmt* st) -> Result<void> {
                       ++counts.invites;
                       return Exec("INSERT INTO invites (token_hash, network, uses_left, expires_at, created_at) "
                                   "VALUES ($1, $2, $3, $4, $5)",
                                   {blob(st, 0), text(st, 1), integer(st, 2), integer(st, 3), integer(st, 4)},
                                   "copy invite")
                           .map([](PgResult&&) {});
                     }));
      // Ids are copied as they are, to keep the join order. Inserting explicit ids does not move
      // the sequence behind the column, so it is set at the end: after copied ids up to 7 the next
      // member gets 8, and with no members at all the next one gets 1.
      EMB_CHECK(each("SELECT id, network, peer_id, pubkey, virtual_ip, token_hash, addrs, is_exit, is_relay, label, "
                     "operator_label, subnets, last_seen, joined_at FROM members ORDER BY id",
                     [&](sqlite3_stmt* st) -> Result<void> {
                       ++counts.members;
                       return Exec("INSERT INTO members (id, network, peer_id, pubkey, virtual_ip, token_hash, "
                                   "addrs, is_exit, is_relay, label, operator_label, subnets, last_seen, joined_at) "
                                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
                                   {integer(st, 0), text(st, 1), text(st, 2), text(st, 3), text(st, 4), blob(st, 5),
                                    text(st, 6), Bool(sqlite3_column_int64(st, 7) != 0),
                                    Bool(sqlite3_column_int64(st, 8) != 0), text(st, 9), text(st, 10), text(st, 11),
                                    integer(st, 12), integer(st, 13)},
                                   "copy member")
                           .map([](PgResult&&) {});
                     }));
      EMB_CHECK(each("SELECT network, virtual_ip, retired_at FROM retired_ips", [&](sqlite3_stmt* st) -> Result<void> {
        return Exec("INSERT INTO retired_ips (network, virtual_ip, retired_at) VALUES ($1, $2, $3)",
                    {text(st, 0), text(st, 1), integer(st, 2)}, "copy retired address")
            .map([](PgResult&&) {});
      }));
      // The check for an empty database does not count settings, so a key may exist already; the
      // copied value then replaces it.
      EMB_CHECK(each("SELECT key, value FROM settings", [&](sqlite3_stmt* st) -> Result<void> {
        return Exec("INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET value = $2",
                    {text(st, 0), text(st, 1)}, "copy setting")
            .map([](PgResult&&) {});
      }));
      // New members continue the join order after the copied ones.
      return Exec("SELECT setval(pg_get_serial_sequence('members', 'id'), GREATEST(MAX(id), 1), MAX(id) IS NOT NULL) "
                  "FROM members",
                  {}, "continue member ids")
          .map([](PgResult&&) {});
    });
    if (!r) return Fail(r.error());
    return counts;
  }

 private:
  // Reads the columns by position, in the order of kMemberColumns. It leaves id and network unset,
  // as their columns differ from query to query; callers that need them fill them in.
  static Member ReadMember(const PgResult& q, int row) {
    Member out;
    api::MemberInfo& m = out.info;
    m.peer_id = q.Text(row, 0);
    m.virtual_ip = q.Text(row, 1);
    m.addrs = DecodeList(q.Raw(row, 2));
    m.is_exit = q.Bool(row, 3);
    m.is_relay = q.Bool(row, 4);
    m.label = q.Text(row, 5);
    m.subnets = DecodeList(q.Raw(row, 6));
    m.last_seen = q.Int(row, 7);
    // True when the operator has set a label. m.label alone cannot tell, since it holds whichever
    // of the two labels shows.
    out.labelled = q.Bool(row, 8);
    return out;
  }

  static InviteInfo ReadInvite(const PgResult& q, int row) {
    InviteInfo i;
    // The digest is copied only when it decodes to exactly the size of the field, so a damaged row
    // cannot write past it.
    if (auto raw = HexDecode(q.Text(row, 0)); raw && raw->size() == i.digest.size()) {
      std::memcpy(i.digest.data(), raw->data(), i.digest.size());
    }
    i.network = q.Text(row, 1);
    i.uses_left = q.Int(row, 2);
    i.expires_at = q.Int(row, 3);
    i.created_at = q.Int(row, 4);
    return i;
  }

  Error ConnError(std::string_view op) const {
    return Error("database: " + std::string(op) + ": " + OneLine(PQerrorMessage(conn_)));
  }

  // A connection that broke (the server restarted, the network failed) is
  // opened again before the next statement; the statement that noticed
  // fails.
  void Reconnect() {
    // Costs nothing on a working connection: PQstatus reads local state and sends nothing. If the
    // reset fails, the status stays bad and the next statement tries again.
    if (PQstatus(conn_) != CONNECTION_BAD) return;
    PQreset(conn_);
    // LISTEN belongs to the session, and the new session has not issued it. Clearing listening_
    // makes the next Listen send it again, and reconnected_ records that notifications may have
    // been missed.
    if (PQstatus(conn_) == CONNECTION_OK && listening_) {
      listening_ = false;
      reconnected_ = true;
    }
  }

  // Runs one statement with its parameters (text, NULL for absent).
  Result<PgResult> Exec(const std::string& sql, const Params& params, std::string_view op) {
    Reconnect();
    // The array only points into params, which must therefore outlive the call. A null pointer is
    // sent as SQL NULL, an empty string as empty text.
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    PgResult res(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                              nullptr, 0));
    // libpq returns no result at all when it could not send the statement or ran out of memory;
    // this counts as a fatal error, with the message taken from the connection.
    ExecStatusType status = res.get() ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return res;
    const char* state = res.get() ? PQresultErrorField(res.get(), PG_DIAG_SQLSTATE) : nullptr;
    // Empty when the failure has no SQLSTATE, as with a lost connection; InTransaction then does
    // not run the transaction again.
    last_state_ = state ? state : "";
    const char* msg = res.get() ? PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    Error e("database: " + std::string(op) + ": " + (msg ? OneLine(msg) : OneLine(PQerrorMessage(conn_))));
    return Fail(std::move(e));
  }

  // Runs a fixed script of this program (never one built from input):
  // several statements, no parameters.
  Result<void> ExecScript(const char* sql, std::string_view op) {
    // PQexec accepts several statements in one string, which PQexecParams does not. The result is
    // that of the last statement run, or of the one that failed, since the rest are then skipped.
    PgResult res(PQexec(conn_, sql));
    if (res.get() && PQresultStatus(res.get()) == PGRES_COMMAND_OK) return {};
    const char* msg = res.get() ? PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return Fail("database: " + std::string(op) + ": " + (msg ? OneLine(msg) : OneLine(PQerrorMessage(conn_))));
  }

  Result<void> Listen() {
    if (listening_) return {};
    EMB_CHECK(Exec(std::string("LISTEN ") + kChannel, {}, "listen for changes"));
    listening_ = true;
    return {};
  }

  Result<void> Notify(const std::string& network, int64_t at, const std::string& removed, bool still_member) {
    nlohmann::json payload = {{"origin", origin_}, {"network", network}, {"at", at}};
    if (!removed.empty()) {
      payload["removed"] = removed;
      payload["still_member"] = still_member;
    }
    // pg_notify is used because the NOTIFY statement takes no parameters. Inside a transaction
    // PostgreSQL delivers the notification only at commit, and a rollback discards it, so no
    // server hears of a change that did not happen.
    return Exec("SELECT pg_notify($1, $2)", {std::string(kChannel), payload.dump()}, "notify change")
        .map([](PgResult&&) {});
  }

  Result<Member> FindMember(const MemberRef& who) {
    // The row stays locked until the transaction ends, so this has to run inside InTransaction;
    // otherwise the lock is gone before the caller acts on the member. An empty network name
    // searches all networks.
    EMB_TRY(q, Exec(SelectMember(", id, network FROM members WHERE peer_id = $1 AND ($2 = '' OR network = $2) "
                                 "ORDER BY network COLLATE \"C\" FOR UPDATE"),
                    {who.peer_id, who.network}, "find member"));
    if (q.rows() == 0) {
      std::string where = who.network.empty() ? "" : " in network " + who.network;
      return Fail("no member with peer ID " + who.peer_id + where, ErrorKind::kNotFound);
    }
    // A peer found in several networks is not picked from: the caller gets their names, sorted,
    // and has to say which one it means.
    if (q.rows() > 1) {
      std::string names;
      for (int i = 0; i < q.rows(); ++i) names += (names.empty() ? "" : ", ") + q.Text(i, kMemberColumnCount + 1);
      return Fail("peer " + who.peer_id + " is a member of several networks (" + names + ")", ErrorKind::kInvalid);
    }
    Member m = ReadMember(q, 0);
    m.id = q.Int(0, kMemberColumnCount);
    m.network = q.Text(0, kMemberColumnCount + 1);
    return m;
  }

  // Records a change of the network's directory and tells every server on
  // the database of it when the transaction commits.
  Result<void> LogChange(const std::string& network, const std::string& removed_peer, int64_t now) {
    EMB_CHECK(Exec("INSERT INTO changes (network, removed_peer, at) VALUES ($1, $2, $3)",
                   {network, removed_peer.empty() ? Param() : Param(removed_peer), Int(now)}, "log change"));
    EMB_CHECK(Exec("DELETE FROM changes WHERE at < $1", {Int(now - kChangeLogSeconds)}, "prune change log"));
    bool still = false;
    if (!removed_peer.empty()) {
      // Runs after the DELETE in the same transaction, so it no longer sees the removed row and
      // finds the peer only through a membership in another network.
      EMB_TRY(q, Exec("SELECT 1 FROM members WHERE peer_id = $1 LIMIT 1", {removed_peer}, "find member"));
      still = q.rows() > 0;
    }
    return Notify(network, now, removed_peer, still);
  }

  // Runs fn inside one transaction, committed when fn succeeds. A
  // transaction that lost a race with another instance is run again.
  template <class F>
  Result<void> InTransaction(F&& fn) {
    for (int attempt = 1;; ++attempt) {
      // Forgets the failure of an earlier attempt. An error that fn raises itself, such as a
      // used-up invite, then leaves the state empty and is not retried.
      last_state_.clear();
      EMB_CHECK(Exec("BEGIN", {}, "begin"));
      // fn must return at its first failed statement: were the connection lost, a later one would
      // reconnect and run outside the transaction. It must also be fit to run again, so anything
      // it fills in outside itself has to be reset or overwritten each time.
      auto r = fn();
      // The commit can fail as well, and is treated like a failure of fn.
      if (r) r = Exec("COMMIT", {}, "commit").map([](PgResult&&) {});
      if (r) return {};
      (void)Exec("ROLLBACK", {}, "rollback");
      if (!Retryable(last_state_) || attempt == kTransactionAttempts) return r;
    }
  }

  Result<void> EnsureNetwork(const std::string& name, int64_t now) {
    // Offset 0 is the network address, which is not handed out, so the search starts at 1. For a
    // network that exists already this changes nothing, next_ip included.
    return Exec("INSERT INTO networks (name, next_ip, created_at) VALUES ($1, 1, $2) ON CONFLICT (name) DO NOTHING",
                {name, Int(now)}, "create network")
        .map([](PgResult&&) {});
  }

  // The next free virtual IP of the network, as the SQLite store hands them
  // out. The network's row stays locked to the end of the join: joins to
  // one network take their addresses one after the other on every instance.
  Result<std::string> AllocateIP(const std::string& network, int64_t now) {
    EMB_TRY(q, Exec("SELECT next_ip FROM networks WHERE name = $1 FOR UPDATE", {network}, "read network"));
    if (q.rows() == 0) return Fail("database: read network: no network " + network);
    int64_t next = q.Int(0, 0);
    std::optional<std::string> ip;
    for (; next > 0 && next < int64_t{kVirtualSize} && !ip; ++next) ip = VirtualIPAt(static_cast<uint32_t>(next));
    if (ip) {
      EMB_CHECK(Exec("UPDATE networks SET next_ip = $1 WHERE name = $2", {Int(next), network}, "advance address"));
      return *ip;
    }
    // Reached only when all offsets have been handed out. Of the addresses retired at least
    // kRetiredIPSeconds ago, the one retired longest is taken, so an address rests before it goes
    // to another member.
    EMB_TRY(old, Exec("SELECT virtual_ip FROM retired_ips WHERE network = $1 AND retired_at <= $2 "
                      "ORDER BY retired_at, virtual_ip COLLATE \"C\" LIMIT 1",
                      {network, Int(now - kRetiredIPSeconds)}, "find retired address"));
    if (old.rows() == 0) return Fail("network is full", ErrorKind::kRefused);
    std::string reused = old.Text(0, 0);
    // Without this the address would stay on the list and be offered to the next join too, while a
    // member holds it.
    EMB_CHECK(Exec("DELETE FROM retired_ips WHERE network = $1 AND virtual_ip = $2", {network, reused},
                   "reuse address"));
    return reused;
  }

  PGconn* conn_;
  std::string name_;     // the redacted URI
  std::string origin_;   // marks the notifications this store sent
  // InTransaction reads it once its body has failed, to decide whether to run it again.
  std::string last_state_;  // SQLSTATE of the last failed statement
  bool listening_ = false;
  bool reconnected_ = false;
  int64_t received_ = 0;
};

}  // namespace

bool IsDatabaseURI(std::string_view db) { return db.starts_with("postgres://") || db.starts_with("postgresql://"); }

std::string RedactURI(std::string_view uri) {
  std::string out(uri);
  size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  size_t start = scheme + 3;
  // User, password and host end at the first of these characters, so an '@' in the path or the
  // query is not taken for the end of the password.
  size_t end = out.find_first_of("/?#", start);
  if (end == std::string::npos) end = out.size();
  // user:password@host -> user@host
  size_t at = out.rfind('@', end - 1);
  if (at != std::string::npos && at >= start) {
    // Only a colon before the '@' starts a password; in u@h:5432 the colon belongs to the port and
    // stays.
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
  }
  // ...?password=secret&x=y -> ...?x=y
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  std::string query = out.substr(q + 1), kept;
  // Takes the query apart at each '&'. The last parameter has none behind it, so amp becomes the
  // size, pos goes one past it and the loop ends.
  for (size_t pos = 0; pos <= query.size();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string param = query.substr(pos, amp - pos);
    if (!param.empty() && !param.starts_with("password=")) kept += (kept.empty() ? "" : "&") + param;
    pos = amp + 1;
  }
  out.erase(q);
  if (!kept.empty()) out += "?" + kept;
  return out;
}

namespace {

// Returns the concrete PgStore, because CopySqliteToPg needs CopyFrom, which the Store interface
// does not show here. Error messages use the redacted name, never uri itself.
Result<std::unique_ptr<PgStore>> ConnectPg(const std::string& uri) {
  std::string name = RedactURI(uri);
  // Ours come first: what the URI says overrides them.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"10", "emberlane-coordinator", uri.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, /*expand_dbname=*/1);
  if (!conn) return Fail("open database " + name + ": out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied out before PQfinish, which frees the connection and the message with it. A connection
    // that failed to open still has to be finished.
    std::string msg = OneLine(PQerrorMessage(conn));
    PQfinish(conn);
    return Fail("open database " + name + ": " + msg);
  }
  // From here the store owns conn, so a failed migration closes it when store goes out of scope.
  auto store = std::make_unique<PgStore>(conn, name);
  if (auto r = store->Migrate(); !r) return Fail(r.error().Wrap("open database " + name));
  return store;
}

}  // namespace

Result<std::unique_ptr<Store>> OpenPgStore(const std::string& uri) {
  EMB_TRY(store, ConnectPg(uri));
  return std::unique_ptr<Store>(std::move(store));
}

// Anything that does not start with one of the two PostgreSQL schemes is taken as the path of a
// SQLite file.
Result<std::unique_ptr<Store>> OpenStore(const std::string& db) {
  if (IsDatabaseURI(db)) return OpenPgStore(db);
  return OpenSqliteStore(db);
}

Result<CopyCounts> CopySqliteToPg(const std::string& sqlite_path, const std::string& uri) {
  // Checked first, so that a mistyped path is reported as such before anything tries to open it.
  if (!FileExists(sqlite_path)) return Fail("no database at " + sqlite_path, ErrorKind::kNotFound);
  {
    // Brings an older file up to the schema the copy reads.
    EMB_TRY(current, OpenSqliteStore(sqlite_path));
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(sqlite_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails, and the message is read from it; it
    // must be closed all the same. Without a handle, sqlite3_close_v2 does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close_v2(db);
    return Fail("open database " + sqlite_path + ": " + msg);
  }
  // Nothing else writes to it meanwhile: the copy reads one snapshot.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  auto pg = ConnectPg(uri);
  // A failed connection becomes the result instead of an early return, so that the SQLite
  // transaction is ended and the file closed on this path too.
  Result<CopyCounts> out = pg ? (*pg)->CopyFrom(db) : Result<CopyCounts>(Fail(pg.error()));
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
  return out;
}

}  // namespace emberlane::coordinator
