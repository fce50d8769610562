// emberlane-coordinator under faults, as a real process: killed with SIGKILL
// in the middle of concurrent joins, and its database's disk filling up.
// Whatever it answered must be on disk afterwards, and the database sound.
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/records.h"
#include "client/coord/identity.h"
#include "common/encoding.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "support/http_client.h"
#include "support/process.h"

namespace emberlane {
namespace {

using testing::BackgroundProcess;
using testing::BinDir;
using testing::HttpDo;
using testing::HttpReply;
using testing::RunProcess;
using testing::TempDir;

// "emberlane-coordinator serve" on a free loopback port, taking joins by the
// X-Forwarded-For address (so that many joins from this one test are not
// limited as if one client sent them all).
class Coordinator {
 public:
  explicit Coordinator(const std::string& db)
      : proc_({BinDir() + "/emberlane-coordinator", "serve", "-listen", "127.0.0.1:0", "-db", db, "-relay-port", "0",
               "-behind-proxy"}) {
    static const std::regex kListening(R"(listening on 127\.0\.0\.1:(\d+))");
    for (int i = 0; i < 1500; ++i) {
      std::smatch m;
      std::string err = proc_.Stderr();
      if (std::regex_search(err, m, kListening)) {
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "coordinator did not start: " << proc_.Stderr();
  }
  uint16_t port() const { return port_; }
  int Kill() { return proc_.Stop(SIGKILL); }
  int Stop() { return proc_.Stop(SIGTERM); }
  std::string Stderr() const { return proc_.Stderr(); }

 private:
  BackgroundProcess proc_;
  uint16_t port_ = 0;
};

std::string MustInvite(const std::string& db, int uses) {
  auto r = RunProcess({BinDir() + "/emberlane-coordinator", "invite", "-db", db, "-uses", std::to_string(uses),
                       "-public-url", "http://127.0.0.1:1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  static const std::regex kInvite(R"(invite=([^&\s]+))");
  EXPECT_TRUE(std::regex_search(r.out, m, kInvite)) << r.out;
  return m.size() > 1 ? m[1].str() : "";
}

struct Joiner {
  std::string peer_id, pubkey;
  p2p::crypto::PrivateKey key;
};

Joiner NewJoiner() {
  auto priv = p2p::crypto::PrivateKey::GenerateEd25519().value();
  auto id = p2p::PeerId::FromPublicKey(priv.GetPublic()).value();
  client::Identity ident(priv, id);
  return Joiner{id.ToString(), ident.PubKeyBase64().value(), priv};
}

HttpReply Join(uint16_t port, const std::string& invite, const Joiner& j, int n) {
  // Signed as the node's client does: a join cut off by the kill may have
  // made the peer a member already, and joining again needs the proof.
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  api::JoinRequest req{invite, j.peer_id, j.pubkey, std::nullopt,
                       Base64Encode(j.key.Sign(AsBytes(api::JoinProofMessage(url, invite))).value())};
  return HttpDo(port, "POST", "/v1/join",
                {{"Content-Type", "application/json"}, {"X-Forwarded-For", "198.51.100." + std::to_string(n % 250)}},
                api::ToJSON(req));
}

std::optional<api::DirectoryResponse> Directory(uint16_t port, const std::string& token) {
  auto r = HttpDo(port, "GET", "/v1/directory", {{"Authorization", "Bearer " + token}});
  if (r.status != 200) return std::nullopt;
  auto d = api::ParseDirectoryResponse(r.body);
  if (!d) return std::nullopt;
  return *d;
}

// PRAGMA integrity_check on the database file, as a fresh connection sees it.
std::string IntegrityCheck(const std::string& db) {
  sqlite3* h = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out = std::string("open: ") + sqlite3_errmsg(h);
  } else {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (!out.empty()) out += "\n";
        out += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
    } else {
      out = std::string("prepare: ") + sqlite3_errmsg(h);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

struct Answered {
  std::string peer_id, virtual_ip, token;
};

// Every answered join is a member with its address and token, and no
// address belongs to two members.
void ExpectAllThere(uint16_t port, const std::vector<Answered>& answered) {
  ASSERT_FALSE(answered.empty());
  auto dir = Directory(port, answered.front().token);
  ASSERT_TRUE(dir);
  std::map<std::string, std::string> ip_of;
  std::set<std::string> ips;
  for (const auto& m : dir->members.value_or(std::vector<api::MemberInfo>{})) {
    EXPECT_TRUE(ips.insert(m.virtual_ip).second) << "virtual IP given twice: " << m.virtual_ip;
    ip_of[m.peer_id] = m.virtual_ip;
  }
  for (const auto& a : answered) {
    EXPECT_EQ(ip_of[a.peer_id], a.virtual_ip) << a.peer_id;
    EXPECT_TRUE(Directory(port, a.token)) << "the token of " << a.peer_id << " no longer works";
  }
}

class CoordinatorFault : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string db_ = dir_ / "coordinator.db";
};

TEST_F(CoordinatorFault, KilledDuringConcurrentJoinsKeepsEveryAnsweredJoin) {
  constexpr int kJoins = 50;
  std::string invite = MustInvite(db_, 1000);
  std::vector<Joiner> joiners;
  for (int i = 0; i < kJoins; ++i) joiners.push_back(NewJoiner());

  auto coord = std::make_unique<Coordinator>(db_);
  const uint16_t port = coord->port();
  std::mutex mu;
  std::vector<Answered> answered;
  std::atomic<int> go{0}, finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kJoins; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto r = Join(port, invite, joiners[i], i);
      if (r.status == 200) {
        auto jr = api::ParseJoinResponse(r.body);
        EXPECT_TRUE(jr) << r.body;
        if (jr) {
          std::lock_guard lock(mu);
          answered.push_back({joiners[i].peer_id, jr->virtual_ip, jr->member_token});
        }
      }
      ++finished;
    });
  }
  go = 1;
  // Kill it once some joins were answered and others are still in flight.
  for (int i = 0; i < 150000; ++i) {
    {
      std::lock_guard lock(mu);
      if (answered.size() >= kJoins / 10) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  coord->Kill();
  for (auto& t : threads) t.join();
  std::cout << answered.size() << " of " << kJoins << " joins answered before the kill\n";

  EXPECT_EQ(IntegrityCheck(db_), "ok");
  coord = std::make_unique<Coordinator>(db_);
  ExpectAllThere(coord->port(), answered);
  // The ones that were cut off can join now, and still no address repeats.
  for (int i = 0; i < kJoins; ++i) {
    bool had = false;
    for (const auto& a : answered) had |= a.peer_id == joiners[i].peer_id;
    if (had) continue;
    auto r = Join(coord->port(), invite, joiners[i], i);
    ASSERT_EQ(r.status, 200) << r.body;
    auto jr = api::ParseJoinResponse(r.body);
    ASSERT_TRUE(jr);
    answered.push_back({joiners[i].peer_id, jr->virtual_ip, jr->member_token});
  }
  ExpectAllThere(coord->port(), answered);
  EXPECT_EQ(coord->Stop(), 0) << coord->Stderr();
  EXPECT_EQ(IntegrityCheck(db_), "ok");
}

// A small file system of its own for the database, in a mount namespace of
// this test process (and the programs it starts), so that nothing outlives
// the test.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    mounted_ = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes a filler file until the file system is full.
  void Fill() {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void Free() { ::unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST_F(CoordinatorFault, AFullDiskFailsTheWriteClearlyAndKeepsWhatWasThere) {
  SmallDisk disk(dir_.path(), "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root)";
  std::string invite = MustInvite(db_, 100);
  auto coord = std::make_unique<Coordinator>(db_);
  std::vector<Answered> answered;
  for (int i = 0; i < 3; ++i) {
    Joiner j = NewJoiner();
    auto r = Join(coord->port(), invite, j, i);
    ASSERT_EQ(r.status, 200) << r.body;
    auto jr = api::ParseJoinResponse(r.body);
    ASSERT_TRUE(jr);
    answered.push_back({j.peer_id, jr->virtual_ip, jr->member_token});
  }

  disk.Fill();
  // Joins until one fails: the first few may still fit into pages the
  // database already has.
  HttpReply refused;
  for (int i = 0; i < 200 && refused.status == 0; ++i) {
    auto r = Join(coord->port(), invite, NewJoiner(), 10 + i);
    if (r.status != 200) refused = r;
  }
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.body, R"({"error":"internal error"})");
  EXPECT_NE(coord->Stderr().find("full"), std::string::npos) << "the log names the cause: " << coord->Stderr();
  // What was there still reads, through the running server.
  ExpectAllThere(coord->port(), answered);

  // Once there is room again the same server takes joins again.
  disk.Free();
  Joiner late = NewJoiner();
  auto r = Join(coord->port(), invite, late, 99);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(coord->Stop(), 0) << coord->Stderr();
  EXPECT_EQ(IntegrityCheck(db_), "ok");
}

}  // namespace
}  // namespace emberlane
