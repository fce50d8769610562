/*
 * Serves HTTP/1 connections with coroutines. Serve accepts sockets and spawns a Session for each
 * on a strand of its own; the session reads a request, awaits the handler, sends the reply and
 * repeats while the connection may be kept. Both sides work on one Shared, which holds the
 * options, the handler and the count of active connections that Serve checks against its limit.
 * ServeBlocking builds on this for plain functions, passing each request to a pool through
 * CallBlocking.
 */
#include "common/http_server.h"

#include <atomic>
#include <cerrno>
#include <exception>
#include <tuple>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/text.h"

namespace emberlane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// How often an accept loop at the connection limit looks whether one has
// ended. (A wake-up from the ending connection would need an I/O object
// that the connection could outlive: connections end as late as their
// loop's shutdown.)
constexpr std::chrono::milliseconds kLimitPoll{20};

// How long a refused connection drops what the client still sends, and how
// much of it at most.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 256 * 1024;

// Session and Serve switch off the exception that a cancelled coroutine would get at its next
// co_await, so a session has to ask for the state itself.
awaitable<bool> Cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Takes fn by value so that the callable lives in the coroutine's frame while it runs on the pool.
awaitable<HttpResponse> Call(std::function<HttpResponse()> fn) { co_return fn(); }

// Accept errors that may pass while the listener itself is still good; Serve waits and tries again
// after them.
bool IsTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

// Beast's HTTP errors share one category, and bad_target serves only to get hold of it. The two
// exceptions mean that the client stopped sending, which deserves no 400. The size limit errors
// belong to the category too, so Session must test for them first.
bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

HttpResponse DefaultRefusal(int status) {
  switch (status) {
    case 413:
      return PlainTextReply(status, "request body too large");
    case 431:
      return PlainTextReply(status, "request header fields too large");
    case 400:
      return PlainTextReply(status, "bad request");
    default:
      return PlainTextReply(status, "internal error");
  }
}

}  // namespace

// Each session holds a shared_ptr to this, so the options and the handler last until the final
// session ends, even if the HttpServer is gone by then. The count is atomic because sessions on
// different strands may change it at the same time.
struct HttpServer::Shared {
  HttpServerOptions opts;
  HttpHandler handler;
  std::atomic<size_t> active{0};

  HttpResponse Refusal(int status) const { return opts.refusal ? opts.refusal(status) : DefaultRefusal(status); }

  void Ended() { --active; }

  awaitable<void> Session(std::shared_ptr<Shared> self, tcp::socket socket);
};

// Awaitables that take arguments with destructors are built before the
// co_await: g++ 12 can destroy a temporary of a co_await expression twice.

namespace {

// Writes r; for a HEAD request only the header, with the Content-Length
// the GET would have had.
awaitable<bool> Send(beast::tcp_stream& stream, HttpResponse r, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [k, v] : r.headers) res.set(k, v);
  res.body() = std::move(r.body);
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it has to follow the body's assignment. The HEAD branch
  // relies on this, as it sends the header alone.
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

// Closing at once with unread input would reset the connection, and the
// reset can destroy the last reply before the client reads it. So stop
// sending, then read and drop what the client still sends, for a bounded
// while.
awaitable<void> Linger(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // Set once for the whole loop, so a client that sends slowly cannot extend it.
  stream.expires_after(kLingerTime);
  std::vector<char> scratch(16384);
  size_t dropped = 0;
  // Tested before each read, so the total may pass the limit by less than one scratch buffer.
  while (dropped < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_nothrow);
    if (rec) break;
    dropped += n;
  }
  stream.expires_never();
}

}  // namespace

