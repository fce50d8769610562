// The coordinator's HTTP API over loopback, spoken to by the node's own
// coordinator client where it can be, and by raw requests for the errors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/json.h"
#include "client/coord/http.h"
#include "client/coord/identity.h"
#include "client/coord/coordinator.h"
#include "client/coord/state.h"
#include "common/context.h"
#include "common/encoding.h"
#include "common/runtime.h"
#include "coordinator/netaddr.h"
#include "coordinator/server.h"
#include "coordinator/sqlite_store.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::coordinator {
namespace {

using client::HttpClient;
using client::HttpRequest;
using client::Identity;
using testing::TempDir;

// The start of the fake clock, in seconds. The fixture's server reads its time from now_, which
// begins here, so expected times are written as kStart plus an offset and hold exactly.
constexpr int64_t kStart = 1'700'000'000;

// Passed to Server::Start as the function that supplies the relay. Tests compare the join answer
// and the directory with a second call, so it must return the same value every time.
api::AddrInfo TestRelay() {
  return api::AddrInfo{"12D3KooWRelay", std::vector<std::string>{"/ip4/192.0.2.1/tcp/4001/p2p/12D3KooWRelay"}};
}

// The peer ID is derived from the new key's own public half, so the two match. A test that needs a
// mismatch takes the ID of one identity and the key of another.
Identity NewIdentity() {
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  auto id = p2p::PeerId::FromPublicKey(key.GetPublic()).value();
  return Identity(key, id);
}

// The leading newline in the pattern makes only lines that begin with "data: " count. One at the
// very start of text would be missed, but the stream texts begin with the HTTP headers:
// "...\r\n\r\ndata: 1\n\ndata: 2\n\n" gives 2.
size_t CountData(const std::string& text) {
  size_t n = 0;
  for (size_t p = text.find("\ndata: "); p != std::string::npos; p = text.find("\ndata: ", p + 1)) ++n;
  return n;
}

// Reads from a socket into text until done(text) or the time is up.
template <class Pred>
bool ReadWhile(int fd, std::string& text, Pred done, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a peer that keeps trickling bytes, such as keep-alives, cannot
  // extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the first poll. Text gathered by an earlier call can satisfy it
  // without touching the socket.
  while (!done(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the time left is worked out anew
    // and decides whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The end of the stream and a read error return false just as the timeout does. What arrived
    // before that stays in text for the caller to inspect.
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Searches the whole of text, including what earlier calls read. A read may also take in bytes
// beyond the match, and these stay in text, so callers must keep passing the same string for one
// socket.
bool ReadUntil(int fd, std::string& text, std::string_view what, std::chrono::milliseconds timeout) {
  return ReadWhile(fd, text, [&](const std::string& t) { return t.find(what) != std::string::npos; }, timeout);
}

// Reads until the stream has carried n "data:" lines in all.
bool ReadData(int fd, std::string& text, size_t n) {
  // n is the running total for the stream, not the number of new lines: after ReadData(fd, seen,
  // 1), the next event is awaited with 2.
  return ReadWhile(fd, text, [&](const std::string& t) { return CountData(t) >= n; }, std::chrono::seconds(5));
}

// Runs a real server on a loopback port over a SQLite file in a temporary directory. SetUp starts
// it with Options(); a test that needs other options calls Stop and then Start itself. Invites are
// written straight to the store, and the rest goes through HTTP.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Options()); }
  // Joins are not what these tests limit.
  static ServerOptions Options() {
    ServerOptions o;
    o.join_limit = RateLimit{1000, std::chrono::milliseconds(1)};
    return o;
  }
  void TearDown() override { Stop(); }

  void Start(ServerOptions opts) {
    // The file lives in dir_, which outlasts Stop, so a server started again in the same test
    // finds the members and invites of the one before.
    auto st = OpenSqliteStore(dir_ / "coordinator.db");
    ASSERT_TRUE(st) << st.error().message();
    store_ = std::make_shared<StoreThread>(std::move(*st));
    // Port 0 lets the system choose a free port, so tests can run side by side. The choice differs
    // from start to start, which is why url_ is rebuilt below from the endpoint.
    opts.listen = "127.0.0.1:0";
    // The clock is read at the moment of the call, so a test moves the server's time by assigning
    // now_, with no restart.
    opts.clock = [this] { return now_.load(); };
    auto s = Server::Start(rt_.executor(), std::move(opts), store_, TestRelay);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    url_ = "http://127.0.0.1:" + std::to_string(server_->endpoint().port());
  }
  void Stop() {
    // The null check lets TearDown run after a test has called Stop itself or after Start failed.
    // The server is closed and dropped before the store it was given.
    if (server_) server_->Close();
    server_.reset();
    store_.reset();
  }

  // Hands back the plain token, while the store is given only its hash. An expires_at of 0 is used
  // for invites that do not run out. The creation time is kStart even when the test has moved
  // now_.
  std::string Invite(int64_t uses, std::string network = "home", int64_t expires_at = 0) {
    std::string token = NewToken().value();
    Digest d = HashToken(token);
    // The store is reached only through its StoreThread. The lambda copies what it needs, and
    // RunBlocking waits for the result, so the invite exists before the token is returned.
    auto r = RunBlocking(rt_.executor(), store_->Run([=](Store& s) {
      return s.CreateInvite(d, InviteTerms{network, uses, expires_at}, kStart);
    }));
    EXPECT_TRUE(r);
    return token;
  }

  // For joins that must succeed: a refusal is recorded as a test failure and an empty State comes
  // back. Tests that expect a refusal call client::Enroll directly and look at its error.
  client::State Enroll(const std::string& invite, const Identity& id) {
    auto st = client::Enroll(url_, invite, id, {});
    EXPECT_TRUE(st) << st.error().message();
    return st.value_or(client::State{});
  }

  // Only a request that gets no response counts as a failure here. A 4xx answer is an ordinary
  // return value, which is what the error tests check.
  client::HttpResponse Do(std::string method, std::string path, std::string body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = url_ + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto r = HttpClient::Default().Do(req);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(client::HttpResponse{});
  }

  // A raw event stream connection; returns the socket after the headers.
  int OpenEvents(const std::string& token, std::string& seen) {
    // The caller owns the returned socket and must close it. The read that finds the end of the
    // headers may already have taken in the first events, so seen has to be carried on into later
    // reads.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET /v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_TRUE(ReadUntil(fd, seen, "\r\n\r\n", std::chrono::seconds(5)));
    return fd;
  }

  // Members are destroyed in reverse order, so the server and the store go before the clock, the
  // runtime and the directory they use.
  TempDir dir_;
  Runtime rt_{2};
  // Atomic because the test assigns it while the server's clock function may read it from another
  // thread.
  std::atomic<int64_t> now_{kStart};
  std::shared_ptr<StoreThread> store_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

TEST_F(ServerTest, JoinDirectoryAndAnnounceWithTheNodeClient) {
  std::string invite = Invite(2);
  Identity a = NewIdentity(), b = NewIdentity();
  client::State sa = Enroll(invite, a);
  client::State sb = Enroll(invite, b);
  EXPECT_EQ(sa.network_id, "home");
  EXPECT_EQ(sa.relay, TestRelay());
  EXPECT_NE(sa.virtual_ip, sb.virtual_ip);
  for (const auto* ip : {&sa.virtual_ip, &sb.virtual_ip}) {
    auto v = ParseIPv4(*ip);
    ASSERT_TRUE(v) << *ip;
    EXPECT_EQ(*v >> 22, kVirtualBase >> 22) << *ip << " is outside 100.64.0.0/10";
  }
  EXPECT_EQ(sa.member_token.size(), 43u);
  EXPECT_NE(sa.member_token, sb.member_token);

  // The clock moves between the joins and the announcement, so a last_seen of kStart + 42 can only
  // come from the announcement.
  now_ = kStart + 42;
  ASSERT_TRUE(client::HttpCoordinator(sb).Announce(
      {.addrs = {"/ip4/192.0.2.9/tcp/4001"},
       .exit = true,
       .relay = false,
       .label = "",
       .subnets = {"10.9.0.0/16", " 192.168.7.0/24"}}));

  // The exact bytes: join order, the relay, and the announcement with the
  // server's time and the subnet texts trimmed.
  auto raw = Do("GET", "/v1/directory", "", {{"Authorization", "Bearer " + sa.member_token}});
  EXPECT_EQ(raw.status, 200);
  // The first member has never announced: its addrs is null, and subnets and last_seen are left
  // out altogether. The second shows these fields filled in. Comparing the text also pins the
  // order of the fields, which parsing would hide.
  EXPECT_EQ(raw.body, "{\"relay\":" + api::ToJSON(TestRelay()) + ",\"members\":[" +
                          "{\"peer_id\":\"" + a.PeerID().ToString() + "\",\"virtual_ip\":\"" + sa.virtual_ip +
                          "\",\"addrs\":null,\"is_exit\":false,\"is_relay\":false,\"label\":\"\"}," +
                          "{\"peer_id\":\"" + b.PeerID().ToString() + "\",\"virtual_ip\":\"" + sb.virtual_ip +
                          "\",\"addrs\":[\"/ip4/192.0.2.9/tcp/4001\"],\"is_exit\":true,\"is_relay\":false," +
                          "\"label\":\"\",\"subnets\":[\"10.9.0.0/16\",\"192.168.7.0/24\"],\"last_seen\":" +
                          std::to_string(kStart + 42) + "}]}");
  auto ids = client::HttpCoordinator(sa).MemberPeerIds();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<p2p::PeerId>{a.PeerID(), b.PeerID()}));
}

TEST_F(ServerTest, RejoinKeepsTheAddressAndReplacesTheToken) {
  // Three uses are counted out exactly: the first join takes one, the other peer the second, the
  // rejoin none and the next newcomer the third, so the join after that is refused.
  std::string invite = Invite(3);
  Identity a = NewIdentity();
  client::State first = Enroll(invite, a);
  Enroll(invite, NewIdentity());
  client::State second = Enroll(invite, a);
  EXPECT_EQ(second.virtual_ip, first.virtual_ip);
  EXPECT_NE(second.member_token, first.member_token);
  auto old = client::HttpCoordinator(first).Directory();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "directory failed: HTTP 401");
  auto now = client::HttpCoordinator(second).Directory();
  ASSERT_TRUE(now);
  // Two members after three joins: the rejoin updated the existing record and did not add another.
  EXPECT_EQ(now->members->size(), 2u);
  // The rejoin took no use of the invite: one is left.
  Enroll(invite, NewIdentity());
  auto fourth = client::Enroll(url_, invite, NewIdentity(), {});
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message(), "join failed: HTTP 403");
}

