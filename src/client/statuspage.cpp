#include "client/statuspage.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdio>

#include "common/runtime.h"

namespace emberlane::client {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Escapes text for an HTML text node or a quoted attribute value: the five
// markup characters become references, and NUL (which browsers treat
// inconsistently) becomes U+FFFD.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '\0':
        out.append("\xEF\xBF\xBD");
        break;
      default:
        out.push_back(c);
    }
  }
}

constexpr std::string_view kHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>Emberlane</title>\n"
    "<style>\n"
    "body { font-family: system-ui, sans-serif; margin: 2rem; color: #222; }\n"
    "table { border-collapse: collapse; margin-top: .5rem; }\n"
    "th, td { border: 1px solid #ccc; padding: .4rem .8rem; text-align: left; }\n"
    ".me { font-weight: 600; background: #f3f6ff; }\n"
    ".exit { color: #0a7a0a; font-weight: 600; }\n"
    "code { background: #f4f4f4; padding: .1rem .3rem; border-radius: 3px; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Emberlane</h1>\n";

// The idle limit of a browser connection between and during requests.
constexpr std::chrono::seconds kIdleLimit{60};
constexpr uint32_t kHeaderLimit = 16 * 1024;

}  // namespace

std::string HumanBytes(int64_t n) {
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  }
  return buf;
}

namespace {

void RenderUsage(std::string& out, const api::Usage& u) {
  out.append("<h2>Use of this exit</h2>\n");
  if (u.MemberRate > 0) out.append("<p>At most ").append(HumanBytes(u.MemberRate)).append("/s per member, each way.</p>\n");
  out.append(
      "<table id=\"usage\">\n<tr><th>Label</th><th>Virtual IP</th><th>Today</th><th>Last 30 days</th>"
      "<th>Open</th><th>Connections</th></tr>\n");
  for (const auto& m : u.Members) {
    out.append("<tr><td>");
    AppendEscaped(out, m.Label.empty() ? m.PeerID : m.Label);
    out.append("</td><td>");
    AppendEscaped(out, m.VirtualIP);
    out.append("</td><td>");
    out.append(HumanBytes(m.TodayUp + m.TodayDown));
    out.append("</td><td>");
    out.append(HumanBytes(m.BytesUp + m.BytesDown));
    out.append("</td><td>").append(std::to_string(m.Active));
    out.append("</td><td>").append(std::to_string(m.Total)).append("</td></tr>\n");
  }
  out.append("</table>\n");
}

}  // namespace

void RenderStatusHTML(std::string& out, const api::DirectoryResponse& dir, std::string_view self,
                      std::string_view exit, const api::Usage* usage) {
  out.append(kHead);
  out.append("<p>Your virtual IP: <code>");
  AppendEscaped(out, self);
  out.append("</code>");
  if (!exit.empty()) {
    out.append(" \xC2\xB7 routing through <code>");
    AppendEscaped(out, exit);
    out.append("</code>");
  }
  out.append("</p>\n");
  static const std::vector<api::MemberInfo> kNone;
  const auto& members = dir.Members ? *dir.Members : kNone;
  out.append("<h2>Members (").append(std::to_string(members.size())).append(")</h2>\n");
  out.append("<table>\n<tr><th>Virtual IP</th><th>Peer</th><th>Label</th><th>Role</th></tr>\n");
  for (const auto& m : members) {
    out.append(m.VirtualIP == self ? "<tr class=\"me\">" : "<tr>");
    out.append("<td>");
    AppendEscaped(out, m.VirtualIP);
    out.append("</td><td><code>");
    AppendEscaped(out, m.PeerID);
    out.append("</code></td><td>");
    AppendEscaped(out, m.Label);
    out.append("</td><td>");
    if (m.IsExit) out.append("<span class=\"exit\">exit</span>");
    if (m.Subnets && !m.Subnets->empty()) {
      out.append(" subnets: ");
      for (const auto& s : *m.Subnets) {
        out.append("<code>");
        AppendEscaped(out, s);
        out.append("</code> ");
      }
    }
    out.append("</td></tr>\n");
  }
  out.append("</table>\n");
  if (usage) RenderUsage(out, *usage);
  out.append("</body>\n</html>\n");
}

StatusPage::StatusPage(DirectoryFetcher fetch, std::string self, std::string exit, UsageFetcher usage)
    : fetch_(std::move(fetch)), self_(std::move(self)), exit_(std::move(exit)), usage_(std::move(usage)) {}

StatusResponse StatusPage::Handle() const {
  auto dir = fetch_ ? fetch_() : Result<api::DirectoryResponse>(Fail("no directory source"));
  if (!dir) return StatusResponse{502, "text/plain; charset=utf-8", dir.error().message() + "\n"};
  StatusResponse r{200, "text/html; charset=utf-8", {}};
  std::optional<api::Usage> usage;
  if (usage_) usage = usage_();
  RenderStatusHTML(r.body, *dir, self_, exit_, usage ? &*usage : nullptr);
  return r;
}

namespace {

awaitable<StatusResponse> HandleOn(std::shared_ptr<const StatusPage> page) { co_return page->Handle(); }

awaitable<void> Session(tcp::socket socket, std::shared_ptr<const StatusPage> page,
                        asio::any_io_executor blocking_ex) {
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    // Only the header is read: the page is the same whatever the request
    // says. A request with a body ends the connection after the answer, so
    // its body is never mistaken for the next request.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream.expires_after(kIdleLimit);
    auto [rec, rn] = co_await http::async_read_header(stream, buf, parser, use_nothrow);
    if (rec) break;
    const auto& req = parser.get();
    bool keep_alive = req.keep_alive() && parser.is_done();
    bool head = req.method() == http::verb::head;

    auto task = HandleOn(page);
    // Out of reach of the connection's cancellation: the fetch blocks and
    // cannot be cut short, and a cancellation forwarded into a coroutine on
    // the pool can end the pool's thread.
    auto [eptr, r] = co_await asio::co_spawn(blocking_ex, std::move(task),
                                             asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow));
    if (eptr) r = StatusResponse{500, "text/plain; charset=utf-8", "internal error\n"};

    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.set(http::field::content_type, r.content_type);
    if (r.status != 200) res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive);
    res.body() = std::move(r.body);
    res.prepare_payload();
    stream.expires_after(kIdleLimit);
    boost::system::error_code wec;
    if (head) {
      http::response_serializer<http::string_body> sr(res);
      std::tie(wec, std::ignore) = co_await http::async_write_header(stream, sr, use_nothrow);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(stream, res, use_nothrow);
    }
    if (wec || !keep_alive) break;
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace

awaitable<Result<void>> ServeStatusPage(tcp::acceptor& acceptor, std::shared_ptr<const StatusPage> page,
                                        asio::any_io_executor blocking_ex) {
  TaskGroup sessions;
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_nothrow);
    if (ec) {
      auto kind = ec == asio::error::operation_aborted ? ErrorKind::kCancelled : ErrorKind::kGeneric;
      co_return Fail("accept: " + ec.message(), kind);
    }
    auto session = Session(std::move(socket), page, blocking_ex);
    sessions.Spawn(strand, "status page session", std::move(session));
  }
}

}  // namespace emberlane::client
