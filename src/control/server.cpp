#include "control/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/runtime.h"

namespace emberlane::control {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

Response Refusal(int status, std::string_view message) {
  std::string body(message);
  body.push_back('\n');
  return Response{status,
                  {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                  std::move(body)};
}

awaitable<Response> Call(std::shared_ptr<const Handler> handler, Request req) { co_return handler->ServeHTTP(req); }

// Writes r; for a HEAD request only the header, with the Content-Length
// the GET would have had.
awaitable<bool> Send(beast::tcp_stream& stream, Response r, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [k, v] : r.headers) res.set(k, v);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  boost::system::error_code ec;
  if (head) {
    http::response_serializer<http::string_body> sr(res);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, sr, use_nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, res, use_nothrow);
  }
  co_return !ec;
}

// After refusing a request whose rest is still arriving: closing at once
// with unread input would reset the connection, and the reset can destroy
// the refusal before the client reads it. So stop sending, then read and
// drop what the client still sends, for a bounded while.
awaitable<void> Linger(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> scratch(16384);
  size_t dropped = 0;
  while (dropped < 4 * kMaxBodyBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_nothrow);
    if (rec) break;
    dropped += n;
  }
  stream.expires_never();
}

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool IsTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

awaitable<void> Session(tcp::socket socket, std::shared_ptr<const Handler> handler, asio::any_io_executor calls) {
  co_await asio::this_coro::throw_if_cancelled(false);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    parser.body_limit(kMaxBodyBytes);
    auto [ec, n] = co_await http::async_read_header(stream, buf, parser, use_nothrow);
    if (!ec && !parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        auto [cec, cn] = co_await http::async_write(stream, cont, use_nothrow);
        if (cec) break;
      }
      std::tie(ec, n) = co_await http::async_read(stream, buf, parser, use_nothrow);
    }
    if (ec) {
      // The connection cannot be read further after any of these.
      std::optional<Response> refusal;
      if (ec == http::error::body_limit) {
        refusal = Refusal(413, "request body too large");
      } else if (ec == http::error::header_limit) {
        refusal = Refusal(431, "request header fields too large");
      } else if (IsParseError(ec)) {
        refusal = Refusal(400, "bad request");
      }
      if (refusal) {
        if (co_await Send(stream, std::move(*refusal), 11, false, false)) co_await Linger(stream);
      }
      break;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    bool keep_alive = msg.keep_alive();
    bool head = msg.method() == http::verb::head;
    unsigned version = msg.version();

    auto call = Call(handler, std::move(req));
    // The call runs on its own, out of reach of the session's cancellation:
    // blocking code cannot be cut short, and a cancellation forwarded into a
    // coroutine on another executor can end that executor's thread.
    auto [eptr, res] =
        co_await asio::co_spawn(calls, std::move(call), asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow));
    if (eptr) res = Refusal(500, "internal error");
    if (!co_await Send(stream, std::move(res), version, keep_alive, head) || !keep_alive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

awaitable<Result<void>> Serve(tcp::acceptor& acceptor, std::shared_ptr<const Handler> handler,
                              asio::any_io_executor calls) {
  TaskGroup sessions;
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_nothrow);
    if (ec && IsTemporary(ec)) {
      // Out of descriptors or memory, or a connection gone before it was
      // taken: wait a little, longer each time, and go on serving.
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(acceptor.get_executor(), pause);
      auto [tec] = co_await t.async_wait(use_nothrow);
      if (!tec) continue;
      ec = tec;
    }
    if (ec) {
      auto kind = ec == asio::error::operation_aborted ? ErrorKind::kCancelled : ErrorKind::kGeneric;
      co_return Fail("accept: " + ec.message(), kind);
    }
    pause = std::chrono::milliseconds(0);
    sessions.Spawn(strand, "control session", Session(std::move(socket), handler, calls));
  }
}

}  // namespace emberlane::control
