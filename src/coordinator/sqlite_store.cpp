/*
 * Keeps networks, invites, members, settings and a change log in one SQLite database.
 * OpenSqliteStore creates and opens the file, brings the schema up to date and only then hands out
 * the store, which owns the connection from there on. Operations that read before they write, or
 * write more than one table, run inside InTransaction, so they take effect as a whole or not at
 * all; the others are single statements that commit by themselves. Label changes and removals also
 * add a row to the change log, which ChangesSince reads back for servers on other connections to
 * the same database.
 */
#include "coordinator/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "coordinator/netaddr.h"

namespace emberlane::coordinator {
namespace {

// Each entry brings the schema from version i to i + 1. Entries are never
// edited once released; a change of schema is a new entry.
constexpr const char* kMigrations[] = {
    // 1: networks, invites, members, settings.
    R"sql(
    CREATE TABLE networks (
      name       TEXT PRIMARY KEY,
      next_ip    INTEGER NOT NULL,   -- offset into 100.64.0.0/10 tried next
      created_at INTEGER NOT NULL
    );
    CREATE TABLE invites (
      token_hash BLOB PRIMARY KEY,   -- SHA-256 of the invite token
      network    TEXT NOT NULL REFERENCES networks(name),
      uses_left  INTEGER NOT NULL,
      expires_at INTEGER NOT NULL,   -- Unix seconds, 0 = never
      created_at INTEGER NOT NULL
    );
    CREATE TABLE members (
      id         INTEGER PRIMARY KEY AUTOINCREMENT,  -- join order
      network    TEXT NOT NULL REFERENCES networks(name),
      peer_id    TEXT NOT NULL,
      pubkey     TEXT NOT NULL,
      virtual_ip TEXT NOT NULL,
      token_hash BLOB NOT NULL UNIQUE,  -- SHA-256 of the member token
      addrs      TEXT,                  -- JSON array, NULL when never announced
      is_exit    INTEGER NOT NULL DEFAULT 0,
      is_relay   INTEGER NOT NULL DEFAULT 0,
      label      TEXT NOT NULL DEFAULT '',
      subnets    TEXT,                  -- JSON array or NULL
      last_seen  INTEGER NOT NULL DEFAULT 0,
      joined_at  INTEGER NOT NULL,
      UNIQUE (network, peer_id),
      UNIQUE (network, virtual_ip)
    );
    CREATE TABLE settings (
      key   TEXT PRIMARY KEY,
      value TEXT NOT NULL
    );
    )sql",
    // 2: the operator's labels, retired virtual IPs, the change log.
    R"sql(
    ALTER TABLE members ADD COLUMN operator_label TEXT;  -- NULL: the announced label shows
    CREATE TABLE retired_ips (
      network    TEXT NOT NULL,
      virtual_ip TEXT NOT NULL,
      retired_at INTEGER NOT NULL,
      PRIMARY KEY (network, virtual_ip)
    );
    -- Written by the operator's commands, read by the running server.
    CREATE TABLE changes (
      id           INTEGER PRIMARY KEY AUTOINCREMENT,
      network      TEXT NOT NULL,
      removed_peer TEXT,   -- the peer that left the network; NULL for other changes
      at           INTEGER NOT NULL
    );
    )sql",
};
// Migrate indexes kMigrations by version up to kSchemaVersion, so the two must agree. Adding an
// entry without raising the constant, or the reverse, stops the build here.
static_assert(std::size(kMigrations) == kSchemaVersion);

// The columns ReadMember reads, in its order: the member as the directory
// shows it, then whether the operator labelled it.
constexpr std::string_view kMemberColumns =
    "peer_id, virtual_ip, addrs, is_exit, is_relay, COALESCE(operator_label, label), subnets, last_seen, "
    "operator_label IS NOT NULL";

// "SELECT", the member columns and rest.
std::string SelectMember(std::string_view rest) {
  // The caller's text follows the column list directly, so it has to start with a space (" FROM
  // members ...") or with a comma when it adds columns (", id, network FROM members ...").
  return "SELECT " + std::string(kMemberColumns) + std::string(rest);
}

// Change log entries older than this are dropped when a new one is
// written; a server that was down for longer has nothing to pass on.
constexpr int64_t kChangeLogSeconds = 24 * 3600;

