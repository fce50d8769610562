// The control API over real HTTP on loopback, against a fake engine:
// routing (HEAD, 404, 405 with Allow, 301 to the clean path), the Origin
// and token checks, request bodies, every route's reply byte for byte, the
// size caps, and engine calls that block only their own request.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "common/runtime.h"
#include "control/handler.h"
#include "control/server.h"
#include "support/http_client.h"

namespace emberlane::control {
namespace {

// Given to the Handler as the expected token. OriginAndTokenChecks spells out a near miss by hand
// that differs in the last digit alone, so a change here needs the same change there.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kPage = "<!doctype html><title>Emberlane</title>\n";
// What FakeEngine puts into current_exit when the exit asked for is "auto"; the slow connect test
// looks for it in the reply.
constexpr const char* kExitA = "12D3KooWExitAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Records every call and answers what the test set up. Connect and
// ConnectVia change the status the way the engine does, so that replies
// can show the status after the call.
class FakeEngine : public Engine {
 public:
  // The call is recorded before the wait, so it shows in TakeCalls even while held. The wait must
  // come before the lock below, because WaitWhileHeld takes mu itself and a std::mutex cannot be
  // locked twice by one thread.
  Result<void> Connect(const std::string& exit) override {
    Record("Connect(" + exit + ")");
    WaitWhileHeld();
    std::lock_guard<std::mutex> l(mu);
    // Checked before the status is touched, so a failed call leaves it as it was. The other
    // operations that can fail keep the same order.
    if (fail_) return Fail(*fail_);
    status.connected = true;
    status.current_exit = exit == "auto" ? kExitA : exit;
    status.hops = 1;
    status.route = "direct";
    return {};
  }
  // Unlike Connect this does not wait while held and does not resolve "auto": the text given as
  // exit goes into current_exit unchanged. With 3 hops the route becomes "multi-hop (3 hops)".
  Result<void> ConnectVia(const std::string& exit, int64_t hops) override {
    Record("ConnectVia(" + exit + "," + std::to_string(hops) + ")");
    std::lock_guard<std::mutex> l(mu);
    if (fail_) return Fail(*fail_);
    status.connected = true;
    status.current_exit = exit;
    status.hops = hops;
    status.route = "multi-hop (" + std::to_string(hops) + " hops)";
    return {};
  }
  // Besides connected, the exit, hops and route are reset, because the expected replies leave
  // those keys out when they are empty or zero.
  Result<void> Disconnect() override {
    Record("Disconnect()");
    std::lock_guard<std::mutex> l(mu);
    if (fail_) return Fail(*fail_);
    status.connected = false;
    status.current_exit.clear();
    status.hops = 0;
    status.route.clear();
    return {};
  }
  Result<std::vector<api::ExitHealth>> Exits() override {
    Record("Exits()");
    std::lock_guard<std::mutex> l(mu);
    if (fail_) return Fail(*fail_);
    return exits;
  }
  // The arguments are recorded but not examined, so "Join(,)" in the call list shows that two
  // empty values came through the handler. The resulting network and address are fixed and appear
  // in the expected reply of the join test.
  Result<void> Join(const std::string& coord, const std::string& invite) override {
    Record("Join(" + coord + "," + invite + ")");
    std::lock_guard<std::mutex> l(mu);
    if (fail_) return Fail(*fail_);
    status.joined = true;
    status.network_id = "default";
    status.virtual_ip = "100.64.0.2";
    return {};
  }
  Result<api::Metrics> Metrics() override {
    Record("Metrics()");
    std::lock_guard<std::mutex> l(mu);
    if (fail_) return Fail(*fail_);
    return metrics;
  }
  Result<api::List<api::MemberInfo>> Peers() override {
    Record("Peers()");
    std::lock_guard<std::mutex> l(mu);
    if (fail_) return Fail(*fail_);
    return peers;
  }
  // The result says whether consent is needed: true means that nothing was changed. The rate is
  // recorded only when there is one, which keeps "SetProvide(true,0)", an explicit zero, apart
  // from "SetProvide(true)", no rate at all.
  Result<bool> SetProvide(bool enabled, std::optional<int64_t> member_rate) override {
    Record(std::string("SetProvide(") + (enabled ? "true" : "false") +
           (member_rate ? "," + std::to_string(*member_rate) : std::string()) + ")");
    std::lock_guard<std::mutex> l(mu);
    if (fail_) return Fail(*fail_);
    // Only turning on needs consent. Turning off goes through without it, and a failure set by
    // FailWith wins over both.
    if (enabled && !consent) return true;
    status.providing = enabled;
    return false;
  }
  Result<api::Usage> Usage() override {
    Record("Usage()");
    std::lock_guard<std::mutex> l(mu);
    if (fail_) return Fail(*fail_);
    return usage;
  }
  // Returns a copy made under mu, so the caller can use it while another call changes the status.
  // It ignores both fail_ and held_, which lets the tests ask for the status after FailWith and
  // during a held Connect.
  api::Status Status() override {
    Record("Status()");
    std::lock_guard<std::mutex> l(mu);
    return status;
  }

