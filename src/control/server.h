// Serves the control API over HTTP/1.1 (common/http_server.h) on the
// runtime's event loops. The handler calls the engine, which blocks, so every request
// is answered on a thread of a separate, bounded pool and awaited there; a
// slow call (a connect, the exit list) holds only its own request.
//
// Requests are capped: headers beyond kMaxHeaderBytes get 431, bodies
// beyond kMaxBodyBytes 413, and the connection ends, so a local process
// cannot make the daemon buffer without end. A connection that sends
// nothing for kIdleTimeout (or takes longer to read a reply) is closed; at
// kMaxConnections open, the next waits in the listen queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/asio.h"
#include "common/error.h"
#include "control/handler.h"

namespace emberlane::control {

inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
inline constexpr size_t kMaxConnections = 256;
inline constexpr std::chrono::seconds kIdleTimeout{120};

// Serves handler on every connection accepted from acceptor until
// accepting fails (or the acceptor is closed); returns that error. Each
// request's ServeHTTP runs on calls (a thread pool that is not a runtime
// thread). Connections are served on the acceptor's executor, one task each;
// they end with the returned coroutine.
awaitable<Result<void>> Serve(tcp::acceptor& acceptor, std::shared_ptr<const Handler> handler,
                              asio::any_io_executor calls);

}  // namespace emberlane::control
