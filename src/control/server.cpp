#include "control/server.h"

#include "common/http_server.h"

namespace emberlane::control {

awaitable<Result<void>> Serve(tcp::acceptor& acceptor, std::shared_ptr<const Handler> handler,
                              asio::any_io_executor calls) {
  HttpServerOptions opts;
  opts.name = "control";
  opts.max_header = kMaxHeaderBytes;
  opts.max_body = kMaxBodyBytes;
  opts.max_connections = kMaxConnections;
  opts.idle_timeout = kIdleTimeout;
  // Built before it is awaited: g++ 12 can destroy a temporary of a
  // co_await expression (here the handler's std::function) twice.
  auto serve = ServeBlocking(acceptor, std::move(opts), std::move(calls),
                             [handler](const HttpRequest& req) { return handler->ServeHTTP(req); });
  co_return co_await std::move(serve);
}

}  // namespace emberlane::control