  // Every operation but Status fails with text from now on.
  void FailWith(std::string text) {
    std::lock_guard<std::mutex> l(mu);
    fail_ = std::move(text);
  }
  // Hands over the calls recorded so far and leaves the list empty, so the next check sees only
  // what came after this one. Tests also use it just to drop calls they do not care about.
  std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> l(mu);
    return std::exchange(calls_, {});
  }
  // Connect waits until Release; entered is set when it starts waiting.
  void Hold() {
    std::lock_guard<std::mutex> l(mu);
    held_ = true;
  }
  // Clearing held_ under mu is what the waiting predicate in WaitWhileHeld relies on. A Connect
  // that starts after this does not wait.
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    held_ = false;
    cv_.notify_all();
  }
  std::promise<void> entered;

  // Guards the fields below and the private ones except cv_, as engine calls run on other threads
  // than the test. A test that holds it must let go before sending a request: the engine call
  // would wait for it and the reply would not come.
  std::mutex mu;
  api::Status status;
  api::Metrics metrics;
  api::Usage usage;
  std::vector<api::ExitHealth> exits;
  api::List<api::MemberInfo> peers;
  // Stays false until a test sets it, so a first SetProvide(true) answers that consent is needed.
  bool consent = false;

 private:
  // Locks mu for itself, so operations call it before they take the lock; calling it with mu held
  // would deadlock.
  void Record(std::string call) {
    std::lock_guard<std::mutex> l(mu);
    calls_.push_back(std::move(call));
  }
  void WaitWhileHeld() {
    std::unique_lock<std::mutex> l(mu);
    if (!held_) return;
    // Set while mu is still held. A test woken by it may call Release at once, but Release blocks
    // on mu until the wait below has given it up, so the wake-up cannot be lost. A promise takes
    // one value, so an engine can hold one Connect in its life.
    entered.set_value();
    // The wait gives up mu while it sleeps, which lets Status and Release run meanwhile. The
    // predicate keeps a spurious wake-up from ending the hold.
    cv_.wait(l, [&] { return !held_; });
  }
  std::condition_variable cv_;
  bool held_ = false;
  // Empty means that operations succeed. Nothing resets it, so tests put FailWith after their
  // successful requests.
  std::optional<std::string> fail_;
  std::vector<std::string> calls_;
};

using testing::DialLocal;
using testing::ReadToEnd;
using testing::SendAll;
using Reply = testing::HttpReply;
using Headers = testing::HttpHeaders;

// The caller has to say when raw answers a HEAD, since such a reply announces a Content-Length
// without carrying that many bytes. What follows the parsed reply goes to rest, so several replies
// on one connection can be taken off one after the other.
Reply ParseReply(const std::string& raw, bool head = false, std::string* rest = nullptr) {
  return testing::ParseHttpReply(raw, head, rest);
}

// The connection is not kept unless asked for. ReadToEnd needs that on the last request it waits
// for, because it returns when the server closes.
std::string RawRequest(const std::string& method, const std::string& target, const Headers& headers,
                       const std::string& body, bool keep_alive = false) {
  return testing::HttpRequestBytes(method, target, headers, body, keep_alive);
}
// Holds exactly one header, so tests that add others take it as Auth()[0].
Headers Auth() { return {{"Authorization", std::string("Bearer ") + kToken}}; }

// Runs a real server for each test. The loop in rt_ has one thread and Serve is given the executor
// of a separate pool for engine calls, so a Connect that blocks in FakeEngine does not stop the
// loop. Tests talk to it from their own thread through blocking sockets.
class ControlAPI : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(std::string_view(kPage)); }
  void TearDown() override { StopServer(); }

  // Without a page the handler has nothing to serve at "/", which MissingPageAnswersUiMissing
  // uses. A server that is already running must be stopped first, as the handler, acceptor and
  // future are replaced here.
  void StartServer(std::optional<std::string_view> page) {
    handler_ = std::make_shared<const Handler>(eng_, kToken, page);
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The port
    // chosen is read back on the next line.
    acceptor_ = std::make_unique<tcp::acceptor>(rt_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    // Serve goes on until the acceptor is closed and RunBlocking waits for it, so it needs a
    // thread other than the test's.
    served_ = std::async(std::launch::async, [this] {
      return RunBlocking<void>(rt_.executor(), Serve(*acceptor_, handler_, calls_.get_executor()));
    });
  }
  // An acceptor may not be used from two threads at once, so the close is posted to the loop
  // thread that also runs Serve. Waiting on served_ then makes sure serving has ended before the
  // members go away. The get uses up the future, so a second stop needs a StartServer in between.
  void StopServer() {
    asio::post(rt_.executor(), [this] { acceptor_->close(); });
    served_.get();
  }

  // Leaving out headers sends the valid token; passing {} sends neither token nor origin.
  Reply Do(const std::string& method, const std::string& target, const Headers& headers = Auth(),
           const std::string& body = "") {
    return testing::HttpDo(port_, method, target, headers, body);
  }

  // Declared before acceptor_, which is built on its executor: members are destroyed in reverse
  // order, so the acceptor goes first.
  Runtime rt_{1};
  asio::thread_pool calls_{4};
  FakeEngine eng_;
  std::shared_ptr<const Handler> handler_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::future<Result<void>> served_;
};

