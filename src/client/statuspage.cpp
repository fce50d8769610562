/*
 * Renders the member directory as one HTML page and serves it over HTTP. For each request
 * ServeStatusPage has StatusPage::Handle run on the blocking executor; Handle fetches the
 * directory, then the usage report if there is a source for one, and passes both to
 * RenderStatusHTML, which appends the markup to the response body. A failed directory fetch
 * becomes a plain-text 502 instead of a page. The page object is shared and const, and nothing
 * fetched is kept between requests.
 */
#include "client/statuspage.h"

#include <cstdio>

#include "common/http_server.h"
#include "common/text.h"

namespace emberlane::client {

namespace {

// Ends with the body element still open; RenderStatusHTML closes it after the last section. The me
// and exit classes defined here are the ones its table rows use.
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
constexpr size_t kHeaderLimit = 16 * 1024;
// Browsers keep a few connections each; the page has few readers.
constexpr size_t kMaxConnections = 64;

}  // namespace

// Divides by 1000 until the value is below 1000: 1500000 becomes 1500, then 1.5 with u at 2,
// giving "1.5 MB". Plain bytes are printed from the integer without a decimal, so 999 gives "999
// B".
std::string HumanBytes(int64_t n) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  // The bound on u keeps the index inside units, so beyond the last unit the number itself grows:
  // 5000000000000000 gives "5000.0 TB".
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  }
  return buf;
}

namespace {

// Appends only a heading, an optional paragraph and a table, so it must be called while the body
// is still open. A member_rate of zero or less leaves out the sentence about the limit.
void RenderUsage(std::string& out, const api::Usage& u) {
  out.append("<h2>Use of this exit</h2>\n");
  if (u.member_rate > 0) out.append("<p>At most ").append(HumanBytes(u.member_rate)).append("/s per member, each way.</p>\n");
  out.append(
      "<table id=\"usage\">\n<tr><th>Label</th><th>Virtual IP</th><th>Today</th><th>Last 30 days</th>"
      "<th>Open</th><th>Connections</th></tr>\n");
  for (const auto& m : u.members) {
    out.append("<tr><td>");
    // A member without a label is shown by its peer ID, so the first column still identifies the
    // row. Both are escaped, as they come from outside the page.
    AppendHTMLEscaped(out, m.label.empty() ? m.peer_id : m.label);
    out.append("</td><td>");
    AppendHTMLEscaped(out, m.virtual_ip);
    out.append("</td><td>");
    out.append(HumanBytes(m.today_up + m.today_down));
    out.append("</td><td>");
    out.append(HumanBytes(m.bytes_up + m.bytes_down));
    out.append("</td><td>").append(std::to_string(m.active));
    out.append("</td><td>").append(std::to_string(m.total)).append("</td></tr>\n");
  }
  out.append("</table>\n");
}

}  // namespace

void RenderStatusHTML(std::string& out, const api::DirectoryResponse& dir, std::string_view self,
                      std::string_view exit, const api::Usage* usage) {
  out.append(kHead);
  out.append("<p>Your virtual IP: <code>");
  AppendHTMLEscaped(out, self);
  out.append("</code>");
  if (!exit.empty()) {
    out.append(" \xC2\xB7 routing through <code>");
    AppendHTMLEscaped(out, exit);
    out.append("</code>");
  }
  out.append("</p>\n");
  // A directory without a member list is rendered like an empty one, with a count of 0. The static
  // vector gives the reference something that outlives the loop.
  static const std::vector<api::MemberInfo> kNone;
  const auto& members = dir.members ? *dir.members : kNone;
  out.append("<h2>Members (").append(std::to_string(members.size())).append(")</h2>\n");
  out.append("<table>\n<tr><th>Virtual IP</th><th>Peer</th><th>Label</th><th>Role</th></tr>\n");
  for (const auto& m : members) {
    // The own row is found by comparing the unescaped address texts, so self must be written
    // exactly as the directory writes it.
    out.append(m.virtual_ip == self ? "<tr class=\"me\">" : "<tr>");
    out.append("<td>");
    AppendHTMLEscaped(out, m.virtual_ip);
    out.append("</td><td><code>");
    AppendHTMLEscaped(out, m.peer_id);
    out.append("</code></td><td>");
    AppendHTMLEscaped(out, m.label);
    out.append("</td><td>");
    if (m.is_exit) out.append("<span class=\"exit\">exit</span>");
    if (m.subnets && !m.subnets->empty()) {
      out.append(" subnets: ");
      for (const auto& s : *m.subnets) {
        out.append("<code>");
        AppendHTMLEscaped(out, s);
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
  // An empty fetcher is turned into an error result rather than called, since calling an empty
  // std::function throws; it then takes the same 502 path as a failed fetch.
  auto dir = fetch_ ? fetch_() : Result<api::DirectoryResponse>(Fail("no directory source"));
  if (!dir) return StatusResponse{502, "text/plain; charset=utf-8", dir.error().message() + "\n"};
  StatusResponse r{200, "text/html; charset=utf-8", {}};
  std::optional<api::Usage> usage;
  // Asked only once the directory has arrived, so a failed fetch costs no usage query. The local
  // optional must outlive the rendering below, which gets a pointer into it, or null when there is
  // no report.
  if (usage_) usage = usage_();
  RenderStatusHTML(r.body, *dir, self_, exit_, usage ? &*usage : nullptr);
  return r;
}

awaitable<Result<void>> ServeStatusPage(tcp::acceptor& acceptor, std::shared_ptr<const StatusPage> page,
                                        asio::any_io_executor blocking_ex) {
  HttpServerOptions opts;
  opts.name = "status page";
  opts.max_header = kHeaderLimit;
  // The page is the same whatever the request says, so only the header is
  // read; a request with a body ends its connection after the answer.
  opts.read_body = false;
  opts.max_connections = kMaxConnections;
  opts.idle_timeout = kIdleLimit;
  // Built before it is awaited: g++ 12 can destroy a temporary of a
  // co_await expression (here the page's std::function) twice.
  auto serve = ServeBlocking(acceptor, std::move(opts), std::move(blocking_ex), [page](const HttpRequest&) {
    StatusResponse r = page->Handle();
    HttpResponse res(r.status, {{"Content-Type", r.content_type}}, std::move(r.body));
    // The error text may quote what another server sent; this header stops browsers from guessing
    // that the plain text is HTML.
    if (r.status != 200) res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return res;
  });
  co_return co_await std::move(serve);
}

}  // namespace emberlane::client