// A join that names a member's peer ID and public key (both in the
// directory) replaces that member's record only with a proof of the key made
// for this coordinator and this invite.
TEST_F(ServerTest, TakingOverAMemberNeedsAProofOfItsKey) {
  std::string invite = Invite(10);
  // This is a valid invite in its own right, so a proof made for it fails because it does not fit
  // the invite in the request, not because the invite is unknown.
  std::string other_invite = Invite(10);
  Identity victim = NewIdentity();
  client::State real = Enroll(invite, victim);
  // A label gives the record something that a replacement could lose. The loop below checks that
  // it survives each refused join.
  ASSERT_TRUE(RunBlocking(rt_.executor(), store_->Run([p = victim.PeerID().ToString(), t = kStart](Store& st) {
    return st.SetLabel(MemberRef{p, ""}, "Ana's laptop", t);
  })));

  // The signature covers a message built from both the coordinator's URL and the invite, so
  // changing either one makes it a proof for something else.
  auto sign = [](const Identity& key, const std::string& url, const std::string& inv) {
    std::string m = api::JoinProofMessage(url, inv);
    return Base64Encode(key.PrivKey().Sign(AsBytes(m)).value());
  };
  // The peer ID and public key really belong together and the invite is good, which leaves the
  // proof as the only possible reason for a refusal.
  auto body = [&](std::string proof) {
    api::JoinRequest jr{invite, victim.PeerID().ToString(), victim.PubKeyBase64().value(), std::nullopt, ""};
    jr.proof = std::move(proof);
    return api::ToJSON(jr);
  };
  // Text that cannot be decoded is a malformed request, 400. A proof that decodes but does not
  // verify is 403. The URL is compared as exact text, so even one added slash spoils the
  // signature.
  struct Case {
    const char* name;
    std::string proof;
    long status;
  } cases[] = {
      {"no proof", "", 403},
      {"random bytes", Base64Encode(Bytes(64, 0x5a)), 403},
      {"not base64", "%%%%", 400},
      {"signed by another key", sign(NewIdentity(), url_, invite), 403},
      {"made for another invite", sign(victim, url_, other_invite), 403},
      {"made for another coordinator", sign(victim, "http://coord.example.net", invite), 403},
      {"made for this URL with a slash", sign(victim, url_ + "/", invite), 403},
  };
  for (const auto& c : cases) {
    auto r = Do("POST", "/v1/join", body(c.proof), {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Checking the status is not enough: a refusal must not hand out a token, and the member's
    // token, address and label must be just as before.
    EXPECT_EQ(r.body.find("member_token"), std::string::npos) << c.name;
    auto dir = client::HttpCoordinator(real).Directory();
    ASSERT_TRUE(dir) << c.name << ": the member's token stopped working: " << dir.error().message();
    ASSERT_EQ(dir->members->size(), 1u);
    EXPECT_EQ((*dir->members)[0].virtual_ip, real.virtual_ip) << c.name;
    EXPECT_EQ((*dir->members)[0].label, "Ana's laptop") << c.name;
  }
  auto refused = Do("POST", "/v1/join", body(""), {});
  EXPECT_EQ(refused.body, api::json::ObjectWriter().String("error", kNotProven).Finish());

  // A proof that holds is checked for a new peer too, and a plain join of a
  // new peer stays admitted.
  Identity newcomer = NewIdentity();
  // This peer is not a member yet, so there is no record to protect. A wrong proof is refused all
  // the same, while the identical request with the proof cleared is admitted.
  api::JoinRequest forged{invite, newcomer.PeerID().ToString(), newcomer.PubKeyBase64().value(), std::nullopt, ""};
  forged.proof = sign(newcomer, url_, other_invite);
  EXPECT_EQ(Do("POST", "/v1/join", api::ToJSON(forged), {}).status, 403);
  forged.proof.clear();
  auto plain = Do("POST", "/v1/join", api::ToJSON(forged), {});
  EXPECT_EQ(plain.status, 200) << plain.body;
}

TEST_F(ServerTest, RequestErrors) {
  std::string member = Enroll(Invite(1), NewIdentity()).member_token;
  Identity x = NewIdentity(), y = NewIdentity();
  // A single use, so the join at the end of the test succeeds only if none of the refused ones in
  // the table consumed it.
  std::string invite = Invite(1);
  // The peer ID and the public key come from separate arguments so that a body can pair the ID of
  // one identity with the key of another.
  auto join_body = [&](const Identity& peer, const Identity& key, std::string inv) {
    api::JoinRequest jr{std::move(inv), peer.PeerID().ToString(), key.PubKeyBase64().value(), std::nullopt, ""};
    return api::ToJSON(jr);
  };
  using H = std::vector<std::pair<std::string, std::string>>;
  H auth{{"Authorization", "Bearer " + member}};
  // The row with oversized headers carries no token and still expects 431, not 401, so the size is
  // judged before the authorization.
  struct Case {
    const char* name;
    std::string method, path, body;
    H headers;
    long status;
    std::string error;  // the "error" text, when checked
  } cases[] = {
      {"join with GET", "GET", "/v1/join", "", {}, 405, "method not allowed"},
      {"directory with POST", "POST", "/v1/directory", "{}", auth, 405, ""},
      {"announce with GET", "GET", "/v1/announce", "", auth, 405, ""},
      {"events with POST", "POST", "/v1/events", "", auth, 405, ""},
      {"unknown path", "GET", "/v1/nothing", "", auth, 404, "not found"},
      {"no token", "GET", "/v1/directory", "", {}, 401, "unauthorized"},
      {"wrong token", "GET", "/v1/directory", "", {{"Authorization", "Bearer " + member + "x"}}, 401, ""},
      {"other scheme", "GET", "/v1/directory", "", {{"Authorization", "Basic " + member}}, 401, ""},
      {"empty bearer", "GET", "/v1/directory", "", {{"Authorization", "Bearer "}}, 401, ""},
      {"announce without token", "POST", "/v1/announce", "{}", {}, 401, ""},
      {"events without token", "GET", "/v1/events", "", {}, 401, ""},
      {"announce malformed JSON", "POST", "/v1/announce", "{\"addrs\":[", auth, 400, ""},
      {"announce wrong type", "POST", "/v1/announce", "{\"is_exit\":\"yes\"}", auth, 400, ""},
      {"announce IPv6 subnet", "POST", "/v1/announce", "{\"subnets\":[\"fd00::/8\"]}", auth, 400,
       "invalid subnet \"fd00::/8\": not an IPv4 prefix"},
      {"announce prefix too long", "POST", "/v1/announce", "{\"subnets\":[\"10.0.0.0/33\"]}", auth, 400, ""},
      {"announce empty subnet", "POST", "/v1/announce", "{\"subnets\":[\"\"]}", auth, 400, ""},
      {"announce empty address", "POST", "/v1/announce", "{\"addrs\":[\"\"]}", auth, 400, ""},
      {"join malformed JSON", "POST", "/v1/join", "not json", {}, 400, ""},
      {"join without invite", "POST", "/v1/join", join_body(x, x, ""), {}, 400, "missing invite_token"},
      {"join unknown invite", "POST", "/v1/join", join_body(x, x, "nope"), {}, 403, "unknown invite"},
      {"join peer_id of another key", "POST", "/v1/join", join_body(x, y, invite), {}, 400,
       "peer_id does not match pubkey"},
      {"join bad peer_id", "POST", "/v1/join",
       "{\"invite_token\":\"" + invite + "\",\"peer_id\":\"xyz\",\"pubkey\":\"" + x.PubKeyBase64().value() + "\"}",
       {}, 400, "invalid peer_id"},
      {"join pubkey not base64", "POST", "/v1/join",
       "{\"invite_token\":\"" + invite + "\",\"peer_id\":\"" + x.PeerID().ToString() + "\",\"pubkey\":\"@@@@\"}", {},
       400, ""},
      {"body too large", "POST", "/v1/announce", "{\"label\":\"" + std::string(70 * 1024, 'a') + "\"}", auth, 413,
       "request body too large"},
      {"headers too large", "GET", "/v1/directory", "", {{"X-Big", std::string(9000, 'b')}}, 431, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      // The whole body is compared, so an error answer may hold nothing besides the "error" field.
      // Rows with an empty text check the status alone.
      EXPECT_EQ(r.body, api::json::ObjectWriter().String("error", c.error).Finish()) << c.name;
    }
  }
  // None of the refused joins took a use of the invite.
  auto st = client::Enroll(url_, invite, x, {});
  EXPECT_TRUE(st) << st.error().message();
}

TEST_F(ServerTest, UsedAndExpiredInvitesAreRefused) {
  std::string single = Invite(1);
  std::string expiring = Invite(5, "home", kStart + 60);
  Enroll(single, NewIdentity());
  // The clock stands exactly at the expiry time, not past it: an invite that expires at kStart +
  // 60 is already refused in that second. The other invite never expires but its one use is gone.
  now_ = kStart + 60;
  for (const auto& inv : {single, expiring}) {
    auto st = client::Enroll(url_, inv, NewIdentity(), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "join failed: HTTP 403");
  }
}

TEST(ServerLimits, JoinsAreRateLimitedPerClientAddress) {
  // The requests hold an empty object, so one that passes the limiter is answered 400 and one that
  // is stopped gets 429. Rejected joins therefore use up the allowance too.
  struct Case {
    const char* name;
    bool behind_proxy;
    bool distinct_forwarded;
    std::vector<long> statuses;
  } cases[] = {
      {"direct clients", false, true, {400, 400, 429}},
      {"behind a proxy, one client", true, false, {400, 400, 429}},
      {"behind a proxy, several clients", true, true, {400, 400, 400}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Runtime rt(1);
    auto st = std::make_shared<StoreThread>(OpenSqliteStore(dir / "c.db").value());
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.behind_proxy = c.behind_proxy;
    // Two requests go through and the third is over the limit. The hour is far longer than the
    // test, so no allowance comes back while it runs.
    opts.join_limit = RateLimit{2, std::chrono::hours(1)};
    auto server = Server::Start(rt.executor(), opts, st, nullptr).value();
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      HttpRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(server->endpoint().port()) + "/v1/join";
      req.body = "{}";
      std::string fwd = c.distinct_forwarded ? "198.51.100." + std::to_string(i + 1) : "198.51.100.1";
      req.headers.emplace_back("X-Forwarded-For", "203.0.113.9, " + fwd);
      auto r = HttpClient::Default().Do(req);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.statuses[i]) << c.name << " request " << i;
    }
    server->Close();
  }
}

TEST_F(ServerTest, EventStreamsWakeOnDirectoryChangesOnly) {
  // Two uses go to the members below and the third to the newcomer at the end. The stream is
  // opened after the first two joins, so its count starts at zero.
  std::string invite = Invite(3);
  client::State watcher = Enroll(invite, NewIdentity());
  client::State other = Enroll(invite, NewIdentity());
  client::State elsewhere = Enroll(Invite(1, "other-network"), NewIdentity());

  std::string seen;
  int fd = OpenEvents(watcher.member_token, seen);
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos) << seen;
  // Takes the last data line without its newlines, skipping any keep-alive comments around it. It
  // returns an empty string when no event has come yet.
  auto last_line = [&] {
    size_t p = seen.rfind("\ndata: ");
    return p == std::string::npos ? std::string() : seen.substr(p + 1, seen.find('\n', p + 1) - p - 1);
  };

  // The first announcement of a member is a change.
  ASSERT_TRUE(client::HttpCoordinator(other).Announce(
      {.addrs = {"/ip4/192.0.2.1/tcp/1"}, .exit = false, .relay = false, .label = "", .subnets = {}}));
  ASSERT_TRUE(ReadData(fd, seen, 1)) << seen;
  EXPECT_EQ(last_line(), "data: {\"changed\":" + std::to_string(kStart) + "}");

  // A heartbeat of a live member with nothing new, and a change in another
  // network, are not; a new address is.
  now_ = kStart + 30;
  ASSERT_TRUE(client::HttpCoordinator(other).Announce(
      {.addrs = {"/ip4/192.0.2.1/tcp/1"}, .exit = false, .relay = false, .label = "", .subnets = {}}));
  ASSERT_TRUE(client::HttpCoordinator(elsewhere).Announce(
      {.addrs = {"/ip4/192.0.2.2/tcp/1"}, .exit = true, .relay = false, .label = "", .subnets = {}}));
  now_ = kStart + 31;
  ASSERT_TRUE(client::HttpCoordinator(other).Announce(
      {.addrs = {"/ip4/192.0.2.1/tcp/2"}, .exit = false, .relay = false, .label = "", .subnets = {}}));
  ASSERT_TRUE(ReadData(fd, seen, 2)) << seen;
  EXPECT_EQ(last_line(), "data: {\"changed\":" + std::to_string(kStart + 31) + "}") << seen;

  // A member silent for longer than the live window coming back is a change.
  now_ = kStart + 31 + kLiveWindowSeconds + 1;
  ASSERT_TRUE(client::HttpCoordinator(other).Announce(
      {.addrs = {"/ip4/192.0.2.1/tcp/2"}, .exit = false, .relay = false, .label = "", .subnets = {}}));
  ASSERT_TRUE(ReadData(fd, seen, 3)) << seen;

  // So is a new member.
  now_ = now_ + 1;
  Enroll(invite, NewIdentity());
  ASSERT_TRUE(ReadData(fd, seen, 4)) << seen;
  EXPECT_EQ(last_line(), "data: {\"changed\":" + std::to_string(now_.load()) + "}");
  EXPECT_EQ(CountData(seen), 4u) << seen;
  ::close(fd);
}

