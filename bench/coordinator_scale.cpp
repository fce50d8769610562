// Joins per second and event fan-out latency of emberlane-coordinator on
// SQLite, on PostgreSQL with one instance, and on PostgreSQL with two
// instances sharing the database (joins spread over both, the announcement
// on one and the event streams on the other).
//
//   build/release/bench/coordinator_scale [JOINS [STREAMS [ROUNDS]]]
//
// JOINS joins (default 400) from 16 client threads, each join from a client
// address of its own (the servers run -behind-proxy); then STREAMS event
// streams (default 200) and ROUNDS announcements (default 20), each timed
// from the request to every stream's "data:" line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/invite.h"
#include "api/records.h"
#include "client/coord/http.h"
#include "client/coord/identity.h"
#include "support/postgres.h"
#include "support/process.h"

using namespace emberlane;
using Clock = std::chrono::steady_clock;

namespace {

// Starts coordinator processes on loopback and drives them as clients would. For each setup, Run
// brings up one Serve per instance, has Invite make a single token for the whole run, times Join
// calls from 16 threads, then times announcements until the event streams show them. Serve's
// constructor returns only once the server's port is known, so url and port can be used at once.
// OpenEvents yields plain sockets, which Drain empties and Await reads, pairing each by index with
// the text it has shown so far. main hands one client counter through the runs, so client numbers
// keep rising across them.
struct Serve {
  Serve(const std::string& db, const std::string& key)
      : proc({testing::BinDir() + "/emberlane-coordinator", "serve", "-listen", "127.0.0.1:0", "-db", db,
              "-relay-port", "0", "-relay-key", key, "-behind-proxy"}) {
    static const std::regex kListening(R"(listening on 127\.0\.0\.1:(\d+))");
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      std::smatch m;
      std::string err = proc.Stderr();
      if (std::regex_search(err, m, kListening)) {
        port = std::stoi(m[1]);
        url = "http://127.0.0.1:" + m[1].str();
        return;
      }
      // This wait is also the pause between looks at the log; a server that exits early ends the
      // loop at once instead of using up the 20 seconds.
      if (proc.Wait(std::chrono::milliseconds(20))) break;
    }
    std::fprintf(stderr, "coordinator did not start: %s\n", proc.Stderr().c_str());
    std::exit(1);
  }
  testing::BackgroundProcess proc;
  std::string url;
  int port = 0;
};

// A new key pair per call makes every join a new member. Join calls this, so key generation is
// part of the measured join time.
client::Identity NewIdentity() {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  return client::Identity(key, p2p::PeerId::FromPublicKey(key.GetPublic()).value());
}

// Makes the invite with the coordinator's own command on the same database and takes the token
// from the link on the first output line. The host in -public-url is never contacted here, since
// Run joins through each Serve's url.
std::string Invite(const std::string& db, int uses) {
  auto r = testing::RunProcess({testing::BinDir() + "/emberlane-coordinator", "invite", "-db", db, "-uses",
                                std::to_string(uses), "-public-url", "http://coord.bench"});
  auto link = api::ParseInviteLink(r.out.substr(0, r.out.find('\n')));
  if (!link) {
    std::fprintf(stderr, "invite: %s\n", r.err.c_str());
    std::exit(1);
  }
  return link->invite;
}

// Returns nothing alike for a failed request, a status other than 200 and an unreadable answer;
// Run only counts failures.
std::optional<api::JoinResponse> Join(const std::string& url, const std::string& invite, int client) {
  client::Identity id = NewIdentity();
  api::JoinRequest jr;
  jr.invite_token = invite;
  jr.peer_id = id.PeerID().ToString();
  jr.pub_key = id.PubKeyBase64().value();
  client::HttpRequest req;
  req.method = "POST";
  req.url = url + "/v1/join";
  req.body = api::ToJSON(jr);
  // Spreads the client number over the last three bytes of a 10.x.x.x address: 70000 gives 1, 17
  // and 112, so 10.1.17.112. Numbers stay distinct below 16777216.
  std::string from = "10." + std::to_string(client / 65536 % 256) + "." + std::to_string(client / 256 % 256) + "." +
                     std::to_string(client % 256);
  req.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-For", from}};
  auto r = client::HttpClient::Default().Do(req);
  if (!r || r->status != 200) return std::nullopt;
  auto answer = api::ParseJoinResponse(r->body);
  if (!answer) return std::nullopt;
  return *answer;
}

