// The control API: HTTP requests in, engine calls, the engine's records out
// as JSON. Framework-free: the shared HTTP server (common/http_server.h)
// reads the requests and writes the replies.
//
//   GET  /api/status      Status
//   GET  /api/peers       {"relay":{"peer_id":"","addrs":null},"members":[...]}
//   GET  /api/exits       {"exits":[...]}
//   GET  /api/metrics     Metrics
//   GET  /api/usage       Usage
//   POST /api/join        {"coordinator_url","invite"} or {"link"} -> Status
//   POST /api/connect     {"exit_peer_id","hops"} -> Status
//   POST /api/disconnect  (any body) -> Status
//   POST /api/provide     {"enabled","member_rate"} -> {"needs_consent":B,"status":Status}
//                         member_rate: "20MB/s" or bytes per second; absent keeps the cap
//   GET  /                the built-in control page; 404 for any other path
//
// Every /api/ route refuses a foreign Origin (403) and a missing or wrong
// token (401). A route for GET answers HEAD too; a method no route for the
// path accepts gets 405 with Allow; a path that is not in clean form is
// redirected (301) to its clean form.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_server.h"
#include "control/engine.h"

namespace emberlane::control {

using Request = HttpRequest;
using Response = HttpResponse;

class Handler {
 public:
  // The page route serves page; without one it answers 500 "ui missing".
  // The engine must outlive the handler.
  Handler(Engine& eng, std::string token, std::optional<std::string_view> page);

  // Answers one request. Blocks while the engine works; call it off the
  // event loops. A HEAD request is answered as the GET would be; leaving
  // out the body is the server's part.
  Response ServeHTTP(const Request& req) const;

 private:
  using Route = Response (Handler::*)(const Request&) const;
  static const HttpRoutes<Route>& Routes();
  Response Protected(const Request& req, Route route) const;
  Response Status(const Request& req) const;
  Response Peers(const Request& req) const;
  Response Exits(const Request& req) const;
  Response Metrics(const Request& req) const;
  Response Usage(const Request& req) const;
  Response Join(const Request& req) const;
  Response Connect(const Request& req) const;
  Response Disconnect(const Request& req) const;
  Response Provide(const Request& req) const;

  Engine& eng_;
  const std::string token_;
  const std::optional<std::string_view> page_;
};

// The handler for eng with the control page built into the executable.
std::shared_ptr<const Handler> NewHandler(Engine& eng, std::string token);

// The control page built into the executable; nullopt when the build had none.
std::optional<std::string_view> BuiltinPage();

// Origin check: absent or empty, or exactly "http://127.0.0.1" or
// "http://localhost", optionally followed by ":" and a decimal port.
bool OriginAllowed(std::optional<std::string_view> origin);

// The clean form of a request path: a leading "/", no doubled slashes, no
// "." or ".." segments; a trailing slash is kept.
std::string CleanPath(std::string_view path);

}  // namespace emberlane::control