TEST_F(ServerTest, EventStreamSendsKeepAlivesAndFeedsTheNodeClient) {
  // The server from SetUp has to go first, since the keep-alive interval is passed in at the
  // start. A short one lets several beats pass without slowing the test.
  Stop();
  ServerOptions opts = Options();
  opts.keepalive = std::chrono::milliseconds(100);
  Start(opts);
  std::string invite = Invite(2);
  client::State watcher = Enroll(invite, NewIdentity());
  client::State other = Enroll(invite, NewIdentity());

  std::string seen;
  int fd = OpenEvents(watcher.member_token, seen);
  EXPECT_TRUE(ReadUntil(fd, seen, ": keep-alive\n\n", std::chrono::seconds(5))) << seen;
  ::close(fd);
  // The closed stream must be forgotten before the subscription starts. Otherwise it could be
  // counted in its place when the test waits for one registered stream.
  testing::WaitUntil([&] { return !(server_->events().size() != 0); }, std::chrono::seconds(5));

  // The node's own subscription calls back once per change, and not for
  // the keep-alive comments in between.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0};
  // The init-capture gives the thread its own copy of ctx, a structured binding that a C++17
  // lambda cannot capture by default. The counter is atomic because the callback runs on this
  // thread while the test reads it.
  std::thread sub([&, ctx = ctx] { client::HttpCoordinator(watcher).SubscribeEvents(ctx, [&] { ++calls; }); });
  // Wait until the stream is registered before announcing.
  testing::WaitUntil([&] { return !(server_->events().size() == 0); }, std::chrono::seconds(5));
  ASSERT_EQ(server_->events().size(), 1u);
  ASSERT_TRUE(client::HttpCoordinator(other).Announce(
      {.addrs = {}, .exit = true, .relay = false, .label = "", .subnets = {}}));
  testing::WaitUntil([&] { return !(calls == 0); }, std::chrono::seconds(5));
  // Several keep-alives go by: a stream opened now sees three of them, and
  // the subscription its share of the same beats.
  std::string beats;
  int beat_fd = OpenEvents(watcher.member_token, beats);
  EXPECT_TRUE(ReadUntil(beat_fd, beats, ": keep-alive\n\n: keep-alive\n\n: keep-alive\n\n", std::chrono::seconds(5)))
      << beats;
  ::close(beat_fd);
  EXPECT_EQ(calls.load(), 1);
  // Cancelling comes first because join waits for SubscribeEvents to return, and the subscription
  // would otherwise go on listening.
  cancel();
  sub.join();
}