// Sends the request and leaves the response unread, for Await. On failure it returns -1, which Run
// keeps in its list: poll skips negative descriptors, so such a stream counts as missed in every
// round.
int OpenEvents(int port, const std::string& token) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::string req = "GET /v1/events HTTP/1.1\r\nHost: coord\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  return fd;
}

// Reads every stream until each has shown what, or the time is up; returns
// when each first did (Clock::time_point{} for none).
std::vector<Clock::time_point> Await(const std::vector<int>& fds, std::vector<std::string>& seen, const std::string& what,
                                     std::chrono::milliseconds timeout) {
  std::vector<Clock::time_point> at(fds.size());
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<pollfd> polled;
    // Streams already done are left out of polled, so its positions differ from those in fds;
    // index maps them back.
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (at[i] != Clock::time_point{}) continue;
      // Searching the collected text, not the last read, finds a marker split over two reads. The
      // time is taken here, on the pass after the read that completed it.
      if (seen[i].find(what) != std::string::npos) {
        at[i] = Clock::now();
        continue;
      }
      polled.push_back({fds[i], POLLIN, 0});
      index.push_back(i);
    }
    if (polled.empty()) return at;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return at;
    // A timeout or an interrupted poll goes round again, where the deadline check above decides
    // whether to stop.
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
    for (size_t k = 0; k < polled.size(); ++k) {
      if (!polled[k].revents) continue;
      char buf[4096];
      ssize_t n = ::read(polled[k].fd, buf, sizeof buf);
      if (n > 0) seen[index[k]].append(buf, static_cast<size_t>(n));
    }
  }
}

// Reads and drops whatever the streams have carried so far.
void Drain(const std::vector<int>& fds) {
  for (bool more = true; more;) {
    more = false;
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 0) <= 0) return;
    for (const auto& p : polled) {
      char buf[4096];
      // Only bytes read ask for another pass. A stream that has ended stays readable but yields
      // none, so it cannot keep the loop going.
      if (p.revents && ::read(p.fd, buf, sizeof buf) > 0) more = true;
    }
  }
}

