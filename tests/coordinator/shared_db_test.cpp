// Several emberlane-coordinator serve processes on one PostgreSQL database,
// as behind a reverse proxy: joins, invites, event streams, removals and the
// network's relay must behave as with one coordinator, whichever instance a
// request reaches. And a SQLite coordinator copied into PostgreSQL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <set>
#include <thread>

#include "api/invite.h"
#include "api/records.h"
#include "client/coord/http.h"
#include "client/coord/identity.h"
#include "common/runtime.h"
#include "coordinator/pg_store.h"
#include "p2p/host/host.h"
#include "p2p/protocols/relay/reservation.h"
#include "support/postgres.h"
#include "support/process.h"

namespace emberlane {
namespace {

using client::HttpClient;
using client::HttpRequest;
using client::Identity;
using testing::BackgroundProcess;
using testing::BinDir;
using testing::ProcessResult;
using testing::RunProcess;
using testing::TempDir;
using testing::TestPostgres;

// A running "emberlane-coordinator serve" on the loopback interface. Joins
// are limited per client address; -behind-proxy lets each test client name
// an address of its own.
class Serve {
 public:
  // The child starts in the initialiser list on a port the kernel picks, so the body has to learn
  // the port from its log. It returns once both the address and the relay ID have appeared on
  // stderr. On failure it records a test failure without stopping the test, and url() stays empty
  // and port() stays 0.
  Serve(const std::string& db, const std::string& relay_key)
      : proc_({BinDir() + "/emberlane-coordinator", "serve", "-listen", "127.0.0.1:0", "-db", db, "-relay-port", "0",
               "-relay-key", relay_key, "-behind-proxy"}) {
    static const std::regex kListening(R"(listening on 127\.0\.0\.1:(\d+))");
    static const std::regex kRelay(R"(network relay (\S+))");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m, r;
      std::string err = proc_.Stderr();
      // Both lines must be in the same snapshot; if only one has been printed, the next pass
      // searches the longer text again. The matches point into err, so the values are copied out
      // before it goes out of scope.
      if (std::regex_search(err, m, kListening) && std::regex_search(err, r, kRelay)) {
        url_ = "http://127.0.0.1:" + m[1].str();
        port_ = std::stoi(m[1]);
        relay_ = r[1];
        return;
      }
      // The wait doubles as the pause between polls: up to 20 ms for a live process, and an early
      // way out when the child has already ended, instead of using up the 20 seconds.
      if (proc_.Wait(std::chrono::milliseconds(20))) break;
    }
    ADD_FAILURE() << "coordinator did not start: " << proc_.Stderr();
  }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& relay() const { return relay_; }
  int Stop() { return proc_.Stop(SIGTERM); }
  std::string Stderr() const { return proc_.Stderr(); }