TEST_F(ServerTest, ClosingTheServerEndsEventStreams) {
  client::State watcher = Enroll(Invite(1), NewIdentity());
  std::string seen;
  int fd = OpenEvents(watcher.member_token, seen);
  testing::WaitUntil([&] { return !(server_->events().size() == 0); }, std::chrono::seconds(5));
  ASSERT_EQ(server_->events().size(), 1u);
  server_->Close();
  // The count is checked with no wait: by the time Close returns, the streams must already be
  // gone.
  EXPECT_EQ(server_->events().size(), 0u);
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  // Polling first bounds the wait to 5 seconds, so a stream that is left open fails the test and
  // does not block it in read.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ssize_t n;
  // Drains what was still on its way. The loop ends with 0 for an orderly end of the stream or -1
  // for an error such as a reset, and only 0 is accepted.
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the stream ends with the server";
  ::close(fd);

  // A client that goes away is forgotten as well.
  Stop();
  // The Stop above closes a server that this test has already closed, so Server::Close has to
  // tolerate a second call.
  Start(Options());
  watcher = Enroll(Invite(1), NewIdentity());
  // Without this, OpenEvents would find the end of the old headers in seen and return before the
  // new connection had answered.
  seen.clear();
  fd = OpenEvents(watcher.member_token, seen);
  testing::WaitUntil([&] { return !(server_->events().size() == 0); }, std::chrono::seconds(5));
  ::close(fd);
  testing::WaitUntil([&] { return !(server_->events().size() != 0); }, std::chrono::seconds(5));
  EXPECT_EQ(server_->events().size(), 0u);
}

