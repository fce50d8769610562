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
  HttpServer server(std::move(opts), [handler, calls](HttpRequest& req) -> awaitable<HttpResponse> {
    return CallBlocking(calls, [handler, req = std::move(req)] { return handler->ServeHTTP(req); });
  });
  co_return co_await server.Serve(acceptor);
}

}  // namespace emberlane::control