// Compares the whole body, including the newline that ends an error text. For a HEAD request the
// caller passes an empty body, while status and headers stay the same as for GET.
void ExpectError(const Reply& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ControlAPI, RoutingRules) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;         // for 404 and 405; the 301 body is checked apart
    std::string allow;        // "<none>" when the header must be absent
    std::string location;
  };
  // An unknown path is 404 for GET but 405 for POST, and a POST route lists GET and HEAD in Allow
  // although GET on it gives 404: those two methods are accepted on every path tried here. A query
  // does not affect the route, "%2F" is not taken as a slash, and an unclean path redirects before
  // the method is looked at, with its query kept.
  const std::vector<Case> cases = {
      {"GET", "/index.html", 404, "404 page not found\n", "<none>", "<none>"},
      {"GET", "/api/join", 404, "404 page not found\n", "<none>", "<none>"},
      {"GET", "/api/connect?x=1", 404, "404 page not found\n", "<none>", "<none>"},
      {"GET", "/api/status/", 404, "404 page not found\n", "<none>", "<none>"},
      {"GET", "/api%2Fstatus", 404, "404 page not found\n", "<none>", "<none>"},
      {"GET", "/API/STATUS", 404, "404 page not found\n", "<none>", "<none>"},
      {"POST", "/api/status", 405, "Method Not Allowed\n", "GET, HEAD", "<none>"},
      {"POST", "/", 405, "Method Not Allowed\n", "GET, HEAD", "<none>"},
      {"POST", "/nowhere", 405, "Method Not Allowed\n", "GET, HEAD", "<none>"},
      {"PUT", "/api/join", 405, "Method Not Allowed\n", "GET, HEAD, POST", "<none>"},
      {"DELETE", "/api/exits", 405, "Method Not Allowed\n", "GET, HEAD", "<none>"},
      {"OPTIONS", "/api/provide", 405, "Method Not Allowed\n", "GET, HEAD, POST", "<none>"},
      {"GET", "//api/status", 301, "", "<none>", "/api/status"},
      {"GET", "/api/./status?token=a%20b", 301, "", "<none>", "/api/status?token=a%20b"},
      {"GET", "/api/../api/exits", 301, "", "<none>", "/api/exits"},
      {"GET", "/../..", 301, "", "<none>", "/"},
      {"GET", "/x/..", 301, "", "<none>", "/"},
      {"GET", "/a//b/", 301, "", "<none>", "/a/b/"},
      {"POST", "/api//connect", 301, "", "<none>", "/api/connect"},
      {"HEAD", "/./", 301, "", "<none>", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // No token at all: routing comes before protection.
    Reply r = Do(c.method, c.target, {}, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(r.Header("Location"), c.location);
    // Only a GET gets the small HTML body with the link. HEAD and POST redirects come without one,
    // so for "POST /api//connect" the Location header alone carries the target.
    if (c.status == 301) {
      if (c.method == "GET") {
        EXPECT_EQ(r.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
        EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
      } else {
        EXPECT_EQ(r.body, "");
      }
    } else {
      ExpectError(r, c.status, c.body);
    }
  }
  EXPECT_EQ(eng_.TakeCalls(), std::vector<std::string>{}) << "the engine is not reached";
}

TEST_F(ControlAPI, PageIsServedWithoutTokenAndHeadGivesTheHeadersAlone) {
  for (const std::string target : {"/", "/?token=abc"}) {
    Reply r = Do("GET", target, {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, kPage);
  }
  Reply head = Do("HEAD", "/", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/html; charset=utf-8");
  // The length must be that of the page a GET would send, although no body follows.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(std::string(kPage).size()));

  Reply status = Do("HEAD", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.Header("Content-Type"), "application/json");
  // Nothing changes the engine's status between the two requests, so both have the same length.
  EXPECT_EQ(status.Header("Content-Length"), std::to_string(Do("GET", "/api/status").body.size()));
  ExpectError(Do("HEAD", "/nothing", {}), 404, "");

  // A redirect's HEAD announces the length of the body its GET carries.
  Reply moved = Do("HEAD", "/api/./status", {});
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.body, "");
  EXPECT_EQ(moved.Header("Content-Length"), std::to_string(Do("GET", "/api/./status", {}).body.size()));
}

TEST_F(ControlAPI, HeadLeavesNoBodyBehindOnAKeptConnection) {
  // Should the HEAD reply carry a body, the GET reply behind it would be
  // read from the middle of it.
  int fd = DialLocal(port_);
  ASSERT_GE(fd, 0);
  // All three requests go out before any reply is read. The POST's body is ignored by its route
  // but still has to be consumed, or "ignored body" would be read as the start of the GET. The
  // last request does not keep the connection, which gives ReadToEnd its end.
  ASSERT_TRUE(SendAll(fd, RawRequest("HEAD", "/api/status", Auth(), "", true) +
                              RawRequest("POST", "/api/disconnect", Auth(), "ignored body", true) +
                              RawRequest("GET", "/", {}, "")));
  std::string raw = ReadToEnd(fd);
  ::close(fd);
  std::string rest;
  // Parsed as a HEAD reply, so everything after its headers lands in rest, where the POST reply
  // has to begin.
  Reply head = ParseReply(raw, true, &rest);
  EXPECT_EQ(head.status, 200);
  Reply post = ParseReply(rest, false, &rest);
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "{\"joined\":false,\"connected\":false,\"providing\":false,\"proxy_applied\":false}\n");
  Reply page = ParseReply(rest, false, &rest);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kPage);
  // Left-over bytes would mean that some reply was longer than it announced.
  EXPECT_EQ(rest, "");
}

TEST_F(ControlAPI, OriginAndTokenChecks) {
  // nullopt leaves the header out, while "" sends it with an empty value. An empty origin passes
  // like a missing one; an empty authorization is refused like a missing one.
  struct Case {
    std::optional<std::string> origin, auth;
    int status;
  };
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::vector<Case> cases = {
      {std::nullopt, bearer, 200},  // command-line clients send no origin
      {"", bearer, 200},
      {"http://127.0.0.1", bearer, 200},
      {"http://127.0.0.1:8765", bearer, 200},
      {"http://localhost", bearer, 200},
      {"http://localhost:3000", bearer, 200},
      {"http://localhostile.example", bearer, 403},
      {"http://localhost.example.com", bearer, 403},
      {"http://127.0.0.1.nip.io", bearer, 403},
      {"http://localhost:", bearer, 403},
      {"http://localhost:80a", bearer, 403},
      {"http://localhost:99999", bearer, 403},
      {"http://localhost/", bearer, 403},
      {"https://localhost", bearer, 403},
      {"http://LOCALHOST", bearer, 403},
      {"http://[::1]:8765", bearer, 403},
      {"null", bearer, 403},
      {"http://evil.example", std::nullopt, 403},  // the origin is checked first
      {std::nullopt, std::string(kToken), 200},    // the bare token
      {std::nullopt, std::string("Bearer  ") + kToken, 401},
      {std::nullopt, std::string("bearer ") + kToken, 401},
      {std::nullopt, std::string("Bearer") + kToken, 401},
      {std::nullopt, bearer + "0", 401},
      {std::nullopt, bearer.substr(0, bearer.size() - 1), 401},
      {std::nullopt, "Bearer 0123456789abcdef0123456789abcdee", 401},
      {std::nullopt, "Bearer ", 401},
      {std::nullopt, "", 401},
      {std::nullopt, std::nullopt, 401},
      {"http://localhost:8765", "Bearer nope", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("origin " + c.origin.value_or("<none>") + ", authorization " + c.auth.value_or("<none>"));
    Headers h;
    if (c.origin) h.emplace_back("Origin", *c.origin);
    if (c.auth) h.emplace_back("Authorization", *c.auth);
    Reply r = Do("GET", "/api/status", h);
    if (c.status == 403) {
      ExpectError(r, 403, "forbidden origin\n");
    } else if (c.status == 401) {
      ExpectError(r, 401, "unauthorized\n");
    } else {
      EXPECT_EQ(r.status, 200);
    }
    // An accepted request makes one engine call, Status(), and a refused one makes none. TakeCalls
    // also empties the list for the next case.
    EXPECT_EQ(eng_.TakeCalls().size(), c.status == 200 ? 1u : 0u);
  }
}

TEST_F(ControlAPI, EveryApiRouteIsProtected) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/status"},   {"GET", "/api/peers"},     {"GET", "/api/exits"},
      {"GET", "/api/metrics"},  {"POST", "/api/join"},     {"POST", "/api/connect"},
      {"POST", "/api/disconnect"}, {"POST", "/api/provide"}, {"HEAD", "/api/exits"},
      {"GET", "/api/usage"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // One body that fits both connect and provide, so a refusal comes from the token or origin
    // check and not from the JSON.
    const std::string body = method == "POST" ? "{\"enabled\":true,\"exit_peer_id\":\"auto\"}" : "";
    ExpectError(Do(method, path, {}, body), 401, method == "HEAD" ? "" : "unauthorized\n");
    ExpectError(Do(method, path, {{"Authorization", "Bearer x"}}, body), 401, method == "HEAD" ? "" : "unauthorized\n");
    // The token is valid here, which shows that it does not make up for a foreign origin.
    ExpectError(Do(method, path, {{"Origin", "http://attacker.example"}, Auth()[0]}, body), 403,
                method == "HEAD" ? "" : "forbidden origin\n");
  }
  EXPECT_EQ(eng_.TakeCalls(), std::vector<std::string>{});
}

TEST_F(ControlAPI, ReadRoutesReplyByteForByte) {
  {
    // The inner block ends the lock before the first request; the engine needs mu to answer it.
    std::lock_guard<std::mutex> l(eng_.mu);
    eng_.status.joined = true;
    eng_.status.network_id = "home";
    eng_.status.virtual_ip = "100.64.0.7";
    eng_.status.socks_addr = "127.0.0.1:1080";
    eng_.metrics = api::Metrics{1, 2, 3, 4, 5, 6, 7, 8};
    eng_.exits = {{kExitA, "100.64.0.1", "a<b", true, 12}, {"12D3KooWB", "100.64.0.3", "", false, 0}};
    // addrs is left unset, so it is written as null and not as an empty list.
    api::MemberInfo m;
    m.peer_id = kExitA;
    m.virtual_ip = "100.64.0.1";
    m.is_exit = true;
    eng_.peers = std::vector<api::MemberInfo>{m};
  }
  struct Case {
    std::string target, body;
  };
  // The bodies are compared as text, so the order of the keys counts too. In the status, false
  // flags are written out, while the empty current_exit and route and the zero hops are left out.
  const std::vector<Case> cases = {
      {"/api/status",
       "{\"joined\":true,\"network_id\":\"home\",\"virtual_ip\":\"100.64.0.7\",\"connected\":false,"
       "\"providing\":false,\"proxy_applied\":false,\"socks_addr\":\"127.0.0.1:1080\"}\n"},
      {"/api/metrics",
       "{\"consumer_bytes_up\":1,\"consumer_bytes_down\":2,\"consumer_active\":3,\"consumer_total\":4,"
       "\"exit_bytes_up\":5,\"exit_bytes_down\":6,\"exit_active\":7,\"exit_total\":8}\n"},
      {"/api/exits",
       std::string("{\"exits\":[{\"peer_id\":\"") + kExitA +
           "\",\"virtual_ip\":\"100.64.0.1\",\"label\":\"a\\u003cb\",\"healthy\":true,\"latency_ms\":12},"
           "{\"peer_id\":\"12D3KooWB\",\"virtual_ip\":\"100.64.0.3\",\"label\":\"\",\"healthy\":false,"
           "\"latency_ms\":0}]}\n"},
      {"/api/peers", std::string("{\"relay\":{\"peer_id\":\"\",\"addrs\":null},\"members\":[{\"peer_id\":\"") +
                         kExitA +
                         "\",\"virtual_ip\":\"100.64.0.1\",\"addrs\":null,\"is_exit\":true,\"is_relay\":false,"
                         "\"label\":\"\"}]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Do("GET", c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // nosniff is expected on the plain-text errors checked by ExpectError, but not on these JSON
    // replies.
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "<none>");
    EXPECT_EQ(r.body, c.body);
  }

  // Empty lists stay lists; a member list the coordinator sent as null stays null.
  {
    std::lock_guard<std::mutex> l(eng_.mu);
    eng_.exits.clear();
    eng_.peers.reset();
  }
  EXPECT_EQ(Do("GET", "/api/exits").body, "{\"exits\":[]}\n");
  EXPECT_EQ(Do("GET", "/api/peers").body, "{\"relay\":{\"peer_id\":\"\",\"addrs\":null},\"members\":null}\n");

  // The engine's own text becomes the body of a 502, with a newline added.
  eng_.FailWith("not joined");
  for (const std::string target : {"/api/peers", "/api/exits", "/api/metrics"}) {
    SCOPED_TRACE(target);
    ExpectError(Do("GET", target), 502, "not joined\n");
  }
  EXPECT_EQ(Do("GET", "/api/status").status, 200) << "status cannot fail";
}

TEST_F(ControlAPI, ConnectPicksTheCallByHops) {
  struct Case {
    std::string body, call;
  };
  // Two hops or more go to ConnectVia; anything below, including 0, -4, null and a missing key,
  // goes to Connect. So hops 1 gives "Connect(P)" and hops 2 gives "ConnectVia(P,2)". A missing
  // exit_peer_id reaches the engine as an empty string.
  const std::vector<Case> cases = {
      {"{\"exit_peer_id\":\"auto\"}", "Connect(auto)"},
      {"{\"exit_peer_id\":\"auto\",\"hops\":0}", "Connect(auto)"},
      {"{\"exit_peer_id\":\"P\",\"hops\":1}", "Connect(P)"},
      {"{\"exit_peer_id\":\"P\",\"hops\":-4}", "Connect(P)"},
      {"{\"exit_peer_id\":\"P\",\"hops\":null}", "Connect(P)"},
      {"{\"exit_peer_id\":\"auto\",\"hops\":2}", "ConnectVia(auto,2)"},
      {"{\"exit_peer_id\":\"P\",\"hops\":3,\"extra\":[1,{}]}", "ConnectVia(P,3)"},
      {"{\"EXIT_PEER_ID\":\"P\",\"Hops\":2}", "ConnectVia(P,2)"},     // keys match regardless of case
      {"{\"exit_peer_id\":\"P\"} trailing words", "Connect(P)"},       // after the first value: ignored
      {"null", "Connect()"},                                           // every key missing
      {" \n{}", "Connect()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", "/api/connect", Auth(), c.body);
    EXPECT_EQ(r.status, 200);
    // A successful connect is followed by one Status(), which supplies the reply.
    EXPECT_EQ(eng_.TakeCalls(), (std::vector<std::string>{c.call, "Status()"}));
  }

  // The reply is the status after the connect.
  Reply r = Do("POST", "/api/connect", Auth(), "{\"exit_peer_id\":\"P\",\"hops\":3}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"joined\":false,\"connected\":true,\"current_exit\":\"P\",\"providing\":false,"
            "\"proxy_applied\":false,\"route\":\"multi-hop (3 hops)\",\"hops\":3}\n");

  // Set after the successful cases, since it cannot be undone. Both Connect and ConnectVia have to
  // pass the error on.
  eng_.FailWith("connect to exit: no healthy exit available");
  ExpectError(Do("POST", "/api/connect", Auth(), "{\"exit_peer_id\":\"auto\"}"), 502,
              "connect to exit: no healthy exit available\n");
  ExpectError(Do("POST", "/api/connect", Auth(), "{\"exit_peer_id\":\"P\",\"hops\":2}"), 502,
              "connect to exit: no healthy exit available\n");
}

TEST_F(ControlAPI, BadBodiesAreRefusedBeforeTheEngine) {
  struct Case {
    std::string path, body;
  };
  // A value of the wrong type is refused, not converted: "2" is no number and 1 is no bool. 2.5 is
  // not rounded, and 99999999999999999999 does not fit into 64 bits, whose signed maximum is
  // 9223372036854775807. An empty or blank body is an error too, unlike the "null" that connect
  // accepts.
  const std::vector<Case> cases = {
      {"/api/connect", ""},
      {"/api/connect", "   "},
      {"/api/connect", "not json"},
      {"/api/connect", "{\"exit_peer_id\":\"P\""},
      {"/api/connect", "{\"exit_peer_id\":\"P\",\"hops\":\"2\"}"},
      {"/api/connect", "{\"hops\":2.5}"},
      {"/api/connect", "{\"hops\":99999999999999999999}"},
      {"/api/connect", "{\"exit_peer_id\":7}"},
      {"/api/connect", "[{\"exit_peer_id\":\"P\"}]"},
      {"/api/connect", "\"auto\""},
      {"/api/join", ""},
      {"/api/join", "{\"link\":true}"},
      {"/api/join", "{\"invite\":[\"x\"]}"},
      {"/api/provide", ""},
      {"/api/provide", "{\"enabled\":\"true\"}"},
      {"/api/provide", "{\"enabled\":1}"},
      {"/api/provide", "{\"enabled\":true,\"member_rate\":true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    ExpectError(Do("POST", c.path, Auth(), c.body), 400, "bad request\n");
  }
  EXPECT_EQ(eng_.TakeCalls(), std::vector<std::string>{});
}

TEST_F(ControlAPI, JoinTakesTheLinkBeforeTheOtherKeys) {
  Reply r = Do("POST", "/api/join", Auth(),
               "{\"coordinator_url\":\"http://ignored\",\"invite\":\"ignored\","
               "\"link\":\"emberlane://join?coord=http%3A%2F%2F127.0.0.1%3A8080&invite=abc\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"joined\":true,\"network_id\":\"default\",\"virtual_ip\":\"100.64.0.2\",\"connected\":false,"
            "\"providing\":false,\"proxy_applied\":false}\n");
  EXPECT_EQ(eng_.TakeCalls(), (std::vector<std::string>{"Join(http://127.0.0.1:8080,abc)", "Status()"}));

  // Without a link the two keys go through as they are, empty ones too.
  EXPECT_EQ(Do("POST", "/api/join", Auth(), "{\"coordinator_url\":\"http://c\",\"invite\":\"t\",\"link\":\"\"}").status,
            200);
  EXPECT_EQ(Do("POST", "/api/join", Auth(), "{}").status, 200);
  // The first pair comes from a request with an empty link, which counts as no link. The second
  // comes from "{}", so the handler leaves it to the engine to judge empty values.
  EXPECT_EQ(eng_.TakeCalls(), (std::vector<std::string>{"Join(http://c,t)", "Status()", "Join(,)", "Status()"}));

  // An invalid link is refused even when the other keys would do.
  ExpectError(Do("POST", "/api/join", Auth(),
                 "{\"coordinator_url\":\"http://c\",\"invite\":\"t\",\"link\":\"https://example.com/?invite=x\"}"),
              400, "not an emberlane invite link\n");
  ExpectError(Do("POST", "/api/join", Auth(), "{\"link\":\"emberlane://join?coord=http%3A%2F%2Fc\"}"), 400,
              "invite link missing coord or invite\n");
  // A link that cannot be used ends the request before Join, with no fallback to the other keys.
  EXPECT_EQ(eng_.TakeCalls(), std::vector<std::string>{});

  eng_.FailWith("join failed: HTTP 403");
  ExpectError(Do("POST", "/api/join", Auth(), "{\"coordinator_url\":\"http://c\",\"invite\":\"t\"}"), 502,
              "join failed: HTTP 403\n");
}

TEST_F(ControlAPI, DisconnectAndProvide) {
  // Disconnect has no use for a body, so text that is not JSON is no error here, unlike on the
  // other POST routes.
  for (const std::string body : {"", "anything at all", "{\"x\":1}"}) {
    SCOPED_TRACE(body);
    Reply r = Do("POST", "/api/disconnect", Auth(), body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"joined\":false,\"connected\":false,\"providing\":false,\"proxy_applied\":false}\n");
  }
  // Drops the calls of the three disconnects, so the list checked further down begins with the
  // first SetProvide.
  eng_.TakeCalls();

  // Without consent: needs_consent and an unchanged status.
  Reply r = Do("POST", "/api/provide", Auth(), "{\"enabled\":true}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"needs_consent\":true,\"status\":{\"joined\":false,\"connected\":false,\"providing\":false,"
            "\"proxy_applied\":false}}\n");
  {
    std::lock_guard<std::mutex> l(eng_.mu);
    eng_.consent = true;
  }
  r = Do("POST", "/api/provide", Auth(), "{\"enabled\":true}");
  EXPECT_EQ(r.body,
            "{\"needs_consent\":false,\"status\":{\"joined\":false,\"connected\":false,\"providing\":true,"
            "\"proxy_applied\":false}}\n");
  // A missing enabled key counts as false, so "{}" turns providing off.
  EXPECT_EQ(Do("POST", "/api/provide", Auth(), "{}").body,
            "{\"needs_consent\":false,\"status\":{\"joined\":false,\"connected\":false,\"providing\":false,"
            "\"proxy_applied\":false}}\n");
  // The first SetProvide(true) is the one refused for lack of consent: the engine decides that,
  // not the handler, and the status is still read for the reply.
  EXPECT_EQ(eng_.TakeCalls(), (std::vector<std::string>{"SetProvide(true)", "Status()", "SetProvide(true)", "Status()",
                                                        "SetProvide(false)", "Status()"}));

  // Failures of these two routes are expected as 500, whereas connect and join answer 502.
  eng_.FailWith("not joined");
  ExpectError(Do("POST", "/api/provide", Auth(), "{\"enabled\":true}"), 500, "not joined\n");
  ExpectError(Do("POST", "/api/disconnect", Auth()), 500, "not joined\n");
}

TEST_F(ControlAPI, ProvideTakesTheCapPerMember) {
  {
    std::lock_guard<std::mutex> l(eng_.mu);
    eng_.consent = true;
  }
  struct Case {
    std::string body;
    int status;
    // For status 200 the engine call expected, otherwise the body of the error reply.
    std::string call_or_error;
  };
  // Text is read as a rate with decimal units, so "20MB/s" is 20 * 1000000 = 20000000, and a
  // number is taken as it is. Zero is a rate of its own, while an empty text means that none was
  // given. When enabled is false the rate is not passed on.
  const Case k_cases[] = {
      {"{\"enabled\":true,\"member_rate\":\"20MB/s\"}", 200, "SetProvide(true,20000000)"},
      {"{\"enabled\":true,\"member_rate\":5000}", 200, "SetProvide(true,5000)"},
      {"{\"enabled\":true,\"member_rate\":0}", 200, "SetProvide(true,0)"},
      {"{\"enabled\":true,\"member_rate\":\"\"}", 200, "SetProvide(true)"},
      {"{\"enabled\":false,\"member_rate\":\"20MB/s\"}", 200, "SetProvide(false)"},
      {"{\"enabled\":true,\"member_rate\":\"fast\"}", 400, "invalid rate \"fast\" (for example 20MB/s)\n"},
      {"{\"enabled\":true,\"member_rate\":-1}", 400, "invalid rate: negative\n"},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.body);
    Reply r = Do("POST", "/api/provide", Auth(), c.body);
    if (c.status != 200) {
      ExpectError(r, c.status, c.call_or_error);
      // A rate that cannot be read stops the request before SetProvide, so providing is not
      // switched on without the cap asked for.
      EXPECT_EQ(eng_.TakeCalls(), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(eng_.TakeCalls(), (std::vector<std::string>{c.call_or_error, "Status()"}));
  }
}

TEST_F(ControlAPI, UsageListsTheMembers) {
  {
    std::lock_guard<std::mutex> l(eng_.mu);
    eng_.usage.member_rate = 20000000;
    eng_.usage.members.push_back(api::MemberUsage{.peer_id = "12D3KooWA", .virtual_ip = "100.64.0.3",
                                                   .label = "<img src=x>", .bytes_up = 10, .bytes_down = 2000,
                                                   .today_up = 1, .today_down = 200, .active = 2, .total = 5,
                                                   .last_seen = 1700000000});
    eng_.usage.history.push_back(api::UsageMinute{.minute = 1699999980, .bytes_up = 1, .bytes_down = 200});
  }
  Reply r = Do("GET", "/api/usage", Auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"member_rate\":20000000,\"members\":[{\"peer_id\":\"12D3KooWA\",\"virtual_ip\":\"100.64.0.3\","
            "\"label\":\"\\u003cimg src=x\\u003e\",\"bytes_up\":10,\"bytes_down\":2000,\"today_up\":1,"
            "\"today_down\":200,\"active\":2,\"total\":5,\"last_seen\":1700000000}],"
            "\"history\":[{\"minute\":1699999980,\"bytes_up\":1,\"bytes_down\":200}]}\n");
  // Parsing the reply must give back what the engine held, so writer and parser have to agree on
  // every key set here, the escaped label included.
  auto back = api::ParseUsage(r.body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, eng_.usage);

  eng_.FailWith("not joined");
  ExpectError(Do("GET", "/api/usage", Auth()), 502, "not joined\n");
}

TEST_F(ControlAPI, MissingPageAnswersUiMissing) {
  // SetUp has already started a server with a page; it is replaced by one without. TearDown then
  // stops the second.
  StopServer();
  StartServer(std::nullopt);
  ExpectError(Do("GET", "/", {}), 500, "ui missing\n");
  // Only "/" depends on the page; an unknown path is still 404.
  ExpectError(Do("GET", "/other", {}), 404, "404 page not found\n");
}

// Looks at the page BuiltinPage returns, not at the kPage stand-alone text the fixture serves.
TEST(BuiltinPage, IsAnHtmlDocument) {
  auto page = BuiltinPage();
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->substr(0, 15), "<!doctype html>");
  EXPECT_NE(page->find("<title>Emberlane</title>"), std::string_view::npos);
}

TEST_F(ControlAPI, SizeCaps) {
  // A body of exactly the cap is read; one byte more is refused.
  std::string body = "{\"exit_peer_id\":\"P\"}";
  // Spaces after the JSON value are ignored, so the padding brings the body to exactly the cap and
  // leaves its meaning unchanged.
  body.append(kMaxBodyBytes - body.size(), ' ');
  EXPECT_EQ(Do("POST", "/api/connect", Auth(), body).status, 200);
  body.push_back(' ');
  ExpectError(Do("POST", "/api/connect", Auth(), body), 413, "request body too large\n");

  // The same for a chunked body, whose size is not known up front.
  int fd = DialLocal(port_);
  // Each chunk is below the cap and only the two together exceed it, so the total has to be
  // counted across chunks. With a cap of 1000, for example, they would be 501 bytes each, 1002 in
  // all.
  std::string chunk(kMaxBodyBytes / 2 + 1, ' ');
  char size[32];
  // Chunk sizes are written in hexadecimal in HTTP/1.1, hence %zx.
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  std::string req = "POST /api/connect HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n";
  SendAll(fd, req);
  ExpectError(ParseReply(ReadToEnd(fd)), 413, "request body too large\n");
  ::close(fd);

  // The value alone is as long as the header cap, so with its name and the other headers the
  // request is over it.
  ExpectError(Do("GET", "/api/status", {Auth()[0], {"X-Padding", std::string(kMaxHeaderBytes, 'a')}}), 431,
              "request header fields too large\n");
  // Only the body of exactly the cap got as far as the engine; the three refused requests left no
  // call.
  EXPECT_EQ(eng_.TakeCalls(), (std::vector<std::string>{"Connect(P)", "Status()"}));
}

TEST_F(ControlAPI, ExpectContinueGetsTheBodySent) {
  int fd = DialLocal(port_);
  std::string body = "{\"exit_peer_id\":\"P\"}";
  // Sends the headers alone and keeps the body back, as a client does that waits for the server's
  // go-ahead.
  ASSERT_TRUE(SendAll(fd, "POST /api/connect HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kToken) +
                              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n"));
  char buf[64];
  // Blocks until the interim reply arrives. The final reply depends on a body not sent yet, so
  // nothing else can be in the buffer. A server that waited for the body first would leave both
  // sides waiting.
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(SendAll(fd, body));
  EXPECT_EQ(ParseReply(ReadToEnd(fd)).status, 200);
  ::close(fd);
}

TEST_F(ControlAPI, ASlowEngineCallHoldsOnlyItsOwnRequest) {
  // Must come before the request starts, or Connect could run through without waiting.
  eng_.Hold();
  auto entered = eng_.entered.get_future();
  auto slow = std::async(std::launch::async, [this] {
    return Do("POST", "/api/connect", Auth(), "{\"exit_peer_id\":\"auto\"}");
  });
  // Returns once Connect is inside the engine, so the requests below really overlap with it; a
  // sleep could not promise that.
  entered.wait();
  // The connect is still inside the engine; other requests are answered.
  Reply status = Do("GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  // Still not connected, because the fake changes its status only after the wait.
  EXPECT_EQ(status.body, "{\"joined\":false,\"connected\":false,\"providing\":false,\"proxy_applied\":false}\n");
  EXPECT_EQ(Do("GET", "/", {}).status, 200);
  // Has to come before slow.get(), which would otherwise wait for a Connect that nobody lets go.
  eng_.Release();
  Reply r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string("\"current_exit\":\"") + kExitA + "\""), std::string::npos);
}

TEST(OriginAndPath, CleanPath) {
  // A ".." at the root stays at the root, and a missing leading slash is added. A final slash is
  // kept, so "/a/./" gives "/a/", but "/a/." gives "/a". Only whole segments of one or two dots
  // are special: "..." and "..b" are ordinary names.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"},          {"//", "/"},           {"/a/b", "/a/b"},     {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"},  {"/a/./b", "/a/b"},  {"/a/../b", "/b"},     {"/..", "/"},         {"/a/..", "/"},
      {"/a/../", "/"},    {"/a/.", "/a"},      {"/a/./", "/a/"},      {"a/b", "/a/b"},      {"/...", "/..."},
      {"/a/..b", "/a/..b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace emberlane::control
