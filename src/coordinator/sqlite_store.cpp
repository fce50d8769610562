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
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// The columns ReadMember reads, in its order.
constexpr const char* kMemberColumns = "peer_id, virtual_ip, addrs, is_exit, is_relay, label, subnets, last_seen";

Error DbError(sqlite3* db, std::string_view op) {
  return Error("database: " + std::string(op) + ": " + sqlite3_errmsg(db));
}

// One prepared statement; every value goes in through a bound parameter.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return st_ != nullptr; }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Bind(int i, std::string_view v) {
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
  Result<void> Exec(std::string_view what) {
    int rc = Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(DbError(db_, what));
    return {};
  }

  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) const {
    auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
             : std::string();
  }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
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

std::optional<std::string> EncodeList(const api::List<std::string>& list) {
  if (!list) return std::nullopt;
  return nlohmann::json(*list).dump();
}

api::List<std::string> DecodeList(const Stmt& s, int col) {
  if (s.IsNull(col)) return std::nullopt;
  // The column only ever holds what EncodeList wrote.
  auto v = nlohmann::json::parse(s.Text(col), nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  Result<void> Migrate() {
    EMB_CHECK(ExecScript("PRAGMA journal_mode=WAL"));
    EMB_CHECK(ExecScript("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON"));
    Stmt q(db_, "PRAGMA user_version");
    if (q.Step() != SQLITE_ROW) return Fail(DbError(db_, "read schema version"));
    int64_t version = q.Int(0);
    if (version > kSchemaVersion) {
      return Fail("database schema version " + std::to_string(version) + " is newer than this program's (" +
                  std::to_string(kSchemaVersion) + ")");
    }
    for (int64_t v = version; v < kSchemaVersion; ++v) {
      EMB_CHECK(ExecScript("BEGIN IMMEDIATE"));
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
      EMB_CHECK(EnsureNetwork(terms.network, now));
      Stmt ins(db_,
               "INSERT INTO invites (token_hash, network, uses_left, expires_at, created_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5)");
      ins.Bind(1, invite).Bind(2, terms.network).Bind(3, terms.uses).Bind(4, terms.expires_at).Bind(5, now);
      return ins.Exec("create invite");
    });
  }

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
      if (int64_t exp = inv.Int(2); exp != 0 && j.now >= exp) return Fail("invite expired", ErrorKind::kRefused);

      Stmt use(db_, "UPDATE invites SET uses_left = uses_left - 1 WHERE token_hash = ?1");
      EMB_CHECK(use.Bind(1, j.invite).Exec("use invite"));

      Stmt find(db_, "SELECT id, virtual_ip FROM members WHERE network = ?1 AND peer_id = ?2");
      find.Bind(1, out.network).Bind(2, j.peer_id);
      rc = find.Step();
      if (rc == SQLITE_ROW) {
        out.virtual_ip = find.Text(1);
        out.rejoined = true;
        Stmt upd(db_, "UPDATE members SET token_hash = ?1, pubkey = ?2 WHERE id = ?3");
        return upd.Bind(1, j.token).Bind(2, j.pubkey).Bind(3, find.Int(0)).Exec("update member");
      }
      if (rc != SQLITE_DONE) return Fail(DbError(db_, "find member"));

      EMB_TRY(ip, AllocateIP(out.network));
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

  Result<std::optional<Member>> MemberByToken(const Digest& token) override {
    static const std::string kSql =
        std::string("SELECT ") + kMemberColumns + ", token_hash, id, network FROM members WHERE token_hash = ?1";
    Stmt q(db_, kSql.c_str());
    q.Bind(1, token);
    int rc = q.Step();
    if (rc == SQLITE_DONE) return std::optional<Member>();
    if (rc != SQLITE_ROW) return Fail(DbError(db_, "find member"));
    // The index found the row by its digest; compare once more in constant
    // time so that no code path depends on how the digests differ.
    auto stored = q.Blob32(kMemberColumnCount);
    if (!stored || !DigestEqual(*stored, token)) return std::optional<Member>();
    Member m;
    m.info = ReadMember(q);
    m.id = q.Int(kMemberColumnCount + 1);
    m.network = q.Text(kMemberColumnCount + 2);
    return std::optional<Member>(std::move(m));
  }

  Result<bool> IsMember(const std::string& peer_id) override {
    Stmt q(db_, "SELECT 1 FROM members WHERE peer_id = ?1 LIMIT 1");
    q.Bind(1, peer_id);
    int rc = q.Step();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Fail(DbError(db_, "find member"));
  }

  Result<void> Announce(int64_t member_id, const api::AnnounceRequest& a, int64_t now) override {
    Stmt upd(db_,
             "UPDATE members SET addrs = ?1, is_exit = ?2, is_relay = ?3, label = ?4, subnets = ?5, "
             "last_seen = ?6 WHERE id = ?7");
    upd.BindOrNull(1, EncodeList(a.Addrs))
        .Bind(2, int64_t{a.IsExit})
        .Bind(3, int64_t{a.IsRelay})
        .Bind(4, a.Label)
        .BindOrNull(5, EncodeList(a.Subnets))
        .Bind(6, now)
        .Bind(7, member_id);
    return upd.Exec("announce");
  }

  Result<std::vector<api::MemberInfo>> Members(const std::string& network) override {
    static const std::string kSql = std::string("SELECT ") + kMemberColumns + " FROM members WHERE network = ?1 ORDER BY id";
    Stmt q(db_, kSql.c_str());
    q.Bind(1, network);
    std::vector<api::MemberInfo> out;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) out.push_back(ReadMember(q));
    if (rc != SQLITE_DONE) return Fail(DbError(db_, "list members"));
    return out;
  }

  Result<void> SetSetting(std::string_view key, std::string_view value) override {
    Stmt q(db_, "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = ?2");
    return q.Bind(1, key).Bind(2, value).Exec("store setting");
  }

  Result<std::optional<std::string>> Setting(std::string_view key) override {
    Stmt q(db_, "SELECT value FROM settings WHERE key = ?1");
    q.Bind(1, key);
    int rc = q.Step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return Fail(DbError(db_, "read setting"));
    return std::optional<std::string>(q.Text(0));
  }

 private:
  static constexpr int kMemberColumnCount = 8;

  static api::MemberInfo ReadMember(const Stmt& q) {
    api::MemberInfo m;
    m.PeerID = q.Text(0);
    m.VirtualIP = q.Text(1);
    m.Addrs = DecodeList(q, 2);
    m.IsExit = q.Int(3) != 0;
    m.IsRelay = q.Int(4) != 0;
    m.Label = q.Text(5);
    m.Subnets = DecodeList(q, 6);
    m.LastSeen = q.Int(7);
    return m;
  }

  // Runs a fixed script of this program (never one built from input).
  Result<void> ExecScript(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return Fail("database: " + msg);
    }
    return {};
  }

  // Runs fn inside one write transaction, committed when fn succeeds.
  template <class F>
  Result<void> InTransaction(F&& fn) {
    EMB_CHECK(ExecScript("BEGIN IMMEDIATE"));
    auto r = fn();
    if (!r) {
      (void)ExecScript("ROLLBACK");
      return r;
    }
    if (auto c = ExecScript("COMMIT"); !c) {
      (void)ExecScript("ROLLBACK");
      return c;
    }
    return {};
  }

  Result<void> EnsureNetwork(const std::string& name, int64_t now) {
    Stmt q(db_, "INSERT INTO networks (name, next_ip, created_at) VALUES (?1, 1, ?2) ON CONFLICT (name) DO NOTHING");
    return q.Bind(1, name).Bind(2, now).Exec("create network");
  }

  // The next free virtual IP of the network; members are never removed,
  // so the offsets handed out so far are exactly those below next_ip.
  Result<std::string> AllocateIP(const std::string& network) {
    Stmt q(db_, "SELECT next_ip FROM networks WHERE name = ?1");
    q.Bind(1, network);
    if (q.Step() != SQLITE_ROW) return Fail(DbError(db_, "read network"));
    int64_t next = q.Int(0);
    std::optional<std::string> ip;
    for (; next > 0 && next < int64_t{kVirtualSize} && !ip; ++next) ip = VirtualIPAt(static_cast<uint32_t>(next));
    if (!ip) return Fail("network is full", ErrorKind::kRefused);
    Stmt upd(db_, "UPDATE networks SET next_ip = ?1 WHERE name = ?2");
    EMB_CHECK(upd.Bind(1, next).Bind(2, network).Exec("advance address"));
    return *ip;
  }

  sqlite3* db_;
};

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  // Create the file ourselves so that it never exists with wider
  // permissions; SQLite gives its -wal and -shm files the same mode.
  if (path != ":memory:") {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", path, errno));
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Fail("open database " + path + ": " + msg);
  }
  // A second process (the invite command) may hold the write lock briefly.
  sqlite3_busy_timeout(db, 5000);
  auto store = std::make_unique<SqliteStore>(db);
  if (auto r = store->Migrate(); !r) return Fail(r.error().Wrap("open database " + path));
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace emberlane::coordinator
