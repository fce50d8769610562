// The coordinator's SQLite store: what survives a restart, how virtual IPs
// are handed out, and how invites run out.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "coordinator/netaddr.h"
#include "coordinator/sqlite_store.h"
#include "support/process.h"

namespace emberlane::coordinator {
namespace {

using testing::TempDir;

constexpr int64_t kNow = 1'700'000'000;

Digest D(std::string_view token) { return HashToken(token); }

JoinRecord Rec(std::string_view invite, std::string peer, std::string_view token, int64_t now = kNow) {
  return JoinRecord{D(invite), std::move(peer), "pubkey-of-" + std::string(token), D(token), now};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void Open() {
    store_.reset();
    auto s = OpenSqliteStore(path_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void Invite(std::string_view token, std::string network, int64_t uses, int64_t expires_at = 0) {
    ASSERT_TRUE(store_->CreateInvite(D(token), InviteTerms{std::move(network), uses, expires_at}, kNow));
  }
  Joined MustJoin(const JoinRecord& r) {
    auto j = store_->Join(r);
    EXPECT_TRUE(j) << j.error().message();
    return j.value_or(Joined{});
  }

  TempDir dir_;
  std::string path_ = dir_ / "coordinator.db";
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, RestartKeepsMembersTokensAddressesInvitesAndSettings) {
  Invite("inv", "home", 3);
  Joined a = MustJoin(Rec("inv", "peerA", "tokA"));
  MustJoin(Rec("inv", "peerB", "tokB"));
  api::AnnounceRequest ann;
  ann.Addrs = std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001"};
  ann.IsExit = true;
  ann.Label = "laptop";
  ann.Subnets = std::vector<std::string>{"10.1.0.0/16"};
  ASSERT_TRUE(store_->Announce(1, ann, kNow + 5));
  ASSERT_TRUE(store_->SetSetting(kPublicURLSetting, "https://coord.example"));
  auto before = store_->Members("home");
  ASSERT_TRUE(before);

  Open();

  auto after = store_->Members("home");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].PeerID, "peerA");
  EXPECT_EQ((*after)[0].Addrs, ann.Addrs);
  EXPECT_TRUE((*after)[0].IsExit);
  EXPECT_EQ((*after)[0].Subnets, ann.Subnets);
  EXPECT_EQ((*after)[0].LastSeen, kNow + 5);
  EXPECT_EQ((*after)[1].Addrs, std::nullopt);  // never announced: null, not []

  auto m = store_->MemberByToken(D("tokA"));
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->network, "home");
  EXPECT_EQ((*m)->info.VirtualIP, a.virtual_ip);
  EXPECT_EQ(*store_->Setting(kPublicURLSetting), "https://coord.example");
  // The invite kept its one remaining use.
  MustJoin(Rec("inv", "peerC", "tokC"));
  EXPECT_EQ(store_->Join(Rec("inv", "peerD", "tokD")).error().message(), "invite used up");

  // Only the owner may read the file and its write-ahead log.
  for (const std::string& file : {path_, path_ + "-wal"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

TEST_F(StoreTest, VirtualIPsAreUniquePerNetworkAndStableOnRejoin) {
  Invite("inv1", "one", 10);
  Invite("inv2", "two", 10);
  Joined a = MustJoin(Rec("inv1", "peerA", "tokA"));
  Joined b = MustJoin(Rec("inv1", "peerB", "tokB"));
  Joined a2 = MustJoin(Rec("inv2", "peerA", "tokA2"));  // the same peer in another network
  EXPECT_EQ(a.virtual_ip, "100.64.0.1");
  EXPECT_EQ(b.virtual_ip, "100.64.0.2");
  EXPECT_EQ(a2.virtual_ip, "100.64.0.1");
  EXPECT_EQ(a2.network, "two");

  Joined again = MustJoin(Rec("inv1", "peerA", "tokA-new", kNow + 100));
  EXPECT_TRUE(again.rejoined);
  EXPECT_EQ(again.virtual_ip, a.virtual_ip);
  auto old_token = store_->MemberByToken(D("tokA"));
  ASSERT_TRUE(old_token);
  EXPECT_FALSE(*old_token) << "a rejoin replaces the member's token";
  auto new_token = store_->MemberByToken(D("tokA-new"));
  ASSERT_TRUE(new_token && *new_token);
  EXPECT_EQ((*new_token)->info.PeerID, "peerA");
  // The token of the same peer in the other network is another member.
  EXPECT_EQ((*store_->MemberByToken(D("tokA2")))->network, "two");

  auto members = store_->Members("one");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].PeerID, "peerA") << "a rejoin keeps the member's place";
  EXPECT_EQ((*members)[1].PeerID, "peerB");
}

TEST_F(StoreTest, InviteUsesAndExpiry) {
  struct Case {
    const char* name;
    int64_t uses;
    int64_t expires_at;
    std::vector<int64_t> join_times;
    std::vector<std::string> results;  // "" for success, else the error text
  } cases[] = {
      {"single use", 1, 0, {kNow, kNow}, {"", "invite used up"}},
      {"three uses", 3, 0, {kNow, kNow, kNow, kNow}, {"", "", "", "invite used up"}},
      {"valid until the second before expiry", 5, kNow + 60, {kNow + 59, kNow + 60}, {"", "invite expired"}},
      {"used up before expiry", 1, kNow + 60, {kNow, kNow + 1}, {"", "invite used up"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string inv = "invite-" + std::to_string(n++);
    Invite(inv, "net", c.uses, c.expires_at);
    for (size_t i = 0; i < c.join_times.size(); ++i) {
      auto r = store_->Join(Rec(inv, inv + "-peer" + std::to_string(i), inv + "-tok" + std::to_string(i),
                                c.join_times[i]));
      std::string got = r ? "" : r.error().message();
      EXPECT_EQ(got, c.results[i]) << c.name << " join " << i;
      if (!r) {
        EXPECT_TRUE(r.error().is(ErrorKind::kRefused)) << c.name;
      }
    }
  }
  auto unknown = store_->Join(Rec("never-issued", "p", "t"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown invite");
  EXPECT_TRUE(unknown.error().is(ErrorKind::kNotFound));
}

TEST_F(StoreTest, RefusesADatabaseOfANewerSchema) {
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto s = OpenSqliteStore(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "open database " + path_ + ": database schema version 99 is newer than this program's (" +
                                     std::to_string(kSchemaVersion) + ")");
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
