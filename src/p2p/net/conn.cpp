/*
 * Carries bytes over a TCP socket or through a wrapper that replays bytes already read. The base
 * class builds ReadShared() on ReadView(), ReadView() on ReadSome() and WriteV() on Write(), so
 * these defaults work with just the basic calls. TcpConn maps socket errors to error kinds and
 * keeps two sticky flags, closed_ and eof_. PrefixedConn drains its prefix before it reads from
 * the inner conn.
 */
#include "p2p/net/conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace emberlane::p2p::net {

Error EndOfStream() { return Error("EOF", ErrorKind::kEndOfStream); }

// Fills buf completely or fails; an empty buf succeeds without reading. An end of stream before
// the first byte is passed on as it is, a later one becomes "unexpected EOF". Both have kind
// kEndOfStream.
awaitable<Result<void>> ReadFull(Conn& c, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await c.ReadSome(buf.subspan(got));
    if (!n) {
      if (n.error().is(ErrorKind::kEndOfStream) && got > 0) {
        co_return Fail("unexpected EOF", ErrorKind::kEndOfStream);
      }
      co_return Fail(n.error());
    }
    got += *n;
  }
  co_return Result<void>{};
}

awaitable<Result<ByteSpan>> Conn::ReadView(std::span<uint8_t> scratch) {
  auto n = co_await ReadSome(scratch);
  if (!n) co_return Fail(n.error());
  co_return ByteSpan(scratch.data(), *n);
}

awaitable<Result<SharedView>> Conn::ReadShared(std::span<uint8_t> scratch) {
  auto v = co_await ReadView(scratch);
  if (!v) co_return Fail(v.error());
  SharedView out{*v, {}};
  co_return out;
}

awaitable<Result<void>> Conn::WriteV(std::span<const ByteSpan> parts) {
  if (parts.size() == 1) co_return co_await Write(parts[0]);
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  // Lives in this coroutine's frame, so the bytes outlast the awaited Write().
  Bytes joined;
  joined.reserve(total);
  for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
  co_return co_await Write(joined);
}

namespace {
Error SocketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return EndOfStream();
  if (ec == asio::error::connection_reset) return Error(ec.message(), ErrorKind::kReset);
  // Gives the same text and kind as the closed_ checks in TcpConn.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return Error("use of closed network connection", ErrorKind::kCancelled);
  }
  return Error(ec.message());
}
}  // namespace

TcpConn::TcpConn(tcp::socket s) : socket_(std::move(s)) {
  boost::system::error_code ec;
  // The error_code overloads do not throw; on failure the endpoint is left default-constructed.
  local_ = socket_.local_endpoint(ec);
  remote_ = socket_.remote_endpoint(ec);
}

TcpConn::~TcpConn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Result<void> TcpConn::MoveTo(const asio::any_io_executor& ex) {
  boost::system::error_code ec;
  const auto protocol = local_.protocol();
  // release() cancels pending operations, so none should be in flight. From here until assign()
  // succeeds, fd belongs to this function, which must close it on failure.
  const auto fd = socket_.release(ec);
  if (ec) return Fail("move socket: " + ec.message());
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Fail("move socket: " + ec.message());
  }
  socket_ = std::move(moved);
  return {};
}

awaitable<Result<size_t>> TcpConn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return Fail("use of closed network connection", ErrorKind::kCancelled);
  if (eof_) co_return Fail(EndOfStream());
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_nothrow);
  if (ec) {
    // Close() wakes this read through shutdown(), which can look like an end of stream. Testing
    // closed_ first reports it as kCancelled and leaves eof_ unset.
    if (closed_) co_return Fail("use of closed network connection", ErrorKind::kCancelled);
    if (ec == asio::error::eof) eof_ = true;
    co_return Fail(SocketError(ec));
  }
  co_return n;
}

awaitable<Result<void>> TcpConn::Write(ByteSpan data) {
  if (closed_) co_return Fail("use of closed network connection", ErrorKind::kCancelled);
  // Continues until all of data is sent or an error occurs. A second write started meanwhile could
  // interleave its bytes, so callers must wait.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), use_nothrow);
  if (ec) co_return Fail(SocketError(ec));
  co_return Result<void>{};
}

awaitable<Result<void>> TcpConn::WriteV(std::span<const ByteSpan> parts) {
  if (closed_) co_return Fail("use of closed network connection", ErrorKind::kCancelled);
  std::array<asio::const_buffer, 8> bufs;
  // Up to 8 parts go out without copying; with 9 the base class joins them into one buffer.
  if (parts.size() > bufs.size()) co_return co_await Conn::WriteV(parts);
  for (size_t i = 0; i < parts.size(); ++i) bufs[i] = asio::buffer(parts[i].data(), parts[i].size());
  auto [ec, n] = co_await asio::async_write(socket_, std::span<const asio::const_buffer>(bufs.data(), parts.size()), use_nothrow);
  if (ec) co_return Fail(SocketError(ec));
  co_return Result<void>{};
}

awaitable<Result<void>> TcpConn::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return Fail(SocketError(ec));
  co_return Result<void>{};
}

void TcpConn::Close() {
  // shutdown(2) is safe from any thread and wakes pending operations; the
  // descriptor itself is released by the destructor.
  if (closed_.exchange(true)) return;
  ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

awaitable<Result<size_t>> PrefixedConn::ReadSome(std::span<uint8_t> buf) {
  if (off_ < prefix_.size()) {
    // One read does not mix prefix and inner bytes: with 10 left and a 4-byte buf, three calls
    // return 4, 4 and 2, and the fourth reads from inner_.
    size_t n = std::min(buf.size(), prefix_.size() - off_);
    std::memcpy(buf.data(), prefix_.data() + off_, n);
    off_ += n;
    // Frees the memory; with size and offset both 0, later reads go straight to inner_.
    if (off_ == prefix_.size()) Bytes().swap(prefix_), off_ = 0;
    co_return n;
  }
  co_return co_await inner_->ReadSome(buf);
}

awaitable<Result<ByteSpan>> PrefixedConn::ReadView(std::span<uint8_t> scratch) {
  if (off_ < prefix_.size()) {
    auto n = co_await ReadSome(scratch);
    if (!n) co_return Fail(n.error());
    co_return ByteSpan(scratch.data(), *n);
  }
  // Once the prefix is gone the inner conn's own view is passed through, without a copy into
  // scratch here.
  co_return co_await inner_->ReadView(scratch);
}

awaitable<Result<SharedView>> PrefixedConn::ReadShared(std::span<uint8_t> scratch) {
  if (off_ < prefix_.size()) {
    auto n = co_await ReadSome(scratch);
    if (!n) co_return Fail(n.error());
    SharedView out{ByteSpan(scratch.data(), *n), {}};
    co_return out;
  }
  co_return co_await inner_->ReadShared(scratch);
}

ConnPtr WithPrefix(ConnPtr c, Bytes prefix) {
  // Without surplus bytes the caller gets the same conn back, unwrapped.
  if (prefix.empty()) return c;
  return std::make_shared<PrefixedConn>(std::move(c), std::move(prefix));
}

}  // namespace emberlane::p2p::net
