// The HTTP/1.1 server every listener of the system serves through: the
// control API, the status page and the coordinator. Boost.Beast reads and
// writes the messages; handlers see only HttpRequest and HttpResponse.
//
// A connection is one task of the server's group, on a strand of the
// acceptor's executor, and answers its requests one after another:
// - a request's header beyond max_header is refused with 431, its body
//   beyond max_body with 413, a malformed one with 400, and the connection
//   ends; after such a refusal the server lingers (stops sending, drops
//   what the client still sends for a bounded while) so that the refusal
//   is not lost to a reset;
// - "Expect: 100-continue" is answered with 100 before the body is read;
// - reading a request (the wait for it included) and writing a reply are
//   each bounded by idle_timeout; a handler's own time is not;
// - a HEAD request's reply goes out without its body, with the
//   Content-Length the body has;
// - a handler that throws gets its request a 500.
//
// A reply with a stream hands the connection over to it: the handler's
// stream writes what it likes (an event stream) and the connection ends
// with it.
//
// Accepting backs off on errors that pass (out of descriptors or memory, a
// connection gone before it was taken) and waits, at max_connections, for
// a connection to end before it accepts the next.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/asio.h"
#include "common/error.h"
#include "common/tasks.h"

namespace emberlane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // the request target: path and query as sent
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // the client's IP address as text; empty when unknown

  // The first value of a header (case-insensitive name); nullopt when absent.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The target up to its query.
  std::string_view Path() const;
};

// Takes over a connection once the handler has answered; the connection
// ends when it returns. It runs in the connection's task, whose
// cancellation reaches it.
using HttpStream = std::function<awaitable<void>(std::shared_ptr<tcp::socket>)>;

struct HttpResponse {
  HttpResponse(int status_code = 200, HttpHeaders header_fields = {}, std::string content = {})
      : status(status_code), headers(std::move(header_fields)), body(std::move(content)) {}

  int status = 200;
  HttpHeaders headers;  // in order; a later one of the same name replaces an earlier one
  std::string body;
  HttpStream stream;  // when set, nothing else of the reply is written

  // The first value of a header (case-insensitive name); empty when absent.
  std::string_view Header(std::string_view name) const;
};

using HttpHandler = std::function<awaitable<HttpResponse>(HttpRequest&)>;

// Runs fn, which blocks, on pool (threads that are not runtime threads) and
// awaits its reply there, out of reach of the caller's cancellation:
// blocking code cannot be cut short, and a cancellation forwarded into a
// coroutine on another executor can end that executor's thread. An
// exception from fn is rethrown here.
awaitable<HttpResponse> CallBlocking(asio::any_io_executor pool, std::function<HttpResponse()> fn);

// A plain-text refusal: "text/plain; charset=utf-8", nosniff, and the
// message and a line end as the body.
HttpResponse PlainTextReply(int status, std::string_view message);

struct HttpServerOptions {
  std::string name = "http";  // connection tasks are "NAME session"
  size_t max_header = 16 * 1024;
  size_t max_body = 64 * 1024;
  // False: request bodies are not read; a request that has one ends its
  // connection after the reply, so that its body is not taken for the next
  // request.
  bool read_body = true;
  size_t max_connections = 0;                 // 0: no limit
  std::chrono::milliseconds idle_timeout{0};  // 0: none
  // What a refused request gets (400, 413, 431, 500); empty: PlainTextReply
  // with "bad request", "request body too large", "request header fields
  // too large" and "internal error".
  std::function<HttpResponse(int status)> refusal;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions opts, HttpHandler handler);
  // Cancels the connections still open; it cannot wait here, so owners
  // Close first.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves every connection accepted from acceptor until accepting fails
  // for good, the acceptor is closed or the loop is cancelled; returns the
  // error (kCancelled for a close or a cancellation). Call it once; the
  // connections outlive it until Close.
  awaitable<Result<void>> Serve(tcp::acceptor& acceptor);

  // Ends every connection and waits up to bound for them (see
  // TaskGroup::Close); connections accepted later are dropped.
  bool Close(std::string_view owner, std::chrono::milliseconds bound);

  // Connections open now.
  size_t connections() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  TaskGroup sessions_;
};

// Serves fn, which blocks, on every connection accepted from acceptor
// (HttpServer::Serve with opts); each request's fn runs on pool, as
// CallBlocking runs it. The connections end when it returns.
awaitable<Result<void>> ServeBlocking(tcp::acceptor& acceptor, HttpServerOptions opts, asio::any_io_executor pool,
                                      std::function<HttpResponse(const HttpRequest&)> fn);

// A route table: method and exact path to a handler of type H. A route for
// GET answers HEAD too when get_answers_head.
template <class H>
class HttpRoutes {
 public:
  struct Route {
    std::string method;
    std::string path;
    H handler;
  };
  struct Match {
    const H* handler = nullptr;        // the route for method and path
    std::vector<std::string> allowed;  // the methods the path's routes take, sorted
    bool path_known() const { return !allowed.empty(); }
  };

  HttpRoutes(std::initializer_list<Route> routes, bool get_answers_head = true)
      : routes_(routes), get_answers_head_(get_answers_head) {}

  Match Find(std::string_view method, std::string_view path) const {
    Match m;
    for (const Route& r : routes_) {
      if (r.path != path) continue;
      bool head = get_answers_head_ && r.method == "GET";
      if (!m.handler && (r.method == method || (head && method == "HEAD"))) m.handler = &r.handler;
      m.allowed.push_back(r.method);
      if (head) m.allowed.emplace_back("HEAD");
    }
    SortUnique(m.allowed);
    return m;
  }

  // The value of an Allow header for methods: "GET, HEAD".
  static std::string Allow(std::vector<std::string> methods) {
    SortUnique(methods);
    std::string out;
    for (const auto& m : methods) out.append(out.empty() ? "" : ", ").append(m);
    return out;
  }

 private:
  static void SortUnique(std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  }

  std::vector<Route> routes_;
  bool get_answers_head_;
};

}  // namespace emberlane
