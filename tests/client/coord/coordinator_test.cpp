/*
 * Tests the coordinator client against small HTTP servers inside the test process. A handler
 * decides each answer, and the server records the requests, so a test can check both what the
 * client made of the answer and what it sent. Joining goes through Enroll with an identity and an
 * invite token; the later calls build an HttpCoordinator from a State that holds the URL and the
 * member token. Refused, malformed, oversized and unreachable answers are covered as well.
 */
#include <gtest/gtest.h>

#include "client/coord/http.h"
#include "client/coord/identity.h"
#include "client/coord/coordinator.h"
#include "client/coord/state.h"
#include "common/encoding.h"
#include "common/files.h"
#include "support/http_server.h"
#include "support/process.h"

namespace emberlane::client {
namespace {

using emberlane::testing::Conn;
using emberlane::testing::HttpServer;
using emberlane::testing::RecordedRequest;
using emberlane::testing::TempDir;

// The text after the closing brace is deliberate: joining must succeed all the same, which shows
// that the client reads just the first JSON value of the answer.
constexpr const char* kJoinAnswer =
    R"({"network_id":"net-9","virtual_ip":"100.64.0.2","member_token":"mtok",)"
    R"("relay":{"peer_id":"12D3KooWRelay","addrs":["/ip4/10.0.0.1/tcp/4001"]},"roster":[]} trailing)";

// Gives each test a fresh directory and a new key in it, so no identity is shared between tests.
class Coordinator : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so the tests may dereference id_
  // without checking it.
  void SetUp() override {
    auto id = LoadOrCreateIdentity(dir_ / "id.key");
    ASSERT_TRUE(id);
    id_.emplace(std::move(*id));
  }
  TempDir dir_;
  std::optional<Identity> id_;
};

TEST_F(Coordinator, EnrollSendsTheJoinRequestAndReadsTheAnswer) {
  HttpServer srv([](const RecordedRequest&, Conn& c) { c.Respond(200, kJoinAnswer); });
  auto st = Enroll(srv.url(), "inv tok", *id_, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->coordinator_url, srv.url());
  EXPECT_EQ(st->network_id, "net-9");
  EXPECT_EQ(st->virtual_ip, "100.64.0.2");
  EXPECT_EQ(st->member_token, "mtok");
  EXPECT_EQ(st->relay.peer_id, "12D3KooWRelay");
  ASSERT_TRUE(st->relay.addrs);
  EXPECT_EQ(st->relay.addrs->at(0), "/ip4/10.0.0.1/tcp/4001");

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/join");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // There is no member token before the join has been answered, so the request must go out without
  // credentials.
  EXPECT_FALSE(r.HasHeader("Authorization"));
  // The proof: the key's signature over the URL as used and the invite token.
  auto sent = api::ParseJoinRequest(r.body);
  ASSERT_TRUE(sent);
  auto sig = Base64Decode(sent->proof);
  ASSERT_TRUE(sig) << sent->proof;
  // Verifies with the public half of the client's own key over a message built afresh here. A
  // client that signed another form of the URL or an escaped token would fail.
  EXPECT_TRUE(id_->PrivKey().GetPublic().Verify(AsBytes(api::JoinProofMessage(srv.url(), "inv tok")), *sig));
  // The proof is taken from the request itself, having been verified above; the rest is compared
  // literally, including the line break that ends the body.
  EXPECT_EQ(r.body, "{\"invite_token\":\"inv tok\",\"peer_id\":\"" + id_->PeerID().ToString() +
                        "\",\"pubkey\":\"" + *id_->PubKeyBase64() + "\",\"listen_addrs\":null,\"proof\":\"" +
                        sent->proof + "\"}\n");
}

TEST_F(Coordinator, EnrollRefusalsAndBadAnswers) {
  // The 201 row carries a perfectly good answer and is still refused, so success means exactly
  // status 200. For the malformed bodies just a failure is required, since their wording comes
  // from the JSON reader.
  struct Case {
    int status;
    std::string body;
    std::string error;  // exact text, or empty to only require a failure
  } cases[] = {
      {201, kJoinAnswer, "join failed: HTTP 201"},
      {403, "forbidden", "join failed: HTTP 403"},
      {500, "", "join failed: HTTP 500"},
      {200, "{\"network_id\":", ""},
      {200, "<html>", ""},
      {200, "{\"network_id\":7}", ""},
  };
  for (const auto& c : cases) {
    HttpServer srv([&](const RecordedRequest&, Conn& conn) { conn.Respond(c.status, c.body); });
    auto st = Enroll(srv.url(), "t", *id_, {});
    ASSERT_FALSE(st) << c.status << " " << c.body;
    if (!c.error.empty()) EXPECT_EQ(st.error().message(), c.error);
  }
}

TEST_F(Coordinator, BaseURLIsUsedUnchanged) {
  HttpServer srv([](const RecordedRequest&, Conn& c) { c.Respond(200, kJoinAnswer); });
  ASSERT_TRUE(Enroll(srv.url() + "/", "t", *id_, {}));
  ASSERT_TRUE(Enroll(srv.url() + "/base", "t", *id_, {}));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The path is appended to the URL as given, so a trailing slash yields a double one. Tidying the
  // URL would also change the text that the join proof signs.
  EXPECT_EQ(reqs[0].target, "//v1/join");
  EXPECT_EQ(reqs[1].target, "/base/v1/join");
}

TEST_F(Coordinator, TransportFailureIsReturned) {
  int port;
  {
    // The server lives only inside this block. It supplies a port number, and once it is gone the
    // port serves as an address where connecting should fail.
    HttpServer gone([](const RecordedRequest&, Conn&) {});
    port = gone.port();
  }
  State s;
  s.coordinator_url = "http://127.0.0.1:" + std::to_string(port);
  auto d = client::HttpCoordinator(s).Directory();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("127.0.0.1"), std::string::npos) << d.error().message();
  // Text that is no URL must come back as an ordinary error from both the reading and the sending
  // call.
  s.coordinator_url = "::not a url";
  EXPECT_FALSE(client::HttpCoordinator(s).Directory());
  EXPECT_FALSE(client::HttpCoordinator(s).Announce(
      {.addrs = {}, .exit = false, .relay = false, .label = "", .subnets = {}}));
}