// The operator's commands write to the database from another process; the
// server passes their changes on as if it had made them itself.
TEST_F(ServerTest, ChangesWrittenByAnotherProcessReachTheServer) {
  Stop();
  std::mutex mu;
  std::vector<std::string> departed;
  ServerOptions opts = Options();
  opts.on_departed = [&](const std::string& peer) {
    std::lock_guard<std::mutex> lock(mu);
    departed.push_back(peer);
  };
  Start(opts);
  // Returns a copy made under the lock, so the test can compare it while the server's callback may
  // still be adding to the list.
  auto departures = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return departed;
  };
  std::string invite = Invite(2);
  Identity watcher_id = NewIdentity(), leaver_id = NewIdentity();
  std::string leaver_peer = leaver_id.PeerID().ToString();
  client::State watcher = Enroll(invite, watcher_id);
  client::State leaver = Enroll(invite, leaver_id);
  // The same peer joins a second network, with a token of its own. Its removal from "home"
  // therefore does not yet make it a member of nothing.
  client::State leaver_elsewhere = Enroll(Invite(1, "other"), leaver_id);
  std::string seen, leaver_seen;
  int fd = OpenEvents(watcher.member_token, seen);
  int leaver_fd = OpenEvents(leaver.member_token, leaver_seen);
  testing::WaitUntil([&] { return !(server_->events().size() < 2); }, std::chrono::seconds(5));
  ASSERT_EQ(server_->events().size(), 2u);
  // A second store opened on the same file plays the part of the operator's process. Its writes
  // bypass store_, so the server has to notice them in the database.
  auto admin = OpenSqliteStore(dir_ / "coordinator.db");
  ASSERT_TRUE(admin);

  // A label wakes the network's streams and stays whatever the member
  // announces: its heartbeats with their own (empty) label are no change.
  ASSERT_TRUE((*admin)->SetLabel({watcher_id.PeerID().ToString(), ""}, "den", kStart));
  ASSERT_TRUE(ReadData(fd, seen, 1)) << seen;
  // The first announcement of this member is a change, hence event 2. The same one repeated at
  // kStart + 30 is only a heartbeat, and the count of 3 after the removal shows that it added
  // nothing.
  ASSERT_TRUE(client::HttpCoordinator(watcher).Announce(
      {.addrs = {"/ip4/192.0.2.1/tcp/1"}, .exit = false, .relay = false, .label = "", .subnets = {}}));
  ASSERT_TRUE(ReadData(fd, seen, 2)) << seen;
  now_ = kStart + 30;
  ASSERT_TRUE(client::HttpCoordinator(watcher).Announce(
      {.addrs = {"/ip4/192.0.2.1/tcp/1"}, .exit = false, .relay = false, .label = "", .subnets = {}}));
  auto dir = client::HttpCoordinator(watcher).Directory();
  ASSERT_TRUE(dir);
  // The watcher joined first, so it is at index 0. Its label is still the operator's although it
  // has announced an empty one twice.
  EXPECT_EQ(dir->members.value().at(0).label, "den");

  // A removal wakes them too, ends the removed member's own stream and
  // makes its token worthless at once.
  ASSERT_TRUE((*admin)->RemoveMember({leaver_peer, "home"}, kStart + 40));
  ASSERT_TRUE(ReadData(fd, seen, 3)) << seen;
  EXPECT_EQ(CountData(seen), 3u) << seen;
  // The event carries the time given to RemoveMember, kStart + 40, and not the server's own clock,
  // which still stands at kStart + 30.
  EXPECT_EQ(seen.substr(seen.rfind("data: ")), "data: {\"changed\":" + std::to_string(kStart + 40) + "}\n\n");
  // The condition is never true, so this gathers whatever the stream still sends until the server
  // ends it. The count below then covers everything the removed member was told.
  EXPECT_FALSE(ReadWhile(leaver_fd, leaver_seen, [](const std::string&) { return false; }, std::chrono::seconds(5)))
      << "the stream ends";
  EXPECT_EQ(CountData(leaver_seen), 2u) << "the label and the announcement, nothing after: " << leaver_seen;
  auto refused = client::HttpCoordinator(leaver).Directory();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "directory failed: HTTP 401");
  dir = client::HttpCoordinator(watcher).Directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->members.value().size(), 1u);

  // The relay lets the peer go once it is a member of no network at all.
  EXPECT_TRUE(departures().empty());
  // The removal was limited to "home", so the token from the other network goes on working.
  EXPECT_TRUE(client::HttpCoordinator(leaver_elsewhere).Directory());
  ASSERT_TRUE((*admin)->RemoveMember({leaver_peer, ""}, kStart + 50));
  testing::WaitUntil([&] { return !(departures().empty()); }, std::chrono::seconds(5));
  // One entry for two removals: leaving "home" reported nothing, and leaving the last network
  // reported the peer once.
  EXPECT_EQ(departures(), std::vector<std::string>{leaver_peer});
  ::close(fd);
  ::close(leaver_fd);
}

}  // namespace
}  // namespace emberlane::coordinator
