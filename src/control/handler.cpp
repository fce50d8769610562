/*
 * Answers the HTTP requests of the control API and serves the built-in page. ServeHTTP decodes the
 * path, redirects one that is not in clean form and looks up the route; Protected then checks the
 * origin and the token before the route's method runs. Those methods read the JSON body where they
 * need one, call the Engine and turn its result into JSON or its error into a plain-text reply.
 * Paths that match no route fall through to the page, which needs no token.
 */
#include "control/handler.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "api/invite.h"
#include "api/json.h"
#include "common/rate.h"
#include "common/text.h"

namespace emberlane::control {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

Response JSONReply(std::string json) {
  json.push_back('\n');
  return Response{200, {{"Content-Type", "application/json"}}, std::move(json)};
}

Response ErrorReply(int status, std::string_view message) { return PlainTextReply(status, message); }

Response BadRequest() { return ErrorReply(400, "bad request"); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request path with its escapes decoded, for matching against the
// routes. nullopt when an escape is malformed. A decoded "/" inside a
// segment ("%2F") would make the path look like another one, so such a
// path decodes to a text that matches no route.
std::optional<std::string> DecodePath(std::string_view raw, bool* escaped_slash) {
  std::string out;
  out.reserve(raw.size());
  *escaped_slash = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    // Two digits must follow the '%': "%4" fails, since 0 + 2 >= 2, while "%41" passes and gives 4
    // * 16 + 1 = 65, an 'A'.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = Unhex(raw[i + 1]), lo = Unhex(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // The slash is still appended to the result; it is this flag that makes ServeHTTP skip the
    // route lookup.
    if (c == '/') *escaped_slash = true;
    out.push_back(c);
    i += 2;
  }
  return out;
}

Response Redirect(const Request& req, std::string location) {
  // A header value carries no raw bytes beyond ASCII.
  std::string loc;
  // The bytes are taken as unsigned so that the comparison and the shift work: 0xC3 becomes "%C3".
  for (unsigned char c : location) {
    if (c >= 0x80) {
      loc.push_back('%');
      loc.push_back(kUpperHex[c >> 4]);
      loc.push_back(kUpperHex[c & 0xf]);
    } else {
      loc.push_back(static_cast<char>(c));
    }
  }
  Response r{301, {}, {}};
  r.headers.emplace_back("Location", loc);
  // HEAD gets the body too: the server leaves it out but sends its length,
  // which must be the length the GET would get.
  if (req.method == "GET" || req.method == "HEAD") {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    // The location comes from the request, so it is escaped before it goes into the attribute.
    r.body = "<a href=\"" + HTMLEscape(loc) + "\">Moved Permanently</a>.\n\n";
  }
  return r;
}

// The fields of the request bodies; missing keys keep their zero values.
struct JoinBody {
  std::string coordinator_url, invite, link;
};
struct ConnectBody {
  std::string exit_peer_id;
  // Left at 0 when the key is missing, which Connect treats like any value below 2: no relays.
  int64_t hops = 0;
};
struct ProvideBody {
  bool enabled = false;
  // The cap as people write it ("20MB/s") or as bytes per second.
  std::optional<std::string> rate_text;
  // ReadProvide sets at most one of rate_text and rate; with both unset, the request named no cap.
  std::optional<int64_t> rate;
};

// Decodes the first JSON value of the body. Empty bodies, invalid JSON and
// values of the wrong type fail; anything after the first value is ignored.
Result<api::json::Object> ReadBody(const Request& req) {
  return api::json::Object::Parse(req.body, /*whole=*/false);
}

Result<JoinBody> ReadJoin(const Request& req) {
  EMB_TRY(o, ReadBody(req));
  JoinBody b;
  EMB_CHECK(o.String("coordinator_url", b.coordinator_url));
  EMB_CHECK(o.String("invite", b.invite));
  EMB_CHECK(o.String("link", b.link));
  return b;
}

Result<ConnectBody> ReadConnect(const Request& req) {
  EMB_TRY(o, ReadBody(req));
  ConnectBody b;
  EMB_CHECK(o.String("exit_peer_id", b.exit_peer_id));
  EMB_CHECK(o.Int("hops", b.hops));
  return b;
}

Result<ProvideBody> ReadProvide(const Request& req) {
  EMB_TRY(o, ReadBody(req));
  ProvideBody b;
  EMB_CHECK(o.Bool("enabled", b.enabled));
  std::string text;
  // member_rate may be a string or a number. Text is tried first and kept for Provide to parse,
  // with an empty one counting as no cap given; a value that is not a string must then be an
  // integer, or the body is refused.
  if (o.String("member_rate", text)) {
    if (!text.empty()) b.rate_text = text;
  } else {
    int64_t rate = 0;
    EMB_CHECK(o.Int("member_rate", rate));
    b.rate = rate;
  }
  return b;
}

// Compares the offered token with ours in time that depends only on the
// lengths, so a local process cannot learn the token byte by byte.
bool TokenMatches(std::string_view offered, std::string_view token) {
  // CRYPTO_memcmp reads token.size() bytes from both sides, so the lengths must agree first.
  if (offered.size() != token.size()) return false;
  return CRYPTO_memcmp(offered.data(), token.data(), token.size()) == 0;
}

}  // namespace