// Runs one connection from first request to close. self is not used for access alone: it keeps the
// Shared, and so this, alive while the coroutine is suspended.
awaitable<void> HttpServer::Shared::Session(std::shared_ptr<Shared> self, tcp::socket socket) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Undoes the increment made in Serve on every way out, the early co_return included.
  struct Release {
    Shared& s;
    ~Release() { s.Ended(); }
  } release{*self};

  boost::system::error_code ec;
  std::string remote;
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = ep.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  // Outlives the single request because a read may already have brought in the start of the next
  // one.
  beast::flat_buffer buf;
  // The deadline armed before the header also covers the body read after it; it is armed anew for
  // the reply. An idle_timeout of zero means no deadline.
  auto arm = [&] {
    if (opts.idle_timeout.count() > 0) {
      stream.expires_after(opts.idle_timeout);
    } else {
      stream.expires_never();
    }
  };
  bool unread = false;  // input left on the connection that nobody will read

  while (!co_await Cancelled()) {
    // A parser handles one message, so each request gets a new one, with its limits set before the
    // first read.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.max_header));
    parser.body_limit(opts.max_body);
    arm();
    auto [rec, n] = co_await http::async_read_header(stream, buf, parser, use_nothrow);
    if (!rec && !parser.is_done() && opts.read_body) {
      // Such a client may hold back its body until it sees this interim reply.
      if (EqualFoldASCII(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        auto [cec, cn] = co_await http::async_write(stream, cont, use_nothrow);
        if (cec) break;
      }
      std::tie(rec, n) = co_await http::async_read(stream, buf, parser, use_nothrow);
    }
    if (rec) {
      // The connection cannot be read further after any of these.
      int status = 0;
      if (rec == http::error::body_limit) {
        status = 413;
      } else if (rec == http::error::header_limit) {
        status = 431;
      } else if (IsParseError(rec)) {
        status = 400;
      }
      if (status != 0) {
        arm();
        // 11 stands for HTTP/1.1 in Beast; the request's own version may not have been parsed.
        auto send = Send(stream, Refusal(status), 11, false, false);
        unread = co_await std::move(send);
      }
      break;
    }

    auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote_address = remote;
    // With body bytes still unread the connection cannot be kept, because they would be taken for
    // the next request.
    bool keep_alive = msg.keep_alive() && parser.is_done();
    bool head = msg.method() == http::verb::head;
    unsigned version = msg.version();

    // The handler's running time must not count against the idle deadline.
    stream.expires_never();
    HttpResponse res;
    bool failed = false;
    try {
      res = co_await handler(req);
    } catch (...) {
      failed = true;
    }
    if (failed) res = Refusal(500);
    // The callback gets the bare socket and must write the whole reply, as status, headers and
    // body are not sent here. The connection counts as active until the callback's awaitable
    // finishes. After release_socket the stream has nothing left to close, hence the direct
    // return.
    if (res.stream) {
      auto handed = res.stream(std::make_shared<tcp::socket>(stream.release_socket()));
      co_await std::move(handed);
      co_return;
    }
    arm();
    auto send = Send(stream, std::move(res), version, keep_alive, head);
    if (!co_await std::move(send)) break;
    if (!keep_alive) {
      // True when the handler answered without the body having been read; Linger then drops what
      // is still arriving.
      unread = !parser.is_done();
      break;
    }
  }
  if (unread && !co_await Cancelled()) co_await Linger(stream);
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

// Returns the first match in any letter case, as a view into this request. nullopt tells a missing
// header from an empty one, which the HttpResponse version does not.
std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view HttpRequest::Path() const {
  std::string_view t = target;
  // Without a '?' find gives npos and substr returns the whole target; "/a?b=1" gives "/a".
  return t.substr(0, t.find('?'));
}

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

HttpResponse PlainTextReply(int status, std::string_view message) {
  std::string body(message);
  body.push_back('\n');
  return HttpResponse(status, {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                      std::move(body));
}

awaitable<HttpResponse> CallBlocking(asio::any_io_executor pool, std::function<HttpResponse()> fn) {
  // The empty cancellation slot keeps a cancellation of the caller from reaching the call, so the
  // await ends only when fn has returned or thrown.
  auto call = asio::co_spawn(pool, Call(std::move(fn)),
                             asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow));
  auto [eptr, res] = co_await std::move(call);
  // Passes an exception from fn on to the awaiting code; in a session it becomes the 500 reply.
  if (eptr) std::rethrow_exception(eptr);
  co_return std::move(res);
}

awaitable<Result<void>> ServeBlocking(tcp::acceptor& acceptor, HttpServerOptions opts, asio::any_io_executor pool,
                                      std::function<HttpResponse(const HttpRequest&)> fn) {
  // One copy of fn serves all requests and is kept alive by each call under way. Calls for
  // different connections may overlap if the pool has several threads, so fn must allow for that.
  auto shared_fn = std::make_shared<const std::function<HttpResponse(const HttpRequest&)>>(std::move(fn));
  HttpServer server(std::move(opts), [shared_fn, pool](HttpRequest& req) {
    return CallBlocking(pool, [shared_fn, req = std::move(req)] { return (*shared_fn)(req); });
  });
  co_return co_await server.Serve(acceptor);
}

HttpServer::HttpServer(HttpServerOptions opts, HttpHandler handler) : shared_(std::make_shared<Shared>()) {
  shared_->opts = std::move(opts);
  shared_->handler = std::move(handler);
}

HttpServer::~HttpServer() { sessions_.CancelAll(); }

bool HttpServer::Close(std::string_view owner, std::chrono::milliseconds bound) { return sessions_.Close(owner, bound); }

size_t HttpServer::connections() const { return shared_->active; }

// Runs until accepting ends and so returns only errors: kCancelled when the acceptor was closed or
// the wait cancelled, kGeneric otherwise.
awaitable<Result<void>> HttpServer::Serve(tcp::acceptor& acceptor) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const size_t limit = shared_->opts.max_connections;
  const std::string task = shared_->opts.name + " session";
  std::chrono::milliseconds pause{0};
  for (;;) {
    // While the limit is reached nothing is accepted, and new clients wait in the system's listen
    // queue. A limit of 0 means none.
    while (limit > 0 && shared_->active >= limit) {
      asio::steady_timer t(acceptor.get_executor(), kLimitPoll);
      auto [tec] = co_await t.async_wait(use_nothrow);
      // No accept is pending during this wait, so a closed acceptor has to be noticed here.
      if (tec || !acceptor.is_open()) co_return Fail("accept: operation canceled", ErrorKind::kCancelled);
    }
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_nothrow);
    // The waits run 5, 10, 20 ms and so on up to 640, then stay at 1000; a successful accept
    // starts them over.
    if (ec && IsTemporary(ec) && acceptor.is_open()) {
      // Out of descriptors or memory, or a connection gone before it was
      // taken: wait a little, longer each time, and go on serving.
      pause = pause.count() == 0 ? std::chrono::milliseconds(5) : std::min(pause * 2, std::chrono::milliseconds(1000));
      asio::steady_timer t(acceptor.get_executor(), pause);
      auto [tec] = co_await t.async_wait(use_nothrow);
      if (!tec) continue;
      // Lets the code below report the interrupted wait instead of the accept error that led to
      // it.
      ec = tec;
    }
    if (ec) {
      bool ended = ec == asio::error::operation_aborted || !acceptor.is_open();
      co_return Fail("accept: " + ec.message(), ended ? ErrorKind::kCancelled : ErrorKind::kGeneric);
    }
    pause = std::chrono::milliseconds(0);
    // Counted before the spawn, since the session may end, and count itself out, before Spawn
    // returns. A session that never ran has built no Release, so its count is taken back below.
    ++shared_->active;
    if (!sessions_.Spawn(strand, task, shared_->Session(shared_, std::move(socket)))) {
      // Closed: the session was dropped without running.
      --shared_->active;
    }
  }
}

}  // namespace emberlane