// The coordinator client reaches nothing but http and https, not even
// through a redirect, and reads no answer past its size limit.
TEST_F(Coordinator, OnlyHttpSchemesAndBoundedAnswers) {
  // A file that answers like a coordinator would, were file:// followed.
  TempDir files;
  ASSERT_TRUE(MkdirAll(files / "v1"));
  // The file sits where the client's own path, /v1/directory, leads when appended to the file URL,
  // and it holds a valid answer. A refusal can therefore not be due to a missing file or bad
  // content.
  ASSERT_TRUE(WriteFile(files / "v1/directory", R"({"members":[]})"));
  State s;
  s.member_token = "tok";
  s.coordinator_url = "file://" + files.path();
  auto d = client::HttpCoordinator(s).Directory();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("file"), std::string::npos) << d.error().message();

  // Writes the raw response because it needs a Location header. The target is the same valid file,
  // so following the redirect would make the call succeed.
  HttpServer redirect([&](const RecordedRequest&, Conn& c) {
    c.Write("HTTP/1.1 302 Found\r\nLocation: file://" + (files / "v1/directory") +
            "\r\nContent-Length: 0\r\n\r\n");
  });
  s.coordinator_url = redirect.url();
  EXPECT_FALSE(client::HttpCoordinator(s).Directory());

  // The padding alone fills the limit and the JSON around it adds 23 bytes, so the body is just
  // too large. It is valid JSON, which leaves its size as the reason to refuse it.
  const std::string huge = R"({"members":[],"pad":")" + std::string(kMaxResponseBody, 'x') + "\"}";
  HttpServer big([&](const RecordedRequest&, Conn& c) { c.Respond(200, huge); });
  s.coordinator_url = big.url();
  d = client::HttpCoordinator(s).Directory();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("answer larger than"), std::string::npos) << d.error().message();
}