// sqlite3_errmsg describes the most recent call on the connection, so this must run before
// anything else touches db, a ROLLBACK included.
Error DbError(sqlite3* db, std::string_view op) {
  return Error("database: " + std::string(op) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; every value goes in through a bound parameter.
class Stmt {
 public:
  // A failed prepare isn't reported here: st_ stays null, the binds on it do nothing, and Step
  // then returns SQLITE_ERROR, so checking the result of Step or Exec covers the prepare too.
  // SQLite copies the SQL text, which lets callers pass the c_str() of a temporary string.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  // Copying is ruled out because two copies would both finalize the same statement.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  // Parameters are numbered from 1, while the column readers below count from 0. Each overload
  // returns the statement so that binds and Exec can be chained.
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy at once. Announce needs that: the strings
    // from EncodeList are temporaries that are gone before the statement is executed.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, const Digest& d) {
    sqlite3_bind_blob(st_, i, d.data(), static_cast<int>(d.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindOrNull(int i, const std::optional<std::string>& v) {
    if (v) return Bind(i, *v);
    sqlite3_bind_null(st_, i);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  // Steps once, which is enough to complete an INSERT, UPDATE or DELETE. Success says only that
  // the statement ran; one whose WHERE clause matched no row succeeds as well.
  Result<void> Exec(std::string_view what) {
    int rc = Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(DbError(db_, what));
    return {};
  }

  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) const {
    // The text is fetched before its byte count, since the fetch may convert the value and change
    // its length. A NULL column reads as an empty string, so callers that must tell the two apart
    // ask IsNull first.
    auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  // A value of any other length, NULL included (0 bytes), gives nullopt, which keeps the copy
  // below from reading past the end of the column.
  std::optional<Digest> Blob32(int col) const {
    if (sqlite3_column_bytes(st_, col) != 32) return std::nullopt;
    Digest d;
    std::memcpy(d.data(), sqlite3_column_blob(st_, col), d.size());
    return d;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// An absent list becomes NULL and an empty one becomes "[]", so the difference survives the round
// trip through DecodeList.
std::optional<std::string> EncodeList(const api::List<std::string>& list) {
  if (!list) return std::nullopt;
  return nlohmann::json(*list).dump();
}

api::List<std::string> DecodeList(const Stmt& s, int col) {
  if (s.IsNull(col)) return std::nullopt;
  // The column only ever holds what EncodeList wrote.
  auto v = nlohmann::json::parse(s.Text(col), nullptr, /*allow_exceptions=*/false);
  // Text that doesn't parse yields a discarded value, which is no array, and so ends as an empty
  // list instead of an error. Elements that aren't strings are dropped: ["a", 1] reads as one
  // entry, "a".
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// One connection and everything prepared on it. The connection is opened without SQLite's own
// mutex and data_version_ has no lock either, so callers must not use one store from two threads
// at the same time.
class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  // The _v2 form tolerates a null handle and statements that are not yet finalized; it defers the
  // actual close until the last of them is gone.
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  // Must succeed before any other method is used, on every open and not just the first, because
  // the synchronous and foreign_keys settings belong to the connection and aren't stored in the
  // file.
  Result<void> Migrate() {
    EMB_CHECK(ExecScript("PRAGMA journal_mode=WAL"));
    // foreign_keys can't be changed inside a transaction, so it is set before the first BEGIN.
    // Without it SQLite would parse the REFERENCES clauses but not enforce them.
    EMB_CHECK(ExecScript("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON"));
    Stmt q(db_, "PRAGMA user_version");
    if (q.Step() != SQLITE_ROW) return Fail(DbError(db_, "read schema version"));
    int64_t version = q.Int(0);
    // A newer schema may hold tables or columns that the statements here know nothing about, so
    // the open is refused rather than tried.
    if (version > kSchemaVersion) {
      return Fail("database schema version " + std::to_string(version) + " is newer than this program's (" +
                  std::to_string(kSchemaVersion) + ")");
    }
    // A new file reports version 0 and runs entries 0 and 1, ending at 2; a file at version 1 runs
    // only entry 1; one at version 2 skips the loop. Each step commits on its own, so a failure in
    // a later step keeps the earlier ones and the next open resumes there.
    for (int64_t v = version; v < kSchemaVersion; ++v) {
      EMB_CHECK(ExecScript("BEGIN IMMEDIATE"));
      // The script and the new user_version are in the same transaction. A crash between them
      // therefore can't leave changed tables under the old number, which would make the next open
      // run the same CREATE TABLE again.
      auto r = ExecScript(kMigrations[v]);
      // The version is a constant of this program, never outside input.
      if (r) r = ExecScript("PRAGMA user_version = " + std::to_string(v + 1));
      if (!r) {
        (void)ExecScript("ROLLBACK");
        return Fail(r.error().Wrap("migrate to schema version " + std::to_string(v + 1)));
      }
      EMB_CHECK(ExecScript("COMMIT"));
    }
    return {};
  }

  Result<void> CreateInvite(const Digest& invite, const InviteTerms& terms, int64_t now) override {
    return InTransaction([&]() -> Result<void> {
      // The network row has to exist before the invite that references it. A network thus comes
      // into being with its first invite, and later invites leave it as it is.
      EMB_CHECK(EnsureNetwork(terms.network, now));
      Stmt ins(db_,
               "INSERT INTO invites (token_hash, network, uses_left, expires_at, created_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5)");
      ins.Bind(1, invite).Bind(2, terms.network).Bind(3, terms.uses).Bind(4, terms.expires_at).Bind(5, now);
      return ins.Exec("create invite");
    });
  }

  // Checks the invite, then either renews an existing member or admits a new one. It all happens
  // in one write transaction, so two joins competing for an invite's last use can't both get it:
  // the second waits for the lock and then reads 0 uses left.
  Result<Joined> Join(const JoinRecord& j) override {
    Joined out;
    auto r = InTransaction([&]() -> Result<void> {
      Stmt inv(db_, "SELECT network, uses_left, expires_at FROM invites WHERE token_hash = ?1");
      inv.Bind(1, j.invite);
      int rc = inv.Step();
      if (rc == SQLITE_DONE) return Fail("unknown invite", ErrorKind::kNotFound);
      if (rc != SQLITE_ROW) return Fail(DbError(db_, "read invite"));
      out.network = inv.Text(0);
      if (inv.Int(1) <= 0) return Fail("invite used up", ErrorKind::kRefused);
      // Expiry is inclusive: with expires_at 1000 a join at 999 passes and one at 1000 is refused,
      // while 0 never expires. Both invite checks come before the member lookup, so a returning
      // member also needs an invite that is still valid.
      if (int64_t exp = inv.Int(2); exp != 0 && j.now >= exp) return Fail("invite expired", ErrorKind::kRefused);

      Stmt find(db_, "SELECT id, virtual_ip FROM members WHERE network = ?1 AND peer_id = ?2");
      find.Bind(1, out.network).Bind(2, j.peer_id);
      rc = find.Step();
      if (rc == SQLITE_ROW) {
        if (!j.key_proven) return Fail(std::string(kNotProven), ErrorKind::kRefused);
        // A member joining again with its key is no new member: it keeps its
        // address, gets a new token and leaves the invite's uses alone.
        out.virtual_ip = find.Text(1);
        out.rejoined = true;
        // Overwriting token_hash ends the old token at once, since MemberByToken finds members
        // only by the stored digest. The row keeps its id, and with it the member's place in the
        // join order.
        Stmt upd(db_, "UPDATE members SET token_hash = ?1, pubkey = ?2 WHERE id = ?3");
        return upd.Bind(1, j.token).Bind(2, j.pubkey).Bind(3, find.Int(0)).Exec("update member");
      }
      if (rc != SQLITE_DONE) return Fail(DbError(db_, "find member"));

      // The use is taken before an address is known to be free. If AllocateIP then finds the
      // network full, or the insert fails, the rollback gives the use back.
      Stmt use(db_, "UPDATE invites SET uses_left = uses_left - 1 WHERE token_hash = ?1");
      EMB_CHECK(use.Bind(1, j.invite).Exec("use invite"));

      EMB_TRY(ip, AllocateIP(out.network, j.now));
      out.virtual_ip = ip;
      Stmt ins(db_,
               "INSERT INTO members (network, peer_id, pubkey, virtual_ip, token_hash, joined_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      ins.Bind(1, out.network).Bind(2, j.peer_id).Bind(3, j.pubkey).Bind(4, ip).Bind(5, j.token).Bind(6, j.now);
      return ins.Exec("add member");
    });
    if (!r) return Fail(r.error());
    return out;
  }

  // An unknown token is an empty optional, not an error; errors are left for database failures.
  // The three extra columns follow the shared member columns, so they are read at positions 9, 10
  // and 11.
  Result<std::optional<Member>> MemberByToken(const Digest& token) override {
    Stmt q(db_, SelectMember(", token_hash, id, network FROM members WHERE token_hash = ?1").c_str());
    q.Bind(1, token);
    int rc = q.Step();
    if (rc == SQLITE_DONE) return std::optional<Member>();
    if (rc != SQLITE_ROW) return Fail(DbError(db_, "find member"));
    // The index found the row by its digest; compare once more in constant
    // time so that no code path depends on how the digests differ.
    auto stored = q.Blob32(kMemberColumnCount);
    if (!stored || !DigestEqual(*stored, token)) return std::optional<Member>();
    Member m = ReadFullMember(q);
    m.id = q.Int(kMemberColumnCount + 1);
    m.network = q.Text(kMemberColumnCount + 2);
    return std::optional<Member>(std::move(m));
  }

  // Looks across all networks, so a peer removed from one but still in another counts as a member.
  Result<bool> IsMember(const std::string& peer_id) override {
    Stmt q(db_, "SELECT 1 FROM members WHERE peer_id = ?1 LIMIT 1");
    q.Bind(1, peer_id);
    int rc = q.Step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(DbError(db_, "find member"));
  }

  // Replaces everything the member announced before, so a list absent from the request becomes
  // NULL again. The operator's label is in a column of its own and survives. For a member removed
  // in the meantime no row matches and the call still succeeds; as AUTOINCREMENT never gives an id
  // out again, it can't hit somebody else's row.
  Result<void> Announce(int64_t member_id, const api::AnnounceRequest& a, int64_t now) override {
    Stmt upd(db_,
             "UPDATE members SET addrs = ?1, is_exit = ?2, is_relay = ?3, label = ?4, subnets = ?5, "
             "last_seen = ?6 WHERE id = ?7");
    upd.BindOrNull(1, EncodeList(a.addrs))
        .Bind(2, int64_t{a.is_exit})
        .Bind(3, int64_t{a.is_relay})
        .Bind(4, a.label)
        .BindOrNull(5, EncodeList(a.subnets))
        .Bind(6, now)
        .Bind(7, member_id);
    return upd.Exec("announce");
  }

  Result<std::vector<api::MemberInfo>> Members(const std::string& network) override {
    Stmt q(db_, SelectMember(" FROM members WHERE network = ?1 ORDER BY id").c_str());
    q.Bind(1, network);
    std::vector<api::MemberInfo> out;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) out.push_back(ReadFullMember(q).info);
    if (rc != SQLITE_DONE) return Fail(DbError(db_, "list members"));
    return out;
  }

  Result<std::vector<Member>> ListMembers(const std::string& network) override {
    // An empty network name turns the filter off and lists the members of every network, grouped
    // by network and in join order within each.
    Stmt q(db_, SelectMember(", id, network FROM members WHERE ?1 = '' OR network = ?1 " "ORDER BY network, id").c_str());
    q.Bind(1, network);
    std::vector<Member> out;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      Member m = ReadFullMember(q);
      m.id = q.Int(kMemberColumnCount);
      m.network = q.Text(kMemberColumnCount + 1);
      out.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE) return Fail(DbError(db_, "list members"));
    return out;
  }

  // The member returned was read before the update, so it still carries the label shown until now,
  // not the new one.
  Result<Member> SetLabel(const MemberRef& who, const std::string& label, int64_t now) override {
    Member m;
    auto r = InTransaction([&]() -> Result<void> {
      EMB_TRY(found, FindMember(who));
      m = std::move(found);
      Stmt upd(db_, "UPDATE members SET operator_label = ?1 WHERE id = ?2");
      if (label.empty()) {
        // NULL rather than an empty string: COALESCE in the member columns then falls back to the
        // label the member announced, whereas an empty string would hide it.
        upd.BindOrNull(1, std::nullopt);
      } else {
        upd.Bind(1, label);
      }
      EMB_CHECK(upd.Bind(2, m.id).Exec("set label"));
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
      Stmt del(db_, "DELETE FROM members WHERE id = ?1");
      EMB_CHECK(del.Bind(1, m.id).Exec("remove member"));
      // The address goes on the retired list in the same transaction as the delete. Otherwise it
      // would belong to nobody, and AllocateIP, which never goes back below next_ip, could not
      // hand it out again.
      Stmt retire(db_,
                  "INSERT INTO retired_ips (network, virtual_ip, retired_at) VALUES (?1, ?2, ?3) "
                  "ON CONFLICT (network, virtual_ip) DO UPDATE SET retired_at = ?3");
      EMB_CHECK(retire.Bind(1, m.network).Bind(2, m.info.virtual_ip).Bind(3, now).Exec("retire address"));
      return LogChange(m.network, m.info.peer_id, now);
    });
    if (!r) return Fail(r.error());
    return m;
  }

  Result<std::vector<InviteInfo>> Invites() override {
    Stmt q(db_, "SELECT token_hash, network, uses_left, expires_at, created_at FROM invites ORDER BY created_at, rowid");
    std::vector<InviteInfo> out;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) out.push_back(ReadInvite(q));
    if (rc != SQLITE_DONE) return Fail(DbError(db_, "list invites"));
    return out;
  }

  // Nothing is deleted unless exactly one invite matches. Members who joined with the invite keep
  // their membership, as their rows hold no reference to it.
  Result<InviteInfo> RevokeInvite(const std::string& hex_prefix) override {
    InviteInfo found;
    auto r = InTransaction([&]() -> Result<void> {
      Stmt q(db_,
             "SELECT token_hash, network, uses_left, expires_at, created_at FROM invites "
             "WHERE substr(lower(hex(token_hash)), 1, length(?1)) = ?1");
      q.Bind(1, hex_prefix);
      size_t n = 0;
      int rc;
      // The loop runs through all matches although only the first is kept, because the count
      // decides the outcome. With digests starting ab12 and abff, prefix "ab" counts 2 and is
      // refused, while "ab1" counts 1 and goes on to the delete.
      while ((rc = q.Step()) == SQLITE_ROW) {
        if (n++ == 0) found = ReadInvite(q);
      }
      if (rc != SQLITE_DONE) return Fail(DbError(db_, "find invite"));
      if (n == 0) return Fail("no invite with digest prefix " + hex_prefix, ErrorKind::kNotFound);
      if (n > 1) {
        return Fail("digest prefix " + hex_prefix + " matches " + std::to_string(n) + " invites", ErrorKind::kInvalid);
      }
      Stmt del(db_, "DELETE FROM invites WHERE token_hash = ?1");
      return del.Bind(1, found.digest).Exec("revoke invite");
    });
    if (!r) return Fail(r.error());
    return found;
  }

  // Gives 0 for a log that has never been written, which is below every id, so passing it to
  // ChangesSince as the starting point returns all entries.
  Result<int64_t> LastChange() override {
    Stmt q(db_, "SELECT COALESCE(MAX(id), 0) FROM changes");
    if (q.Step() != SQLITE_ROW) return Fail(DbError(db_, "read change log"));
    return q.Int(0);
  }

  // Returns log entries with an id above after, oldest first. Because data_version ignores commits
  // on this very connection, entries written through this store don't by themselves cause a new
  // read; they appear once some other connection commits.
  Result<std::vector<Change>> ChangesSince(int64_t after) override {
    // data_version moves only when another connection commits, and asking
    // for it reads no page: the poll costs next to nothing while the
    // operator changes nothing.
    Stmt v(db_, "PRAGMA data_version");
    if (v.Step() != SQLITE_ROW) return Fail(DbError(db_, "read data version"));
    int64_t version = v.Int(0);
    // On an unchanged version the result is empty whatever after is, so a caller that asks again
    // from an older id isn't given the same entries twice.
    if (data_version_ && *data_version_ == version) return std::vector<Change>{};
    Stmt q(db_,
           "SELECT c.id, c.network, c.at, COALESCE(c.removed_peer, ''), "
           "c.removed_peer IS NOT NULL AND EXISTS (SELECT 1 FROM members m WHERE m.peer_id = c.removed_peer) "
           "FROM changes c WHERE c.id > ?1 ORDER BY c.id");
    q.Bind(1, after);
    std::vector<Change> out;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      out.push_back(Change{q.Int(0), q.Text(1), q.Int(2), q.Text(3), q.Int(4) != 0});
    }
    if (rc != SQLITE_DONE) return Fail(DbError(db_, "read change log"));
    // Stored only after the whole log was read, so a failed read is repeated on the next call. The
    // number was taken before the read: a commit that lands between the two gives a different
    // version next time and causes one more read instead of being missed.
    data_version_ = version;
    return out;
  }

  Result<void> SetSetting(std::string_view key, std::string_view value) override {
    Stmt q(db_, "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2");
    return q.Bind(1, key).Bind(2, value).Exec("store setting");
  }

  // A key that was never set gives an empty optional, which differs from a key stored with an
  // empty value.
  Result<std::optional<std::string>> Setting(std::string_view key) override {
    Stmt q(db_, "SELECT value FROM settings WHERE key = ?1");
    q.Bind(1, key);
    int rc = q.Step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return Fail(DbError(db_, "read setting"));
    return std::optional<std::string>(q.Text(0));
  }

 private:
  // Must equal the number of columns in kMemberColumns. ReadFullMember reads 0 to 8, so 9 is the
  // index of the first column a caller appends; adding a member column means changing both
  // constants and the reader together.
  static constexpr int kMemberColumnCount = 9;

  // The member columns of a row; id and network are the caller's.
  static Member ReadFullMember(const Stmt& q) {
    Member out;
    api::MemberInfo& m = out.info;
    m.peer_id = q.Text(0);
    m.virtual_ip = q.Text(1);
    m.addrs = DecodeList(q, 2);
    m.is_exit = q.Int(3) != 0;
    m.is_relay = q.Int(4) != 0;
    m.label = q.Text(5);
    m.subnets = DecodeList(q, 6);
    m.last_seen = q.Int(7);
    out.labelled = q.Int(8) != 0;
    return out;
  }

  // Relies on the column order that Invites and RevokeInvite both select: token_hash, network,
  // uses_left, expires_at, created_at.
  static InviteInfo ReadInvite(const Stmt& q) {
    InviteInfo i;
    i.digest = q.Blob32(0).value_or(Digest{});
    i.network = q.Text(1);
    i.uses_left = q.Int(2);
    i.expires_at = q.Int(3);
    i.created_at = q.Int(4);
    return i;
  }

  // The one member that who names.
  Result<Member> FindMember(const MemberRef& who) {
    // With a network given at most one row can match, since (network, peer_id) is unique. Without
    // one, a peer in several networks matches once in each, and the call is refused with their
    // names so that the caller can pick one.
    Stmt q(db_, SelectMember(", id, network FROM members WHERE peer_id = ?1 AND (?2 = '' OR network = ?2) " "ORDER BY network").c_str());
    q.Bind(1, who.peer_id).Bind(2, who.network);
    std::vector<Member> found;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      Member m = ReadFullMember(q);
      m.id = q.Int(kMemberColumnCount);
      m.network = q.Text(kMemberColumnCount + 1);
      found.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE) return Fail(DbError(db_, "find member"));
    if (found.empty()) {
      std::string where = who.network.empty() ? "" : " in network " + who.network;
      return Fail("no member with peer ID " + who.peer_id + where, ErrorKind::kNotFound);
    }
    if (found.size() > 1) {
      std::string names;
      for (const auto& m : found) names += (names.empty() ? "" : ", ") + m.network;
      return Fail("peer " + who.peer_id + " is a member of several networks (" + names + ")", ErrorKind::kInvalid);
    }
    return std::move(found.front());
  }

  // Records a change of the network's directory for a running server,
  // and forgets the entries that no server can still be waiting for.
  Result<void> LogChange(const std::string& network, const std::string& removed_peer, int64_t now) {
    Stmt ins(db_, "INSERT INTO changes (network, removed_peer, at) VALUES (?1, ?2, ?3)");
    // An empty peer ID is stored as NULL, which marks a change that isn't a removal; SetLabel
    // passes "" for this.
    ins.Bind(1, network).BindOrNull(2, removed_peer.empty() ? std::nullopt : std::optional<std::string>(removed_peer))
        .Bind(3, now);
    EMB_CHECK(ins.Exec("log change"));
    // With now at 100000 the cutoff is 13600: older entries go and one written exactly then stays.
    // The entry just added carries now itself, so the newest id outlives the pruning and
    // LastChange doesn't fall back.
    Stmt prune(db_, "DELETE FROM changes WHERE at < ?1");
    return prune.Bind(1, now - kChangeLogSeconds).Exec("prune change log");
  }

  // Runs a fixed script of this program (never one built from input).
  Result<void> ExecScript(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message is copied before its buffer, which sqlite3_exec allocated, is freed. Freeing a
      // null pointer is harmless.
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return Fail("database: " + msg);
    }
    return {};
  }

  // Runs fn inside one write transaction, committed when fn succeeds.
  template <class F>
  Result<void> InTransaction(F&& fn) {
    // IMMEDIATE takes the write lock before fn reads anything, so what fn checks can't be changed
    // by another process before it writes. Waiting for a busy database happens here, too. SQLite
    // doesn't nest BEGIN, so fn must not call a method that opens a transaction itself.
    EMB_CHECK(ExecScript("BEGIN IMMEDIATE"));
    auto r = fn();
    if (!r) {
      (void)ExecScript("ROLLBACK");
      return r;
    }
    // A COMMIT that fails can leave the transaction open, and the next BEGIN on this connection
    // would then fail; the rollback clears it.
    if (auto c = ExecScript("COMMIT"); !c) {
      (void)ExecScript("ROLLBACK");
      return c;
    }
    return {};
  }

  Result<void> EnsureNetwork(const std::string& name, int64_t now) {
    // Offsets start at 1, so offset 0, the base address of the range, is never handed out.
    Stmt q(db_, "INSERT INTO networks (name, next_ip, created_at) VALUES (?1, 1, ?2) ON CONFLICT (name) DO NOTHING");
    return q.Bind(1, name).Bind(2, now).Exec("create network");
  }

  // The next free virtual IP of the network. Every offset below next_ip
  // was handed out once: it belongs to a member, or it was retired when its
  // member was removed. New addresses come first; once they run out, the
  // address retired longest ago is used again, if its time out of use has
  // passed.
  Result<std::string> AllocateIP(const std::string& network, int64_t now) {
    Stmt q(db_, "SELECT next_ip FROM networks WHERE name = ?1");
    q.Bind(1, network);
    if (q.Step() != SQLITE_ROW) return Fail(DbError(db_, "read network"));
    int64_t next = q.Int(0);
    std::optional<std::string> ip;
    // The increment runs once more after an address is found, so next already points past it. With
    // next_ip at 5 and an address at offset 5, the loop ends with next at 6, and 6 is what gets
    // stored.
    for (; next > 0 && next < int64_t{kVirtualSize} && !ip; ++next) ip = VirtualIPAt(static_cast<uint32_t>(next));
    if (ip) {
      Stmt upd(db_, "UPDATE networks SET next_ip = ?1 WHERE name = ?2");
      EMB_CHECK(upd.Bind(1, next).Bind(2, network).Exec("advance address"));
      return *ip;
    }
    Stmt old(db_,
             "SELECT virtual_ip FROM retired_ips WHERE network = ?1 AND retired_at <= ?2 "
             "ORDER BY retired_at, virtual_ip LIMIT 1");
    // An address is reusable once it has been out of use for at least kRetiredIPSeconds. Until
    // then a network without new addresses refuses the join, even if it has retired ones.
    old.Bind(1, network).Bind(2, now - kRetiredIPSeconds);
    int rc = old.Step();
    if (rc == SQLITE_DONE) return Fail("network is full", ErrorKind::kRefused);
    if (rc != SQLITE_ROW) return Fail(DbError(db_, "find retired address"));
    std::string reused = old.Text(0);
    // The address is about to belong to a member again. Left on the list it could be picked for
    // the next join too, which the UNIQUE (network, virtual_ip) rule would reject.
    Stmt del(db_, "DELETE FROM retired_ips WHERE network = ?1 AND virtual_ip = ?2");
    EMB_CHECK(del.Bind(1, network).Bind(2, reused).Exec("reuse address"));
    return reused;
  }

  sqlite3* db_;
  std::optional<int64_t> data_version_;  // as of the last ChangesSince that read the log
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  // Create the file ourselves so that it never exists with wider
  // permissions; SQLite gives its -wal and -shm files the same mode.
  if (path != ":memory:") {
    // The mode applies only when this call creates the file; an existing database keeps the
    // permissions it has.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", path, errno));
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; it carries the detailed message and
    // still has to be closed. Only without one does the text come from the bare result code.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail("open database " + path + ": " + msg);
  }
  // A second process (one of the operator's commands) may hold the write
  // lock briefly.
  sqlite3_busy_timeout(db, 5000);
  auto store = std::make_unique<SqliteStore>(db);
  // The store already owns the handle at this point, so returning early on a failed migration
  // closes the database as well.
  if (auto r = store->Migrate(); !r) return Fail(r.error().Wrap("open database " + path));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace emberlane::coordinator
