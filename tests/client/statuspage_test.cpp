// The status page: rendering (member count, exit line, own row, exit mark
// and subnets, escaping of member-supplied texts) and the HTTP side over
// loopback (any method and path, a fresh fetch per request, 502 on a
// failed fetch).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "client/statuspage.h"
#include "common/runtime.h"

namespace emberlane::client {
namespace {

// Exercises the status page at three levels: the HTML renderer called directly, the page object
// with a fake fetcher, and the serving coroutine behind a real loopback socket. The rendering
// tests search the output for exact fragments, so a changed space or attribute order in the markup
// fails them. The socket tests share a fixture that is started with a fetcher, after which a
// blocking client sends raw requests. Its teardown closes the acceptor, waits for the coroutine to
// end, and then stops the runtime and joins the pool.
api::MemberInfo Member(std::string vip, std::string peer, std::string label, bool exit = false,
                       std::vector<std::string> subnets = {}) {
  api::MemberInfo m;
  m.virtual_ip = std::move(vip);
  m.peer_id = std::move(peer);
  m.label = std::move(label);
  m.is_exit = exit;
  // An empty argument leaves the field at its default rather than assigning an empty list.
  if (!subnets.empty()) m.subnets = std::move(subnets);
  return m;
}

std::string Render(const std::vector<api::MemberInfo>& members, std::string_view self, std::string_view exit) {
  api::DirectoryResponse dir;
  dir.members = members;
  std::string out;
  RenderStatusHTML(out, dir, self, exit);
  return out;
}

size_t Count(const std::string& s, std::string_view needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

TEST(StatusPage, EmptyDirectoryAndNoExit) {
  api::DirectoryResponse dir;  // no member list at all
  std::string page;
  RenderStatusHTML(page, dir, "100.64.0.7", "");
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Emberlane</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Emberlane</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p>Your virtual IP: <code>100.64.0.7</code></p>"), std::string::npos);
  EXPECT_NE(page.find("<h2>Members (0)</h2>"), std::string::npos);
  // The needle has no closing bracket, so it would also catch a row that carries a class
  // attribute.
  EXPECT_EQ(Count(page, "<tr"), 1u) << "only the header row";
  EXPECT_NE(page.find("<tr><th>Virtual IP</th><th>Peer</th><th>Label</th><th>Role</th></tr>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(StatusPage, ExitOwnRowsAndRoles) {
  auto page = Render({Member("100.64.0.1", "12D3KooWA", "home", true, {"10.0.0.0/24", "10.0.1.0/24"}),
                      Member("100.64.0.7", "12D3KooWB", "laptop"),
                      Member("100.64.000.7", "12D3KooWC", "same address, other spelling"),
                      Member("100.64.0.7", "12D3KooWD", "same address again")},
                     "100.64.0.7", "12D3KooWA");
  // The two escaped bytes are a middle dot in UTF-8, matching the charset the page declares.
  EXPECT_NE(page.find("<p>Your virtual IP: <code>100.64.0.7</code> \xC2\xB7 routing through "
                      "<code>12D3KooWA</code></p>"),
            std::string::npos);
  EXPECT_NE(page.find("<h2>Members (4)</h2>"), std::string::npos);
  // Each subnet is followed by a space, the last one included, hence the blank before the cell
  // closes.
  EXPECT_NE(page.find("<tr><td>100.64.0.1</td><td><code>12D3KooWA</code></td><td>home</td><td>"
                      "<span class=\"exit\">exit</span> subnets: <code>10.0.0.0/24</code> "
                      "<code>10.0.1.0/24</code> </td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr class=\"me\"><td>100.64.0.7</td><td><code>12D3KooWB</code></td><td>laptop</td><td></td></tr>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td>100.64.000.7</td>"), std::string::npos);
  EXPECT_EQ(Count(page, "<tr class=\"me\">"), 2u);
  // Subnets without the exit role.
  auto relay = Render({Member("100.64.0.2", "P", "r", false, {"192.168.5.0/24"})}, "x", "");
  // The word "subnets:" brings its own leading space, so the cell starts with a blank when no exit
  // mark precedes it.
  EXPECT_NE(relay.find("<td> subnets: <code>192.168.5.0/24</code> </td>"), std::string::npos);
}

TEST(StatusPage, MemberTextsCannotInjectMarkup) {
  const std::string hostile = "<script>alert('x')</script><img src=x onerror=\"y\">&amp;";
  // The input ends in an ampersand entity that is already escaped. Its ampersand must be escaped
  // again, since the renderer has to show a member's text literally and not interpret entities in
  // it.
  const std::string escaped =
      "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&lt;img src=x onerror=&#34;y&#34;&gt;&amp;amp;";
  auto page = Render({Member(hostile, hostile, hostile, true, {hostile})}, hostile, hostile);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // Self, exit, virtual IP, peer ID, label and subnet: six places. The own
  // row matches because the comparison is on the raw texts.
  EXPECT_EQ(Count(page, escaped), 6u);
  EXPECT_EQ(Count(page, "<tr class=\"me\">"), 1u);
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and hold just "a".
  auto nul = Render({Member("v", "p", std::string("a\0b", 3))}, "s", "");
  // The NUL comes out as U+FFFD, the replacement character. The literal is split before "b"
  // because b is a hex digit and would otherwise be read as part of the last escape.
  EXPECT_NE(nul.find("<td>a\xEF\xBF\xBD" "b</td>"), std::string::npos);
}

TEST(StatusPage, UsageSectionOnAnExit) {
  api::DirectoryResponse dir;
  api::Usage u;
  // Rates are printed in decimal units: 20,000,000 bytes per second becomes 20.0 MB/s.
  u.member_rate = 20'000'000;
  api::MemberUsage ana;
  ana.peer_id = "12D3KooWA";
  ana.virtual_ip = "100.64.0.3";
  ana.label = "<script>x</script>";
  // The table shows up and down added together. Today's 999 + 1 bytes make 1000, printed as 1.0
  // KB, and the totals of 1,000,000 + 250,000,000 make 251.0 MB. A renderer that showed one
  // direction alone would miss both figures.
  ana.today_up = 999;
  ana.today_down = 1;
  ana.bytes_up = 1'000'000;
  ana.bytes_down = 250'000'000;
  ana.active = 3;
  ana.total = 17;
  api::MemberUsage unlabelled;
  // Nothing else is set, so this row also pins how zero counters and an empty address are printed.
  unlabelled.peer_id = "12D3KooWB";
  u.members = {ana, unlabelled};
  std::string page;
  RenderStatusHTML(page, dir, "100.64.0.1", "", &u);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("<p>At most 20.0 MB/s per member, each way.</p>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>&lt;script&gt;x&lt;/script&gt;</td><td>100.64.0.3</td><td>1.0 KB</td>"
                      "<td>251.0 MB</td><td>3</td><td>17</td></tr>"),
            std::string::npos);
  // Without a label the peer ID stands in.
  EXPECT_NE(page.find("<tr><td>12D3KooWB</td><td></td><td>0 B</td><td>0 B</td><td>0</td><td>0</td></tr>"),
            std::string::npos);
  // A node that is no exit shows no such section.
  std::string plain;
  RenderStatusHTML(plain, dir, "100.64.0.1", "");
  EXPECT_EQ(plain.find("Use of this exit"), std::string::npos);
}

TEST(StatusPage, HandleFetchesEveryTimeAndReportsFailure) {
  std::atomic<int> fetches{0};
  StatusPage ok(
      [&]() -> Result<api::DirectoryResponse> {
        ++fetches;
        api::DirectoryResponse d;
        d.members = std::vector<api::MemberInfo>{Member("100.64.0.1", "P", "L")};
        return d;
      },
      "100.64.0.1", "");
  auto r = ok.Handle();
  ok.Handle();
  // One fetch for each Handle call; a cached directory would leave this at 1.
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<h2>Members (1)</h2>"), std::string::npos);

  StatusPage down([]() -> Result<api::DirectoryResponse> { return Fail("directory failed: HTTP 401"); }, "s", "");
  auto e = down.Handle();
  EXPECT_EQ(e.status, 502);
  EXPECT_EQ(e.content_type, "text/plain; charset=utf-8");
  // The body is the fetch error's own message with a newline added.
  EXPECT_EQ(e.body, "directory failed: HTTP 401\n");
}

// The server on loopback, with a blocking client.
class StatusServer : public ::testing::Test {
 protected:
  void Start(DirectoryFetcher fetch) {
    page_ = std::make_shared<StatusPage>(std::move(fetch), "100.64.0.1", "");
    // Port 0 lets the system choose a free port, which is read back for the client. The acceptor
    // listens from its construction, so a client may connect before the coroutine has first run.
    acceptor_.emplace(rt_.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor_->local_endpoint().port();
    // The coroutine works on the acceptor held by the fixture, so that object must stay in place
    // until the completion handler has set done_.
    asio::co_spawn(rt_.io(), ServeStatusPage(*acceptor_, page_, pool_.get_executor()),
                   [this](std::exception_ptr, Result<void> r) {
                     served_ = r ? "" : r.error().message();
                     done_ = true;
                   });
  }
  void TearDown() override {
    if (acceptor_) asio::post(rt_.io(), [this] { acceptor_->close(); });
    // Waits at most 500 times 10 ms, about five seconds. A test that never called Start has no
    // acceptor and skips the wait.
    for (int i = 0; i < 500 && acceptor_ && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(!acceptor_ || done_) << "the server must end when its acceptor closes";
    rt_.Stop();
    pool_.join();
  }
  // Sends raw request bytes and reads the answer until the server closes.
  std::string Exchange(const std::string& request) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    // End of stream arrives as an error code, so it is collected in ec instead of being thrown.
    // The read has no time limit and blocks for as long as the server keeps the connection open.
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  Runtime rt_{2};
  asio::thread_pool pool_{2};
  std::shared_ptr<StatusPage> page_;
  // Empty until Start runs; TearDown uses that to tell whether there is a server to end.
  std::optional<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::string served_;
};

TEST_F(StatusServer, AnyMethodAndPathGetsThePage) {
  std::atomic<int> fetches{0};
  Start([&]() -> Result<api::DirectoryResponse> {
    ++fetches;
    return api::DirectoryResponse{};
  });
  for (const std::string req :
       {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /anything/else?q=<b> HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "DELETE / HTTP/1.0\r\n\r\n"}) {
    auto resp = Exchange(req);
    // Searching backwards from position 0 is a prefix test. The minor version stays open, as one
    // of the requests uses HTTP/1.0.
    EXPECT_EQ(resp.rfind("HTTP/1.", 0), 0u) << req;
    EXPECT_NE(resp.find(" 200 OK\r\n"), std::string::npos) << req;
    EXPECT_NE(resp.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << req;
    EXPECT_NE(resp.find("<h2>Members (0)</h2>"), std::string::npos) << req;
  }
  EXPECT_EQ(fetches, 4);
  // Two requests on one connection: two fetches, two pages.
  auto two = Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Both requests go out in a single write. The first omits the close header, so HTTP/1.1 keeps
  // the connection open for the second, which then ends it and lets Exchange return.
  EXPECT_EQ(Count(two, "<h1>Emberlane</h1>"), 2u);
  EXPECT_EQ(fetches, 6);
  auto head = Exchange("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(head.find(" 200 OK\r\n"), std::string::npos);
  // A HEAD answer carries the status and headers but no page.
  EXPECT_EQ(head.find("<h1>"), std::string::npos);
}

TEST_F(StatusServer, FailedFetchIs502PlainText) {
  Start([]() -> Result<api::DirectoryResponse> { return Fail("Get \"http://c/v1/directory\": connection refused"); });
  auto resp = Exchange("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(resp.find(" 502 Bad Gateway\r\n"), std::string::npos) << resp;
  EXPECT_NE(resp.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // Starting the fragment at the blank line after the headers proves that the message opens the
  // body, with nothing in front of it.
  EXPECT_NE(resp.find("\r\n\r\nGet \"http://c/v1/directory\": connection refused\n"), std::string::npos);
  EXPECT_EQ(resp.find("<html"), std::string::npos);
}

}  // namespace
}  // namespace emberlane::client