TEST_F(Coordinator, DirectoryAnnounceAndMemberPeerIDs) {
  std::string member = id_->PeerID().ToString();
  // The first member has an ID that cannot be parsed, the second uses the identity of this test.
  std::string dir_body = R"({"relay":{"peer_id":"","addrs":null},"members":[)"
                         R"({"peer_id":"not-a-peer-id","virtual_ip":"100.64.0.3"},)"
                         R"({"peer_id":")" + member + R"(","virtual_ip":"100.64.0.2","is_exit":true}]})";
  HttpServer srv([&](const RecordedRequest& r, Conn& c) {
    if (r.target == "/v1/directory") c.Respond(200, dir_body);
    else if (r.target == "/v1/announce") c.Respond(200, "ignored");
    else c.Respond(404, "");
  });
  State s;
  s.coordinator_url = srv.url();
  s.member_token = "secret";

  auto d = client::HttpCoordinator(s).Directory();
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(d->members);
  ASSERT_EQ(d->members->size(), 2u);
  EXPECT_TRUE(d->members->at(1).is_exit);

  auto ids = client::HttpCoordinator(s).MemberPeerIds();
  ASSERT_TRUE(ids);
  // Directory returns both members as they came, but MemberPeerIds leaves out the one whose ID
  // does not parse instead of failing as a whole. One bad entry thus does not cost the caller the
  // others.
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ(ids->at(0), id_->PeerID());

  // The server answers with text that is no JSON, and the call must succeed anyway: for an
  // announcement the status is what counts.
  ASSERT_TRUE(client::HttpCoordinator(s).Announce(
      {.addrs = {"/ip4/1.2.3.4/tcp/1"}, .exit = true, .relay = false, .label = "", .subnets = {}}));
  ASSERT_TRUE(client::HttpCoordinator(s).Announce(
      {.addrs = {}, .exit = false, .relay = true, .label = "lbl", .subnets = {"192.168.1.0/24"}}));

  auto reqs = srv.requests();
  // MemberPeerIds fetches the directory with a request of its own, so the two announcements are at
  // index 2 and 3.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer secret");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].target, "/v1/announce");
  EXPECT_EQ(reqs[2].Header("Authorization"), "Bearer secret");
  EXPECT_EQ(reqs[2].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].body,
            "{\"peer_id\":\"\",\"addrs\":[\"/ip4/1.2.3.4/tcp/1\"],\"is_exit\":true,\"is_relay\":false,\"label\":\"\"}\n");
  // With no addresses the list is sent as [], not null, while the subnets, left out of the first
  // announcement, appear now that there is one.
  EXPECT_EQ(reqs[3].body,
            "{\"peer_id\":\"\",\"addrs\":[],\"is_exit\":false,\"is_relay\":true,\"label\":\"lbl\","
            "\"subnets\":[\"192.168.1.0/24\"]}\n");
}

TEST_F(Coordinator, RefusedMemberRequestsNameTheirStatus) {
  HttpServer srv([](const RecordedRequest&, Conn& c) { c.Respond(401, "no"); });
  State s;
  s.coordinator_url = srv.url();
  EXPECT_EQ(client::HttpCoordinator(s).Directory().error().message(), "directory failed: HTTP 401");
  EXPECT_EQ(client::HttpCoordinator(s).Announce(
                    {.addrs = {}, .exit = false, .relay = false, .label = "", .subnets = {}})
                .error()
                .message(),
            "announce failed: HTTP 401");
  // The ID list is derived from the directory, so its failure carries the directory's message.
  EXPECT_EQ(client::HttpCoordinator(s).MemberPeerIds().error().message(), "directory failed: HTTP 401");
  // An empty token still sends the scheme and its blank.
  EXPECT_EQ(srv.requests().at(0).Header("Authorization"), "Bearer ");
}

}  // namespace
}  // namespace emberlane::client
