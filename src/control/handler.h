// The control API: HTTP requests in, engine calls, the engine's records out
// as JSON. Framework-free: the server (server.h) turns Beast messages into a
// Request and writes the Response back.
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

#include "control/engine.h"

namespace emberlane::control {

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the request target: path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive name); nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // The first value of a header (case-insensitive name); empty when absent.
  std::string_view Header(std::string_view name) const;
};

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
  friend struct RouteTable;
  Response Protected(const Request& req, Response (Handler::*route)(const Request&) const) const;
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
