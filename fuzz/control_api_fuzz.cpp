// The control API's request handling against a fake engine. An input whose
// first byte is even is one request handed to the handler:
//   byte 1     the method (GET, HEAD, POST, PUT or the first line)
//   byte 2     the Authorization header: none, "Bearer <token>", the bare
//              token, or the next line
//   byte 3     the Origin header: none, an allowed one, or the next line
//   then       the target up to a line end, the body after it.
// The engine may only be reached by a request with the token and an allowed
// origin; a redirect goes to a clean local path that is not redirected
// again, and HEAD is answered as GET. An odd first byte writes the input to
// the HTTP server as it is.
#include <atomic>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "common/runtime.h"
#include "control/handler.h"
#include "control/server.h"
#include "fuzz/fuzz.h"
#include "fuzz/loopback_client.h"

using namespace emberlane;
using namespace emberlane::control;

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

class FakeEngine : public Engine {
 public:
  Result<void> Connect(const std::string&) override { return Answer(); }
  Result<void> ConnectVia(const std::string&, int64_t) override { return Answer(); }
  Result<void> Disconnect() override { return Answer(); }
  Result<std::vector<api::ExitHealth>> Exits() override {
    if (auto r = Answer(); !r) return Fail(r.error());
    api::ExitHealth e;
    e.peer_id = kPeer;
    return std::vector<api::ExitHealth>{e};
  }
  Result<void> Join(const std::string&, const std::string&) override { return Answer(); }
  Result<api::Metrics> Metrics() override {
    if (auto r = Answer(); !r) return Fail(r.error());
    return api::Metrics{};
  }
  Result<api::List<api::MemberInfo>> Peers() override {
    if (auto r = Answer(); !r) return Fail(r.error());
    return api::List<api::MemberInfo>{};
  }
  Result<bool> SetProvide(bool enabled, std::optional<int64_t>) override {
    if (auto r = Answer(); !r) return Fail(r.error());
    return enabled;
  }
  Result<api::Usage> Usage() override {
    if (auto r = Answer(); !r) return Fail(r.error());
    api::Usage u;
    u.members.push_back(api::MemberUsage{"12D3KooW", "100.64.0.3", "<b>lab</b>", 1, 2, 1, 2, 0, 1, 5});
    return u;
  }
  api::Status Status() override {
    ++calls;
    api::Status s;
    s.joined = true;
    s.virtual_ip = "100.64.0.2";
    return s;
  }

  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};

 private:
  Result<void> Answer() {
    ++calls;
    if (failing) return Fail("engine says <no>\r\nX-Injected: 1");
    return {};
  }
};

// What may reach the engine: an origin the page itself or a local client
// sends, and the token with or without "Bearer ".
bool MayReachEngine(const Request& req) {
  auto origin = req.Header("Origin");
  if (origin && !origin->empty()) {
    std::string_view o = *origin;
    bool ok = false;
    for (std::string_view base : {"http://127.0.0.1", "http://localhost"}) {
      if (o.substr(0, base.size()) != base) continue;
      std::string_view port = o.substr(base.size());
      if (port.empty()) ok = true;
      if (port.size() >= 2 && port.size() <= 6 && port[0] == ':' &&
          port.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
        ok = std::stoul(std::string(port.substr(1))) <= 65535;
      }
    }
    if (!ok) return false;
  }
  auto auth = req.Header("Authorization");
  return auth && (*auth == kToken || *auth == std::string("Bearer ") + kToken);
}

bool Printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string_view Line(std::string_view& rest) {
  size_t n = rest.find('\n');
  std::string_view line = rest.substr(0, n);
  rest.remove_prefix(n == std::string_view::npos ? rest.size() : n + 1);
  return line;
}

void Direct(fuzz::Input& in) {
  static FakeEngine eng;
  static const Handler handler(eng, kToken, std::string_view("<!doctype html><title>page</title>\n"));
  const uint8_t method = in.Byte(), auth = in.Byte(), origin = in.Byte();
  eng.failing = in.Byte() & 1;
  std::string_view rest = in.RestText();
  Request req;
  static const char* kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  req.method = method % 5 < 4 ? kMethods[method % 5] : std::string(Line(rest));
  switch (auth % 4) {
    case 1: req.headers.emplace_back("Authorization", std::string("Bearer ") + kToken); break;
    case 2: req.headers.emplace_back("authorization", kToken); break;
    case 3: req.headers.emplace_back("Authorization", std::string(Line(rest))); break;
  }
  switch (origin % 3) {
    case 1: req.headers.emplace_back("Origin", "http://localhost:8765"); break;
    case 2: req.headers.emplace_back("Origin", std::string(Line(rest))); break;
  }
  req.target = std::string(Line(rest));
  req.body = std::string(rest);

  const int before = eng.calls;
  const Response r = handler.ServeHTTP(req);
  if (eng.calls != before) fuzz::Check(MayReachEngine(req));
  switch (r.status) {
    case 200: case 301: case 400: case 401: case 403: case 404: case 405: case 500: case 502: break;
    default: fuzz::Check(false);
  }
  if (r.status == 405) fuzz::Check(!r.Header("Allow").empty());
  if (r.status == 301) {
    // A redirect stays on this host ("//host" would leave it) and lands
    // where nothing redirects again.
    std::string_view loc = r.Header("Location");
    fuzz::Check(loc.size() >= 1 && loc[0] == '/' && (loc.size() == 1 || loc[1] != '/'));
    if (Printable(req.target)) fuzz::Check(Printable(loc));
    Request again = req;
    again.target = std::string(loc);
    fuzz::Check(handler.ServeHTTP(again).status != 301);
  }
  if (req.method == "HEAD") {
    Request get = req;
    get.method = "GET";
    const Response g = handler.ServeHTTP(get);
    fuzz::Check(g.status == r.status && g.headers == r.headers && g.body == r.body);
  }
}

struct Server {
  Runtime rt{1};
  asio::thread_pool calls{2};
  FakeEngine eng;
  std::shared_ptr<const Handler> handler =
      std::make_shared<const Handler>(eng, kToken, std::string_view("<!doctype html><title>page</title>\n"));
  tcp::acceptor acceptor{rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  uint16_t port = acceptor.local_endpoint().port();

  Server() { asio::co_spawn(rt.executor(), Serve(acceptor, handler, calls.get_executor()), asio::detached); }
};

void OverHTTP(ByteSpan data) {
  static Server* s = new Server();  // lives to the end of the process
  fuzz::SendToLoopback(s->port, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (in.Byte() & 1) {
    OverHTTP(in.Rest());
  } else {
    Direct(in);
  }
  return 0;
}