// Accepts a request without an Origin, as clients other than browsers send it, and otherwise only
// plain HTTP on the two loopback names with an optional port. The host must end where the base
// ends: after localhost, ":8080" passes, but ".example" fails because the next character is not
// ':'.
bool OriginAllowed(std::optional<std::string_view> origin) {
  if (!origin || origin->empty()) return true;
  for (std::string_view base : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (origin->substr(0, base.size()) != base) continue;
    std::string_view rest = origin->substr(base.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    // At most five digits, so stoul cannot overflow; ":99999" gets that far and fails the range
    // check.
    if (rest.empty() || rest.size() > 5) return false;
    if (!std::all_of(rest.begin(), rest.end(), IsDigit)) return false;
    return std::stoul(std::string(rest)) <= 65535;
  }
  return false;
}

// Drops empty and "." segments and lets ".." remove the one before it, or nothing at the root:
// "/a//b/../c/" collects a and b, drops b, adds c and gives "/a/c/". Cleaning a cleaned path
// changes nothing, which keeps ServeHTTP's redirect from looping.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t i = 0;
  // i may equal p.size(): the segment is then empty and skipped, and the next i ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) out.append("/").append(s);
  if (out.empty()) return "/";
  // A trailing slash is kept, so "/api/status/" counts as clean and is not redirected to
  // "/api/status".
  if (p.back() == '/') out.push_back('/');
  return out;
}

Handler::Handler(Engine& eng, std::string token, std::optional<std::string_view> page)
    : eng_(eng), token_(std::move(token)), page_(page) {}

std::shared_ptr<const Handler> NewHandler(Engine& eng, std::string token) {
  return std::make_shared<const Handler>(eng, std::move(token), BuiltinPage());
}

// Built once, on first use, and shared by every Handler: the entries are member pointers, which
// Protected calls on its own object.
const HttpRoutes<Handler::Route>& Handler::Routes() {
  static const HttpRoutes<Route> kRoutes = {
      {"GET", "/api/status", &Handler::Status},
      {"GET", "/api/peers", &Handler::Peers},
      {"GET", "/api/exits", &Handler::Exits},
      {"GET", "/api/metrics", &Handler::Metrics},
      {"GET", "/api/usage", &Handler::Usage},
      {"POST", "/api/join", &Handler::Join},
      {"POST", "/api/connect", &Handler::Connect},
      {"POST", "/api/disconnect", &Handler::Disconnect},
      {"POST", "/api/provide", &Handler::Provide},
  };
  return kRoutes;
}