 private:
  BackgroundProcess proc_;
  std::string url_, relay_;
  int port_ = 0;
};

// The peer ID is derived from the same key that supplies pub_key in a join request, so the two
// always belong together. A fresh identity per call makes each join a new member.
Identity NewIdentity() {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  auto id = p2p::PeerId::FromPublicKey(key.GetPublic()).value();
  return Identity(key, id);
}

// A status of 0 means that no HTTP response arrived. The answer is filled in only for status 200,
// while body keeps the raw text of refusals too, for failure messages.
struct JoinResult {
  long status = 0;
  api::JoinResponse answer;
  std::string body;
};

// POST /v1/join as a client at address from.
JoinResult Join(const std::string& url, const std::string& invite, const Identity& id, const std::string& from) {
  api::JoinRequest jr;
  jr.invite_token = invite;
  jr.peer_id = id.PeerID().ToString();
  jr.pub_key = id.PubKeyBase64().value();
  HttpRequest req;
  req.method = "POST";
  req.url = url + "/v1/join";
  req.body = api::ToJSON(jr);
  req.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-For", from}};
  auto r = HttpClient::Default().Do(req);
  EXPECT_TRUE(r) << r.error().message();
  JoinResult out;
  // EXPECT_TRUE only records the failure, so the early return is what keeps the code below from
  // reading a missing response.
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  // A 200 whose body does not parse leaves an empty answer, which then shows up in the callers'
  // checks on its fields.
  if (r->status == 200) out.answer = api::ParseJoinResponse(r->body).value_or(api::JoinResponse{});
  return out;
}

// Returns 0 when the request got no response, and then leaves *body untouched. Any response, a
// refusal included, fills *body when one is given.
long Get(const std::string& url, const std::string& path, const std::string& token, std::string* body = nullptr) {
  HttpRequest req;
  req.url = url + path;
  req.headers = {{"Authorization", "Bearer " + token}};
  auto r = HttpClient::Default().Do(req);
  if (!r) return 0;
  if (body) *body = r->body;
  return r->status;
}

long Announce(const std::string& url, const std::string& token, const api::AnnounceRequest& a) {
  HttpRequest req;
  req.method = "POST";
  req.url = url + "/v1/announce";
  req.body = api::ToJSON(a);
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  auto r = HttpClient::Default().Do(req);
  return r ? r->status : 0;
}

// Runs a one-shot subcommand that opens the database itself and does not go through a running
// instance. Instances already serving can therefore learn of its changes only by way of the
// database. Extra arguments follow -db, so positional ones such as a peer ID come last.
ProcessResult Admin(const std::string& cmd, const std::string& db, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{BinDir() + "/emberlane-coordinator", cmd, "-db", db};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// Only the first line of the output is parsed as the link. The public URL is a placeholder that
// goes into the link; the tests send the bare invite token to an instance's own url().
std::string MustInvite(const std::string& db, int uses, const std::string& network = "default") {
  auto r = Admin("invite", db, {"-uses", std::to_string(uses), "-network", network, "-public-url", "http://coord.test"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto link = api::ParseInviteLink(r.out.substr(0, r.out.find('\n')));
  EXPECT_TRUE(link) << r.out;
  // An empty token after a recorded failure lets the test go on to a refused join rather than
  // dereference a missing link.
  return link ? link->invite : "";
}

// An open event stream: its socket and what it has carried so far.
struct Stream {
  // A plain descriptor without a destructor: copies of a Stream share it, and the test that opened
  // it closes it.
  int fd = -1;
  // Text is only ever appended, so a marker split between two reads is still found, and a
  // predicate that searches for one stays true once it holds.
  std::string seen;
  bool closed = false;
};

// Sends the request and returns without reading anything. Callers wait for Connected before they
// cause a change, because until then the stream may not be subscribed and could miss it. A raw
// socket lets one thread poll hundreds of responses that do not end.
Stream OpenEvents(int port, const std::string& token) {
  Stream s;
  // Close-on-exec keeps the socket out of programs started while it is open, such as the remove
  // command; an inherited copy would hold the connection open after the test closes its own.
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /v1/events HTTP/1.1\r\nHost: coord\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  EXPECT_EQ(::write(s.fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  return s;
}

// Reads every stream until done(stream) holds for each, or the deadline.
template <class Pred>
bool ReadAll(std::vector<Stream*> streams, Pred done, std::chrono::seconds timeout) {
  // One deadline covers all streams together, not each read. The poll set is rebuilt on each pass
  // from the streams that are neither done nor closed, so data received by an earlier call counts
  // before any new read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Stream*> waiting;
    for (Stream* s : streams) {
      // A closed stream has to leave the set: poll would report it readable at once on every pass
      // and the loop would spin. Whether it counts as success is decided after the loop.
      if (done(*s) || s->closed) continue;
      fds.push_back({s->fd, POLLIN, 0});
      waiting.push_back(s);
    }
    if (waiting.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Zero is a timeout and a negative value an error such as an interrupting signal. Both go back
    // to the top, where the deadline decides.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, hang-ups and errors included, since the read's result of 0 or
      // less is what marks the stream closed. One read per reported event also keeps the blocking
      // socket from stalling the other streams.
      if (!fds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        waiting[i]->closed = true;
      } else {
        waiting[i]->seen.append(buf, static_cast<size_t>(n));
      }
    }
  }
  // The loop also ends when the remaining streams have closed, so this pass tells a satisfied
  // stream from one that ended too early.
  for (Stream* s : streams) {
    if (!done(*s)) return false;
  }
  return true;
}

// A line that begins with a colon is a comment in the event stream format, so this greeting is not
// an event and does not satisfy HasData.
bool Connected(const Stream& s) { return s.seen.find(": connected") != std::string::npos; }
bool HasData(const Stream& s) { return s.seen.find("data: {") != std::string::npos; }

class SharedDatabase : public ::testing::Test {
 protected:
  // Without a PostgreSQL server the skip returns from here and the test body does not run, but
  // TearDown still does and finds both instances null. Each test gets a database of its own, so
  // counts of members and invites start from nothing.
  void SetUp() override {
    std::string missing;
    pg_ = TestPostgres::Shared(&missing);
    if (!pg_) GTEST_SKIP() << missing;
    db_ = pg_->NewDatabase();
  }
  // Two instances on the database, each with a relay of its own.
  void StartBoth() {
    // Separate key files give the two relays different peer IDs, which is how tests tell whose
    // relay a network uses. The constructor waits for readiness, so the first instance is up
    // before the second starts.
    a_ = std::make_unique<Serve>(db_, dir_ / "a.key");
    b_ = std::make_unique<Serve>(db_, dir_ / "b.key");
  }
  void TearDown() override {
    // Tests may start one instance or none, hence the null check. A clean exit on SIGTERM is part
    // of what each test checks.
    for (auto* s : {a_.get(), b_.get()}) {
      if (s) EXPECT_EQ(s->Stop(), 0) << s->Stderr();
    }
  }
  // A client address of its own for every join: the limit on joins counts
  // per address.
  std::string NextClient() {
    int n = ++clients_;
    return "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
  }

  TestPostgres* pg_ = nullptr;
  // Declared before the instances so that it is destroyed after them, and their key files outlive
  // the processes that use them.
  TempDir dir_;
  std::string db_;
  std::unique_ptr<Serve> a_, b_;
  int clients_ = 0;
};

TEST_F(SharedDatabase, ConcurrentJoinsOnBothInstancesGetDistinctAddressesAndOneRelay) {
  StartBoth();
  std::string invite = MustInvite(db_, 100);
  constexpr int kJoins = 100;
  // Sized up front: each thread writes only its own element and the vector never reallocates, so
  // no lock is needed.
  std::vector<JoinResult> results(kJoins);
  std::vector<std::string> clients;
  for (int i = 0; i < kJoins; ++i) clients.push_back(NextClient());
  std::vector<std::thread> threads;
  std::barrier start(kJoins);
  for (int i = 0; i < kJoins; ++i) {
    threads.emplace_back([&, i] {
      Identity id = NewIdentity();
      // The key is generated before the barrier, so that its cost does not spread out the
      // requests. All threads are released together, 50 to each instance.
      start.arrive_and_wait();
      results[i] = Join(i % 2 ? b_->url() : a_->url(), invite, id, clients[i]);
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ips, relays;
  for (const auto& r : results) {
    ASSERT_EQ(r.status, 200) << r.body;
    ips.insert(r.answer.virtual_ip);
    relays.insert(r.answer.relay.peer_id);
  }
  EXPECT_EQ(ips.size(), size_t{kJoins});
  EXPECT_EQ(relays.size(), 1u) << "every member of the network uses the same relay";
  EXPECT_TRUE(*relays.begin() == a_->relay() || *relays.begin() == b_->relay()) << *relays.begin();
  // The invite is used up on both.
  EXPECT_EQ(Join(a_->url(), invite, NewIdentity(), NextClient()).status, 403);
  EXPECT_EQ(Join(b_->url(), invite, NewIdentity(), NextClient()).status, 403);
}

TEST_F(SharedDatabase, ASingleUseInviteUsedOnBothAtOnceAdmitsOneMember) {
  StartBoth();
  // One round might happen to run the two joins one after the other; repeating with a fresh invite
  // gives the race more chances to show.
  for (int round = 0; round < 10; ++round) {
    std::string invite = MustInvite(db_, 1);
    JoinResult first, second;
    Identity x = NewIdentity(), y = NewIdentity();
    std::string cx = NextClient(), cy = NextClient();
    std::barrier start(2);
    std::thread tx([&] {
      start.arrive_and_wait();
      first = Join(a_->url(), invite, x, cx);
    });
    std::thread ty([&] {
      start.arrive_and_wait();
      second = Join(b_->url(), invite, y, cy);
    });
    tx.join();
    ty.join();
    // Either instance may win, and a multiset compares equal for 200 and 403 in both orders. Two
    // 200s would mean that the single use was spent twice.
    std::multiset<long> statuses{first.status, second.status};
    EXPECT_EQ(statuses, (std::multiset<long>{200, 403})) << "round " << round << ": " << first.body << " / "
                                                         << second.body;
    std::string refused = first.status == 403 ? first.body : second.body;
    EXPECT_NE(refused.find("invite used up"), std::string::npos) << refused;
  }
  // A refused join must leave no row behind, or the count would exceed one member per round.
  auto members = Admin("members", db_);
  EXPECT_EQ(std::count(members.out.begin(), members.out.end(), '\n'), 11) << members.out;  // a heading and 10 rows
}

TEST_F(SharedDatabase, AnAnnouncementOnOneInstanceWakesTheStreamsOnTheOther) {
  struct rlimit files {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // This process holds 200 sockets at once. The soft limit is raised only when it is below 1024
  // and the hard limit leaves room: 256 under a hard limit of 512 becomes 512, under a higher one
  // at most 4096. It has to happen before StartBoth, because the instances inherit the limit.
  if (files.rlim_cur < 1024 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  StartBoth();
  constexpr int kStreams = 200;
  // The two extra uses are for the announcer and for the join that the probe stream waits for.
  std::string invite = MustInvite(db_, kStreams + 2);
  Identity announcer_id = NewIdentity();
  JoinResult announcer = Join(a_->url(), invite, announcer_id, NextClient());
  ASSERT_EQ(announcer.status, 200) << announcer.body;
  std::vector<std::string> tokens;
  for (int i = 0; i < kStreams; ++i) {
    // The members join through both instances, yet their streams are all opened on the second one
    // below.
    JoinResult m = Join(i % 2 ? a_->url() : b_->url(), invite, NewIdentity(), NextClient());
    ASSERT_EQ(m.status, 200) << m.body;
    tokens.push_back(m.answer.member_token);
  }
  // The news of those joins must not count as the announcement's: once a
  // stream on the second instance hears of one more join on the first, the
  // second instance has passed on every earlier one, before the streams
  // under test subscribe.
  Stream probe = OpenEvents(b_->port(), tokens[0]);
  ASSERT_TRUE(ReadAll({&probe}, Connected, std::chrono::seconds(10)));
  ASSERT_EQ(Join(a_->url(), invite, NewIdentity(), NextClient()).status, 200);
  ASSERT_TRUE(ReadAll({&probe}, HasData, std::chrono::seconds(20)));
  ::close(probe.fd);
  std::vector<Stream> streams;
  for (const auto& token : tokens) streams.push_back(OpenEvents(b_->port(), token));
  std::vector<Stream*> all;
  for (auto& s : streams) all.push_back(&s);
  ASSERT_TRUE(ReadAll(all, Connected, std::chrono::seconds(30)));
  // Data already present here would satisfy the wait after the announcement without any wake-up
  // having crossed between the instances.
  for (const auto& s : streams) ASSERT_FALSE(HasData(s)) << s.seen;

  api::AnnounceRequest ann;
  ann.peer_id = announcer_id.PeerID().ToString();
  ann.addrs = std::vector<std::string>{"/ip4/192.0.2.10/tcp/4001"};
  ann.is_exit = true;
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(Announce(a_->url(), announcer.answer.member_token, ann), 200);
  // A failure here does not end the test, so the time and the number of streams that did wake are
  // still reported.
  EXPECT_TRUE(ReadAll(all, HasData, std::chrono::seconds(20)));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  std::printf("%d streams on the other instance woke within %lld ms\n", kStreams, static_cast<long long>(took.count()));
  size_t woken = 0;
  for (const auto& s : streams) woken += HasData(s);
  EXPECT_EQ(woken, size_t{kStreams});
  for (auto& s : streams) ::close(s.fd);
}

TEST_F(SharedDatabase, RemoveTakesEffectOnBothInstances) {
  StartBoth();
  std::string invite = MustInvite(db_, 2);
  Identity gone_id = NewIdentity();
  JoinResult gone = Join(a_->url(), invite, gone_id, NextClient());
  JoinResult stays = Join(b_->url(), invite, NewIdentity(), NextClient());
  ASSERT_EQ(gone.status, 200);
  ASSERT_EQ(stays.status, 200);
  // Each member listens on both instances, so the removal has to reach the one it joined through
  // and the other one.
  Stream gone_a = OpenEvents(a_->port(), gone.answer.member_token);
  Stream gone_b = OpenEvents(b_->port(), gone.answer.member_token);
  Stream stays_a = OpenEvents(a_->port(), stays.answer.member_token);
  Stream stays_b = OpenEvents(b_->port(), stays.answer.member_token);
  std::vector<Stream*> all{&gone_a, &gone_b, &stays_a, &stays_b};
  ASSERT_TRUE(ReadAll(all, Connected, std::chrono::seconds(10)));

  // The command changes the database from a third process, so neither instance handles a request
  // that would tell it of the removal.
  auto r = Admin("remove", db_, {gone_id.PeerID().ToString()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The predicate asks for closed itself, so here the end of a stream is success; with HasData, a
  // stream that ended without data would be a failure.
  EXPECT_TRUE(ReadAll({&gone_a, &gone_b}, [](const Stream& s) { return s.closed; }, std::chrono::seconds(10)))
      << "the removed member's streams end on both instances";
  EXPECT_TRUE(ReadAll({&stays_a, &stays_b}, HasData, std::chrono::seconds(10)))
      << "the other members' streams fire on both instances";
  for (const auto& url : {a_->url(), b_->url()}) {
    EXPECT_EQ(Get(url, "/v1/directory", gone.answer.member_token), 401) << url;
    std::string body;
    EXPECT_EQ(Get(url, "/v1/directory", stays.answer.member_token, &body), 200) << url;
    EXPECT_EQ(body.find(gone_id.PeerID().ToString()), std::string::npos) << body;
  }
  for (Stream* s : all) ::close(s->fd);
}

// Members that joined through different instances share the relay of the
// instance that served their network first, and reach each other through it.
TEST_F(SharedDatabase, MembersOfDifferentInstancesReachEachOtherThroughTheNetworksRelay) {
  using namespace p2p;
  StartBoth();
  std::string invite = MustInvite(db_, 2);
  Identity ida = NewIdentity(), idb = NewIdentity();
  // The order matters: the first join makes the first instance record its relay for the network,
  // and the second instance must then hand out that one instead of its own.
  JoinResult ja = Join(a_->url(), invite, ida, NextClient());
  JoinResult jb = Join(b_->url(), invite, idb, NextClient());
  ASSERT_EQ(ja.status, 200);
  ASSERT_EQ(jb.status, 200);
  EXPECT_EQ(ja.answer.relay.peer_id, a_->relay()) << "the first instance to serve the network records its relay";
  EXPECT_EQ(jb.answer.relay, ja.answer.relay);
  std::string dir;
  ASSERT_EQ(Get(b_->url(), "/v1/directory", jb.answer.member_token, &dir), 200);
  EXPECT_EQ(api::ParseDirectoryResponse(dir).value().relay.peer_id, a_->relay());

  PeerInfo relay{PeerId::Decode(ja.answer.relay.peer_id).value(), {}};
  for (const auto& text : ja.answer.relay.addrs.value_or(std::vector<std::string>{})) {
    auto m = Multiaddr::Parse(text);
    // Only loopback addresses are kept, so the test does not depend on the machine's other
    // interfaces. Text that does not parse is skipped.
    if (m && m->ValueForProtocol(ma::kIp4) == "127.0.0.1") relay.addrs.push_back(*m);
  }
  ASSERT_FALSE(relay.addrs.empty());
  Runtime rt(2);
  // Each host runs under the key its member joined with, so the peer ID the relay sees is the one
  // the coordinator admitted.
  auto new_host = [&](const crypto::PrivateKey& key) {
    HostConfig cfg;
    cfg.identity = key;
    cfg.listen_addrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    return Host::Create(rt.executor(), cfg).value();
  };
  auto ha = new_host(ida.PrivKey());
  auto hb = new_host(idb.PrivKey());
  auto ca = relay::RelayClient::Enable(ha, {});
  auto cb = relay::RelayClient::Enable(hb, {});
  hb->SetStreamHandler("/echo/1.0.0", [](StreamPtr s) -> awaitable<void> {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      // A failed read stands for the end of input as well as for an error; both finish the echo
      // and close the sending side.
      auto n = co_await s->ReadSome(buf);
      if (!n) break;
      if (!co_await s->Write(ByteSpan(buf.data(), *n))) co_return;
    }
    co_await s->CloseWrite();
  });
  // b joined through the other instance; the relay admits it all the same.
  auto rsvp = RunBlocking<relay::ReservationInfo>(rt.executor(), relay::Reserve(hb, relay));
  ASSERT_TRUE(rsvp) << rsvp.error().message();
  ASSERT_FALSE(rsvp->circuit_addrs.empty());
  // The only address given for b is its circuit through the relay, not its own TCP address, so the
  // connection has to pass through the relay.
  auto conn = RunBlocking<void>(rt.executor(), ha->Connect(PeerInfo{hb->ID(), {rsvp->circuit_addrs.front()}}));
  ASSERT_TRUE(conn) << conn.error().message();
  // The host and peer ID are parameters, not captures, because a coroutine copies parameters into
  // its frame while captures stay in the lambda object.
  auto echoed = RunBlocking<std::string>(rt.executor(), [](std::shared_ptr<Host> h, PeerId peer) -> awaitable<Result<std::string>> {
    auto s = co_await h->NewStream(peer, std::string("/echo/1.0.0"));
    if (!s) co_return Fail(s.error());
    StreamPtr st = *s;
    std::string hello = "hello through the relay";
    if (!co_await st->Write(AsBytes(hello))) co_return Fail("write");
    // The echo handler reads until the input ends, and the loop below reads until the handler
    // closes its side. Without this half-close both would wait for each other.
    co_await st->CloseWrite();
    std::string got;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto n = co_await st->ReadSome(buf);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return got;
  }(ha, hb->ID()));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(*echoed, "hello through the relay");
  // The teardown runs from the top down: relay clients, then the hosts they use, then the runtime
  // whose executor drives them all.
  ca->Close();
  cb->Close();
  ha->Close();
  hb->Close();
  rt.Stop();
}

// serve ends with one line that names the database without its password.
TEST_F(SharedDatabase, ServeEndsWithOneLineWhenItCannotConnect) {
  std::string wrong = pg_->URIWithPassword(db_, "not-the-password-7f3e");
  struct Case {
    // The text in want must appear in the error, so each case fails for its own reason. The second
    // URI names a socket directory that does not exist.
    std::string name, uri, want;
  } cases[] = {
      {"wrong password", wrong, "password authentication failed"},
      {"no server", "postgresql://emberlane:not-the-password-7f3e@/db?host=" + dir_.path() + "/nothing&port=5432",
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess({BinDir() + "/emberlane-coordinator", "serve", "-listen", "127.0.0.1:0", "-db", c.uri,
                         "-relay-port", "0", "-relay-key", dir_ / "key"});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    // The user name stays in the printed URI while the password and its colon are gone.
    EXPECT_NE(r.err.find("open database postgresql://emberlane@/"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("not-the-password-7f3e"), std::string::npos) << c.name << ": " << r.err;
  }
}

// A SQLite coordinator copied into PostgreSQL: members keep their tokens,
// addresses and labels, and the relay its key.
TEST_F(SharedDatabase, MigrateKeepsEveryMembersTokenAddressAndLabel) {
  std::string file = dir_ / "coordinator.db";
  std::vector<JoinResult> joined;
  std::vector<Identity> ids;
  std::string relay_before;
  {
    // The same class serves a SQLite file when -db is a plain path. The key path is used again
    // after the copy, which is what keeps the relay's peer ID.
    Serve old(file, file + ".relay.key");
    relay_before = old.relay();
    // Five uses and four joins leave one, the figure looked for after the copy.
    std::string invite = MustInvite(file, 5);
    for (int i = 0; i < 4; ++i) {
      ids.push_back(NewIdentity());
      joined.push_back(Join(old.url(), invite, ids.back(), NextClient()));
      ASSERT_EQ(joined.back().status, 200) << joined.back().body;
    }
    api::AnnounceRequest ann;
    ann.peer_id = ids[1].PeerID().ToString();
    ann.label = "announced";
    ann.addrs = std::vector<std::string>{"/ip4/192.0.2.20/tcp/4001"};
    ASSERT_EQ(Announce(old.url(), joined[1].answer.member_token, ann), 200);
    // The old instance has to be down before the file is edited and copied, so that nothing joins
    // or announces in between.
    ASSERT_EQ(old.Stop(), 0);
  }
  ASSERT_EQ(Admin("label", file, {ids[0].PeerID().ToString(), "Ana's laptop"}).exit_code, 0);
  ASSERT_EQ(Admin("remove", file, {ids[3].PeerID().ToString()}).exit_code, 0);

  auto r = RunProcess({BinDir() + "/emberlane-coordinator", "migrate", "-from", file, "-to", db_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Four members joined and one was removed, which leaves three to copy.
  EXPECT_NE(r.out.find("copied 1 networks, 3 members and 1 invites"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(pg_->password()), std::string::npos) << r.out;
  // A second run must refuse a database that already has content rather than merge into it or
  // overwrite it.
  auto again = RunProcess({BinDir() + "/emberlane-coordinator", "migrate", "-from", file, "-to", db_});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("already holds"), std::string::npos) << again.err;

  a_ = std::make_unique<Serve>(db_, file + ".relay.key");
  EXPECT_EQ(a_->relay(), relay_before);
  for (int i = 0; i < 3; ++i) {
    std::string body;
    ASSERT_EQ(Get(a_->url(), "/v1/directory", joined[i].answer.member_token, &body), 200) << i;
    auto dir = api::ParseDirectoryResponse(body).value();
    // Fatal, because the next line indexes the list. The index also relies on the directory
    // listing members in the order they joined.
    ASSERT_EQ(dir.members->size(), 3u);
    const api::MemberInfo& m = (*dir.members)[i];
    EXPECT_EQ(m.peer_id, ids[i].PeerID().ToString());
    EXPECT_EQ(m.virtual_ip, joined[i].answer.virtual_ip);
    EXPECT_EQ(dir.relay.peer_id, relay_before);
    if (i == 0) EXPECT_EQ(m.label, "Ana's laptop");
    if (i == 1) {
      EXPECT_EQ(m.label, "announced");
      EXPECT_EQ(m.addrs, (std::vector<std::string>{"/ip4/192.0.2.20/tcp/4001"}));
    }
  }
  EXPECT_EQ(Get(a_->url(), "/v1/directory", joined[3].answer.member_token), 401) << "removed before the copy";
  // The invite kept its last use, and a newcomer takes neither a member's
  // address nor the retired one.
  auto invites = Admin("invites", db_);
  ASSERT_EQ(invites.exit_code, 0) << invites.err;
  EXPECT_NE(invites.out.find("default  1 "), std::string::npos) << invites.out;
  std::string more = MustInvite(db_, 1);
  JoinResult newcomer = Join(a_->url(), more, NewIdentity(), NextClient());
  ASSERT_EQ(newcomer.status, 200) << newcomer.body;
  // The four earlier joins used up four addresses, the removed member's among them, so the fifth
  // join gets the address ending in 5. Reusing the gap would give a newcomer an address that
  // others may still link to the removed member.
  EXPECT_EQ(newcomer.answer.virtual_ip, "100.64.0.5");
  auto members = Admin("members", db_);
  EXPECT_NE(members.out.find("Ana's laptop"), std::string::npos) << members.out;
}

}  // namespace
}  // namespace emberlane
