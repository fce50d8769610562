// One WebSocket connection as a byte stream, over any stream Beast can run
// a WebSocket on: the transport's connections (TCP, TLS on TCP) and, for the
// frame reader's fuzzing, an in-memory stream.
#pragma once

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/asio.h"
#include "p2p/net/conn.h"

namespace emberlane::p2p::transport::ws {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// What a WebSocket connection is, read from its state after a failed read:
// a close frame with a normal code ends the stream; any other close, a
// connection that ends without one, or a broken frame is an error.
inline bool NormalClose(const websocket::close_reason& r) {
  return r.code == websocket::close_code::normal || r.code == websocket::close_code::going_away ||
         r.code == websocket::close_code::none;
}

// One WebSocket connection as a byte stream. Next is the socket, or TLS on
// the socket. Every Beast operation runs on the socket's executor, the
// connection's strand; Close, callable from anywhere, closes the socket
// there.
template <class Next>
class WsConn final : public net::Conn, public std::enable_shared_from_this<WsConn<Next>> {
 public:
  template <class... Args>
  explicit WsConn(std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }
  bool closed() const { return closed_; }

  // Configures the open connection: binary messages each written whole in
  // one frame, no limit on a message's size (reads take part of one at a
  // time), no timeouts of its own (the host's keep-alive watches the link).
  void Opened() {
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(0);
    ws_.set_option(websocket::stream_base::timeout{beast::websocket::stream_base::none(),
                                                   beast::websocket::stream_base::none(), false});
  }

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return Fail(Error("websocket closed", ErrorKind::kCancelled));
      if (eof_) co_return Fail(net::EndOfStream());
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
      if (ec) co_return Fail(ReadError(ec));
      // An empty message carries nothing: read on.
      if (n > 0) co_return n;
    }
  }

  awaitable<Result<void>> Write(ByteSpan data) override {
    if (auto s = WriteState(); !s) co_return s;
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_nothrow);
    if (ec) co_return Fail(IoError("websocket write", ec));
    co_return Result<void>{};
  }

  // The parts go out as one message.
  awaitable<Result<void>> WriteV(std::span<const ByteSpan> parts) override {
    if (auto s = WriteState(); !s) co_return s;
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(parts.size());
    for (const auto& p : parts)
      if (!p.empty()) bufs.emplace_back(p.data(), p.size());
    auto [ec, n] = co_await ws_.async_write(bufs, use_nothrow);
    if (ec) co_return Fail(IoError("websocket write", ec));
    co_return Result<void>{};
  }

  // WebSocket has no half-close: a normal close frame ends our side, and
  // the peer's reply ends the connection.
  awaitable<Result<void>> CloseWrite() override {
    if (auto s = WriteState(); !s) co_return s;
    write_closed_ = true;
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_nothrow);
    if (ec && ec != websocket::error::closed) co_return Fail(IoError("websocket close", ec));
    co_return Result<void>{};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ignored;
      auto& sock = beast::get_lowest_layer(self->ws_);
      if constexpr (requires { sock.shutdown(tcp::socket::shutdown_both, ignored); }) {
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
      } else {
        sock.close();  // an in-memory stream
      }
    });
  }

 private:
  Result<void> WriteState() const {
    if (closed_) return Fail("websocket closed", ErrorKind::kCancelled);
    if (write_closed_) return Fail("websocket: write after close", ErrorKind::kInvalid);
    return {};
  }

  Error IoError(const std::string& what, const boost::system::error_code& ec) const {
    if (closed_ || ec == asio::error::operation_aborted) return Error("websocket closed", ErrorKind::kCancelled);
    ErrorKind kind = ec == asio::error::connection_reset || ec == asio::error::broken_pipe ? ErrorKind::kReset
                                                                                            : ErrorKind::kGeneric;
    return Error(what + ": " + ec.message(), kind);
  }

  Error ReadError(const boost::system::error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      if (NormalClose(r)) {
        eof_ = true;
        return net::EndOfStream();
      }
      std::string why = "websocket closed by the peer with code " + std::to_string(r.code);
      if (!r.reason.empty()) why += " (" + std::string(r.reason.data(), r.reason.size()) + ")";
      return Error(why, ErrorKind::kReset);
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      return Error("websocket: connection ended without a close frame", ErrorKind::kReset);
    }
    return IoError("websocket read", ec);
  }

  std::shared_ptr<void> keep_;  // what the layers below need alive (the TLS context)
  websocket::stream<Next> ws_;
  std::atomic<bool> closed_{false};
  bool eof_ = false;           // a normal close frame was read
  bool write_closed_ = false;  // we sent our close frame
};

}  // namespace emberlane::p2p::transport::ws