Response Handler::ServeHTTP(const Request& req) const {
  std::string_view target = req.target;
  // Only targets that start with a slash are served; "*" or a full URL gets a 400.
  if (target.empty() || target.front() != '/') return BadRequest();
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  bool escaped_slash = false;
  auto path = DecodePath(raw_path, &escaped_slash);
  if (!path) return BadRequest();
  // Cleans the raw path, not the decoded one, so escapes reach the Location header as they were
  // sent. "/api//status?x=1" is sent on to "/api/status?x=1".
  std::string clean = CleanPath(raw_path);
  if (clean != raw_path) {
    if (!query.empty()) clean.append("?").append(query);
    return Redirect(req, std::move(clean));
  }

  bool get = req.method == "GET" || req.method == "HEAD";
  // The page route takes every path, for GET and HEAD.
  std::vector<std::string> allowed = {"GET", "HEAD"};
  if (!escaped_slash) {
    auto match = Routes().Find(req.method, *path);
    if (match.handler) return Protected(req, *match.handler);
    // Adds the methods the lookup reports for this path, so that a 405 names them in Allow besides
    // GET and HEAD.
    allowed.insert(allowed.end(), match.allowed.begin(), match.allowed.end());
  }
  // A GET or HEAD that found no route goes on to the page route and ends as a 404 unless its path
  // is "/".
  if (!get) {
    Response r = ErrorReply(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", HttpRoutes<Route>::Allow(std::move(allowed)));
    return r;
  }

  // The page route: not protected, the page holds no secret.
  if (escaped_slash || *path != "/") return ErrorReply(404, "404 page not found");
  if (!page_) return ErrorReply(500, "ui missing");
  return Response{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::string(*page_)};
}

// The origin is checked first, so a page from elsewhere gets a 403 whatever token it sends. A
// missing and a wrong token get the same 401.
Response Handler::Protected(const Request& req, Route route) const {
  if (!OriginAllowed(req.Header("Origin"))) return ErrorReply(403, "forbidden origin");
  auto auth = req.Header("Authorization");
  if (!auth) return ErrorReply(401, "unauthorized");
  std::string_view offered = *auth;
  // The prefix is optional and matched exactly; a header without it is compared whole.
  if (offered.substr(0, 7) == "Bearer ") offered.remove_prefix(7);
  if (!TokenMatches(offered, token_)) return ErrorReply(401, "unauthorized");
  return (this->*route)(req);
}

Response Handler::Status(const Request&) const { return JSONReply(api::ToJSON(eng_.Status())); }

Response Handler::Peers(const Request&) const {
  auto members = eng_.Peers();
  // The engine's message is the reply body unchanged, as its interface promises. Failures here, in
  // the other queries, and in Join and Connect give 502; Disconnect and Provide give 500.
  if (!members) return ErrorReply(502, members.error().message());
  api::DirectoryResponse dir;
  dir.members = std::move(*members);
  return JSONReply(api::ToJSON(dir));
}

Response Handler::Exits(const Request&) const {
  auto exits = eng_.Exits();
  if (!exits) return ErrorReply(502, exits.error().message());
  // The list is already encoded, so Raw inserts it as it stands instead of quoting it as a string.
  return JSONReply(api::json::ObjectWriter().Raw("exits", api::ToJSON(*exits)).Finish());
}

Response Handler::Metrics(const Request&) const {
  auto m = eng_.Metrics();
  if (!m) return ErrorReply(502, m.error().message());
  return JSONReply(api::ToJSON(*m));
}

Response Handler::Usage(const Request&) const {
  auto u = eng_.Usage();
  if (!u) return ErrorReply(502, u.error().message());
  return JSONReply(api::ToJSON(*u));
}

Response Handler::Join(const Request& req) const {
  auto body = ReadJoin(req);
  if (!body) return BadRequest();
  std::string coord = body->coordinator_url, invite = body->invite;
  // A link replaces both the address and the invite, even when the body carries them as well.
  if (!body->link.empty()) {
    auto link = api::ParseInviteLink(body->link);
    if (!link) return ErrorReply(400, link.error().message());
    coord = link->coord;
    invite = link->invite;
  }
  if (auto r = eng_.Join(coord, invite); !r) return ErrorReply(502, r.error().message());
  // Read after Join has returned, so the reply shows the new state.
  return JSONReply(api::ToJSON(eng_.Status()));
}

Response Handler::Connect(const Request& req) const {
  auto body = ReadConnect(req);
  if (!body) return BadRequest();
  // 0, 1 and negative counts all connect directly; 2 is the first that goes through a relay.
  auto r = body->hops < 2 ? eng_.Connect(body->exit_peer_id) : eng_.ConnectVia(body->exit_peer_id, body->hops);
  if (!r) return ErrorReply(502, r.error().message());
  return JSONReply(api::ToJSON(eng_.Status()));
}

Response Handler::Disconnect(const Request&) const {
  if (auto r = eng_.Disconnect(); !r) return ErrorReply(500, r.error().message());
  return JSONReply(api::ToJSON(eng_.Status()));
}

Response Handler::Provide(const Request& req) const {
  auto body = ReadProvide(req);
  if (!body) return BadRequest();
  std::optional<int64_t> rate = body->rate;
  if (body->rate_text) {
    auto parsed = ParseRate(*body->rate_text);
    if (!parsed) return ErrorReply(400, parsed.error().message());
    rate = *parsed;
  }
  // Covers both forms of the rate, and also applies when sharing is being turned off: a bad rate
  // fails the request before the engine is called.
  if (rate && *rate < 0) return ErrorReply(400, "invalid rate: negative");
  // The cap is passed on only when enabling. No value means none was given, whereas 0 asks for no
  // limit.
  auto needs_consent = eng_.SetProvide(body->enabled, body->enabled ? rate : std::nullopt);
  if (!needs_consent) return ErrorReply(500, needs_consent.error().message());
  // Missing consent is not an error: the reply is a 200 with needs_consent true and a status in
  // which nothing has changed.
  return JSONReply(api::json::ObjectWriter()
                       .Bool("needs_consent", *needs_consent)
                       .Raw("status", api::ToJSON(eng_.Status()))
                       .Finish());
}

}  // namespace emberlane::control