// Nearest rank on a sorted copy, 0 when empty. With 5 values, p = 0.50 gives 0.5 * 4 + 0.5 = 2.5,
// so index 2, the middle one; p = 0.99 gives 4.46, so index 4, the largest.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Run(const std::string& name, const std::string& db, int instances, int joins, int streams, int rounds,
         const testing::TempDir& dir, int& clients) {
  std::vector<std::unique_ptr<Serve>> serves;
  for (int i = 0; i < instances; ++i) {
    serves.push_back(std::make_unique<Serve>(db, dir / (name + std::to_string(i) + ".key")));
  }
  // One use for each timed join, one for each stream's member and one for the announcer: 400 + 200
  // + 1 = 601 by default.
  std::string invite = Invite(db, joins + streams + 1);

  // Joins, spread over the instances.
  constexpr int kThreads = 16;
  std::atomic<int> next{0}, failed{0};
  // Reserves a block of client numbers before the threads start, so they need no shared counter
  // for addresses: join i is client base + i.
  int base = clients;
  clients += joins;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread takes the next free index until they run out, so a slow join holds up only its
      // own thread. With two instances, even indexes go to the first and odd ones to the second.
      for (int i; (i = next++) < joins;) {
        if (!Join(serves[static_cast<size_t>(i) % serves.size()]->url, invite, base + i)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  // Fan-out: the announcer on the first instance, the streams on the last.
  auto announcer = Join(serves.front()->url, invite, clients++);
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    auto m = Join(serves[static_cast<size_t>(i) % serves.size()]->url, invite, clients++);
    if (!m) {
      ++failed;
      continue;
    }
    fds.push_back(OpenEvents(serves.back()->port, m->member_token));
  }
  std::vector<std::string> seen(fds.size());
  // Waits for the servers' greeting, so that the streams are listening before the first
  // announcement.
  Await(fds, seen, ": connected", std::chrono::seconds(30));
  std::vector<double> latencies;
  int missed = 0;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pace(0, 499);
  for (int r = 0; r < rounds; ++r) {
    // Let the news of the joins settle, then start from nothing, at a
    // random moment: another instance's changes arrive with its periodic
    // look at the database, and a fixed pace would always meet it in the
    // same phase.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + pace(rng)));
    // Both steps are needed: unread bytes in the sockets or old text in seen could hold a "data:
    // {" that would pass for this round's event.
    Drain(fds);
    for (auto& s : seen) s.clear();
    api::AnnounceRequest a;
    // The port changes with the round, 4000 then 4001, so no announcement repeats the one before.
    a.addrs = std::vector<std::string>{"/ip4/192.0.2.1/tcp/" + std::to_string(4000 + r)};
    client::HttpRequest req;
    req.method = "POST";
    req.url = serves.front()->url + "/v1/announce";
    req.body = api::ToJSON(a);
    req.headers = {{"Authorization", "Bearer " + (announcer ? announcer->member_token : std::string())}};
    // Taken before the request goes out. The streams are read only after the answer is back, so no
    // latency can be shorter than the request itself.
    auto sent = Clock::now();

    auto resp = client::HttpClient::Default().Do(req);
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "announce failed\n");
      std::exit(1);
    }
    auto at = Await(fds, seen, "data: {", std::chrono::seconds(10));
    for (auto t : at) {
      // Missed events are counted apart and stay out of the percentiles.
      if (t == Clock::time_point{}) {
        ++missed;
      } else {
        latencies.push_back(std::chrono::duration<double, std::milli>(t - sent).count());
      }
    }
  }
  for (int fd : fds) ::close(fd);
  for (auto& s : serves) s->proc.Stop(SIGTERM);

  // The temporary string behind the "missed" text lives until the whole printf call ends, so its
  // c_str() is valid here.
  std::printf("%-28s %7.0f joins/s (%d joins, %d failed)   fan-out to %zu streams: p50 %6.1f ms  p99 %6.1f ms%s\n",
              name.c_str(), joins / secs, joins, failed.load(), fds.size(), Percentile(latencies, 0.50),
              Percentile(latencies, 0.99), missed ? (" (" + std::to_string(missed) + " missed)").c_str() : "");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int joins = argc > 1 ? std::atoi(argv[1]) : 400;
  int streams = argc > 2 ? std::atoi(argv[2]) : 200;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 20;
  // Writing to a stream the server has closed then returns an error instead of killing the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  // Every stream holds a descriptor here and another in its server. Raising the soft limit before
  // any Serve starts lets the child processes inherit it.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  testing::TempDir dir;
  int clients = 1;
  Run("SQLite, 1 instance", dir / "coordinator.db", 1, joins, streams, rounds, dir, clients);
  std::string missing;
  auto* pg = testing::TestPostgres::Shared(&missing);
  if (!pg) {
    std::fprintf(stderr, "PostgreSQL: %s\n", missing.c_str());
    return 1;
  }
  // A new database for each run keeps the members of the one before out of its figures.
  Run("PostgreSQL, 1 instance", pg->NewDatabase(), 1, joins, streams, rounds, dir, clients);
  Run("PostgreSQL, 2 instances", pg->NewDatabase(), 2, joins, streams, rounds, dir, clients);
  return 0;
}
